#include "sound_timeline.h"

#include <gtest/gtest.h>

#include <cmath>

namespace cliptail {
namespace {

TEST(FrameSample, IsTheFramesTimeToTheNearestSample) {
  struct Case {
    int64_t frame;
    int32_t rate;
    int64_t sample;
  } cases[] = {
      {0, 25, 0},        {1, 25, 1920},
      {1, 30, 1600},     {1, 7, 6857},  // 6857.14
      {3, 7, 20571},                    // 20571.43
      {5, 7, 34286},                    // 34285.71
      {1, 1, 48000},     {1, 100, 480},
      {250, 24, 500000}, {1000000000, 7, 6857142857143},  // a run of years: no overflow
      {5, 0, 0},                                          // no rate, no time
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frameSample(c.frame, c.rate), c.sample) << c.frame << " at " << c.rate;
  }
}

TEST(PartSpan, StartsAtItsFirstFrameAndEndsWhereTheNextPartStarts) {
  struct Case {
    int64_t firstFrame;
    int64_t frames;
    int32_t rate;
    SampleSpan span;
  } cases[] = {
      {0, 25, 25, {0, 48000}},
      {25, 50, 25, {48000, 96000}},
      {0, 1, 7, {0, 6857}},
      {1, 1, 7, {6857, 6857}},
      {2, 1, 7, {13714, 6857}},
      {3, 1, 7, {20571, 6858}},  // the rounding is taken up here rather than added up
      {10, 0, 30, {16000, 0}},
  };
  for (const Case& c : cases) {
    const SampleSpan span = partSpan(c.firstFrame, c.frames, c.rate);
    EXPECT_EQ(span.start, c.span.start) << c.firstFrame << "+" << c.frames << " at " << c.rate;
    EXPECT_EQ(span.length, c.span.length) << c.firstFrame << "+" << c.frames << " at " << c.rate;
  }
  // However a run is cut into parts, they meet without a gap and add up to the whole.
  for (const int32_t rate : {1, 7, 24, 29, 30, 60, 97, 100}) {
    int64_t first = 0;
    int64_t end = 0;
    for (int64_t frames = 1; first < 5000; first += frames, frames = frames * 3 % 17) {
      const SampleSpan span = partSpan(first, frames, rate);
      EXPECT_EQ(span.start, end) << first << " at " << rate;
      end = span.start + span.length;
    }
    EXPECT_EQ(end, partSpan(0, first, rate).length) << rate;
  }
}

TEST(StretchOf, IsTheOutputRateOverTheInputsTrueRate) {
  struct Case {
    int num;
    int den;
    int32_t outputRate;
    double stretch;
  } cases[] = {
      {24000, 1001, 30, 1.25125},  // 23.976 fps shown at 30
      {24, 1, 30, 1.25},
      {30000, 1001, 30, 1.001},
      {30, 1, 30, 1},
      {60, 1, 30, 0.5},
      {25, 1, 1, 0.04},
      {0, 1, 30, 1},  // no rate known
      {30, 0, 30, 1},
      {-30, 1, 30, 1},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(stretchOf(c.num, c.den, c.outputRate), c.stretch)
        << c.num << "/" << c.den << " at " << c.outputRate;
  }
}

TEST(ResampledRate, StretchesWithin1PercentByTheResamplerAlone) {
  struct Case {
    double stretch;
    int rate;
  } cases[] = {
      {1, 48000},             // none
      {1.001, 48048},         // 29.97 fps shown at 30, 23.976 at 24
      {30.0 / 29.97, 48048},  // a header's 29.97 rather than 30000/1001
      {25.0 / 24.975, 48048},
      {0.999, 47952},  // 30 shown at 29.97
      {1.01, 48480},   // the bounds are the resampler's
      {0.99, 47520},
      {1.0101, 0},  // beyond, atempo's
      {0.9899, 0},
      {1.25125, 0},
      {0.5, 0},
      {std::nan(""), 0},
  };
  for (const Case& c : cases) EXPECT_EQ(resampledRate(c.stretch), c.rate) << c.stretch;
}

TEST(TempoChain, TakesAsFewFactorsWithinHalfToTwoAsMultiplyToTheStretch) {
  struct Case {
    double stretch;
    size_t factors;
  } cases[] = {
      {1, 0}, {1.25125, 1}, {0.799, 1}, {0.5, 1},  {2, 1},   {2.0001, 2},    {3, 2},
      {4, 2}, {0.25, 2},    {0.2, 3},   {0.04, 5}, {100, 7}, {1.0 / 200, 8},
  };
  for (const Case& c : cases) {
    const std::vector<double> chain = tempoChain(c.stretch);
    ASSERT_EQ(chain.size(), c.factors) << c.stretch;
    double product = 1;
    for (const double factor : chain) {
      EXPECT_GE(factor, 0.5) << c.stretch;
      EXPECT_LE(factor, 2) << c.stretch;
      EXPECT_DOUBLE_EQ(factor, chain.front()) << c.stretch;
      product *= factor;
    }
    EXPECT_NEAR(product, c.stretch, c.stretch * 1e-12);
  }
  for (const double nonsense : {0.0, -1.0, double{NAN}, double{INFINITY}}) {
    EXPECT_TRUE(tempoChain(nonsense).empty()) << nonsense;
  }
}

TEST(TempoFilters, AreTheChainAsAtempoFiltersEachAfterWhatItLeavesOut) {
  struct Case {
    std::vector<double> chain;
    std::string filters;
  } cases[] = {
      {{}, ""},
      {{1.25125}, "adelay=delays=1024S:all=1,atempo=1.25125"},
      {{std::sqrt(3.0), std::sqrt(3.0)},
       "adelay=delays=1024S:all=1,atempo=1.73205081,adelay=delays=1024S:all=1,atempo=1.73205081"},
      {{0.5, 0.5}, "adelay=delays=1024S:all=1,atempo=0.5,adelay=delays=1024S:all=1,atempo=0.5"},
  };
  for (const Case& c : cases) EXPECT_EQ(tempoFilters(c.chain), c.filters);
}

TEST(DueAt, GivesEachPartItsOwnSamplesUpToTheNextPart) {
  struct Case {
    std::vector<int64_t> starts;
    int64_t at;
    int64_t upTo;
    size_t part;
    int64_t samples;
  } cases[] = {
      {{0}, 0, 1000, 0, 1000},
      {{0}, 1000, 1000, 0, 0},  // nothing is due
      {{0}, 1000, 500, 0, 0},   // nor before what is done
      {{0, 48000}, 0, 1000, 0, 1000},
      {{0, 48000}, 47000, 50000, 0, 1000},  // up to where the next part starts
      {{0, 48000}, 48000, 50000, 1, 2000},
      {{0, 48000}, 60000, 61000, 1, 1000},
      {{0, 100, 200}, 150, 1000, 1, 50},
      {{0, 100, 100}, 100, 1000, 2, 900},  // a part of no samples is passed over
      {{100}, 0, 1000, 0, 1000},           // before the first part: the first
      {{}, 0, 1000, 0, 0},
  };
  for (const Case& c : cases) {
    const Due due = dueAt(c.starts, c.at, c.upTo);
    EXPECT_EQ(due.part, c.part) << ::testing::PrintToString(c.starts) << " at " << c.at;
    EXPECT_EQ(due.samples, c.samples) << ::testing::PrintToString(c.starts) << " at " << c.at;
  }
}

TEST(FollowedTime, TakesAFramesOwnTimeUnlessItStepsBack) {
  struct Case {
    double last;
    double step;
    double ms;
    double followed;
  } cases[] = {
      {1000, 33.3, 1033.3, 1033.3}, {1000, 33.3, 1066.7, 1066.7},  // a frame missing
      {1000, 33.3, 2000, 2000},     {1000, 33.3, 10970, 10970},    // a still of 10 s
      {1000, 33.3, 1000, 1033.3},   {1000, 33.3, 400, 1033.3},     // none, or back: started again
      {1000, 33.3, -1, 1033.3},                                    // unknown
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(followedTime(c.last, c.step, c.ms), c.followed) << c.last << " to " << c.ms;
  }
}

TEST(MapAt, FollowsTheFramesTimesAndGoesOnByTheMeanStepOfTheirLastSecond) {
  // From 500 ms: four frames 40 ms apart, then 80 ms apart (a mean step of 60); the part starts
  // at output frame 10.
  const std::vector<double> times = {500, 540, 580, 620, 660, 740, 820, 900, 980};
  struct Case {
    int64_t at;
    double ahead;
    double second;
  } cases[] = {
      {frameSample(10, 25), 0, 0},         {frameSample(12, 25), 0, 0.08},
      {frameSample(12, 25) + 960, 0, 0.1},  // half way to the next frame
      {frameSample(15, 25), 0, 0.24},      {frameSample(13, 25), 0.04, 0.16},
      {frameSample(18, 25), 0, 0.48},      {frameSample(20, 25), 0, 0.6},  // past the last known
      {frameSample(18, 25), 0.2, 0.78},    {frameSample(9, 25), 0, 0},     // before the first
  };
  for (const Case& c : cases) {
    EXPECT_NEAR(mapAt(times, 10, 25, c.at, c.ahead), c.second, 1e-9) << c.at << " +" << c.ahead;
  }
  EXPECT_TRUE(std::isnan(mapAt({500}, 10, 25, frameSample(10, 25), 0)));
  EXPECT_TRUE(std::isnan(mapAt({}, 0, 25, 0, 0)));

  // A second of 100 ms steps, then one of 40 ms steps with every fourth frame dropped: past the
  // last known it goes on by 50 ms a frame, the last second's alone, the drops counted.
  std::vector<double> phone = {0};
  for (int i = 0; i < 10; ++i) phone.push_back(phone.back() + 100);
  for (int i = 0; i < 20; ++i) phone.push_back(phone.back() + (i % 4 == 3 ? 80 : 40));
  ASSERT_DOUBLE_EQ(phone.back(), 2000);
  EXPECT_NEAR(mapAt(phone, 0, 25, frameSample(30, 25), 0.08), 2.1, 1e-9);

  // A still of 10 s shown as one frame: its sound plays on at its own speed for its frame, then
  // the map jumps to the next frame's time; past a still that is the last known, it goes on at
  // the output's rate, not by the still's step.
  const std::vector<double> still = {0, 40, 80, 10080, 10120};
  const struct {
    std::vector<double> times;
    int64_t at;
    double second;
  } stills[] = {
      {still, frameSample(2, 25) + 960, 0.1},
      {still, frameSample(3, 25), 10.08},
      {still, frameSample(5, 25), 10.16},
      {{0, 40, 80, 10080}, frameSample(4, 25), 10.12},
      {{0, 10000}, frameSample(1, 25) + 960, 10.02},
  };
  for (const auto& c : stills) {
    EXPECT_NEAR(mapAt(c.times, 0, 25, c.at, 0), c.second, 1e-9) << c.at;
  }
}

TEST(FollowedStretch, KeepsItsStretchWhileItLandsWithItsFramesAndOtherwiseLandsOnThem) {
  struct Case {
    Stretching current;
    double position;
    double now;
    double wanted;
    Stretching followed;
  } cases[] = {
      {{1, false}, 1, 1, 1.2, {1, false}},                   // with its frames
      {{1, false}, 1, 1, 1.24, {1, false}},                  // within the slack
      {{1, false}, 0.98, 1, 1.2, {1, false}},                // ahead a little
      {{1, false}, 1, 1, 1.3, {1.5, true}},                  // its frames speed up
      {{1, false}, 1, 1, 1.1, {0.5, true}},                  // and slow down
      {{1.333, false}, 0.044, 0.033, 0.233, {0.945, true}},  // an average far from its frames
      {{0.945, true}, 0.442, 0.433, 0.633, {1, false}},      // landed: on with the frames
      {{0.945, true}, 0.45, 0.433, 0.633, {0.945, true}},    // not yet
      {{1, false}, 1, 1, 3, {4, true}},                      // at most four
      {{1, false}, 1, 0.5, 0.5, {0.25, true}},               // never backwards
      {{1.1, false}, 1, 1, std::nan(""), {1.1, false}},      // frames not known
  };
  for (const Case& c : cases) {
    const Stretching followed = followedStretch(c.current, c.position, c.now, c.wanted);
    EXPECT_NEAR(followed.stretch, c.followed.stretch, 1e-3) << c.position << " to " << c.wanted;
    EXPECT_EQ(followed.landing, c.followed.landing) << c.position << " to " << c.wanted;
  }
}

}  // namespace
}  // namespace cliptail
