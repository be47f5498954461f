#include "sound_filters.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/frame.h>
}

#include "filter_library.h"

extern "C" {
#include <libavutil/error.h>
}

namespace cliptail {
namespace {

// One second of planar float at 48 kHz of `channels` in their usual layout (6 are 5.1, 8 are
// 7.1), every channel a 440 Hz sine at `level`, stamped from 0.
AVFrame* second(int channels, float level) {
  AVFrame* frame = av_frame_alloc();
  frame->format = AV_SAMPLE_FMT_FLTP;
  frame->sample_rate = 48000;
  frame->nb_samples = 48000;
  frame->pts = 0;
  av_channel_layout_default(&frame->ch_layout, channels);
  EXPECT_GE(av_frame_get_buffer(frame, 0), 0);
  for (int c = 0; c < channels; ++c) {
    float* samples = reinterpret_cast<float*>(frame->extended_data[c]);
    for (int i = 0; i < frame->nb_samples; ++i) {
      samples[i] = level * static_cast<float>(std::sin(2 * M_PI * 440 * i / 48000.0));
    }
  }
  return frame;
}

// What `chain` makes of `frame` to its end: the first channel's samples, and the loudest
// sample of any channel.
std::vector<float> through(const std::string& chain, AVFrame* frame, float& loudest) {
  SoundGraph graph;
  const std::string arguments = sourceArguments(*frame, AVRational{1, 48000});
  EXPECT_EQ(graph.make(arguments.c_str(), chain), "") << chain;
  std::vector<float> first;
  loudest = 0;
  EXPECT_TRUE(graph.add(frame));
  EXPECT_TRUE(graph.add(nullptr));
  AVFrame* out = av_frame_alloc();
  while (graph.get(out) >= 0) {
    EXPECT_EQ(out->format, AV_SAMPLE_FMT_FLTP);
    for (int c = 0; c < out->ch_layout.nb_channels; ++c) {
      const float* samples = reinterpret_cast<const float*>(out->extended_data[c]);
      for (int i = 0; i < out->nb_samples; ++i) {
        loudest = std::max(loudest, std::fabs(samples[i]));
        if (c == 0) first.push_back(samples[i]);
      }
    }
    av_frame_unref(out);
  }
  av_frame_free(&out);
  return first;
}

TEST(SoundFilters, MixLoudSurroundDownWithinFullScaleAndMonoUpAsItIs) {
  ASSERT_NE(filterLibrary(), nullptr);
  struct Case {
    int channels;
    int outputChannels;
    float level;
    float loudestAtMost, loudestAtLeast;
  } cases[] = {
      // Every channel at full scale together: summed, it would go 7.7 dB over.
      {6, 2, 1.0f, 1.0f, 0.3f},
      {8, 2, 1.0f, 1.0f, 0.25f},
      {2, 1, 0.5f, 0.5f, 0.49f},
      // Into both sides at the centre's level, 3 dB down, as the standard matrix has it.
      {1, 2, 0.5f, 0.354f, 0.353f},
  };
  for (const Case& c : cases) {
    AVFrame* frame = second(c.channels, c.level);
    float loudest = 0;
    const std::vector<float> out = through(conversionFilters(c.outputChannels), frame, loudest);
    av_frame_free(&frame);
    EXPECT_NEAR(static_cast<double>(out.size()), 48000, 48) << c.channels;
    EXPECT_LE(loudest, c.loudestAtMost + 1e-5f) << c.channels;
    EXPECT_GE(loudest, c.loudestAtLeast) << c.channels;
  }
}

// A stretch of s plays s times faster: a second of sound lasts 1 / s, at its own pitch.
TEST(SoundFilters, StretchASoundToItsFramesLength) {
  ASSERT_NE(filterLibrary(), nullptr);
  for (const double stretch : {1.0, 1.001, 1.005, 1.25, 2.0, 0.5, 0.8}) {
    AVFrame* frame = second(2, 0.5f);
    float loudest = 0;
    const std::vector<float> out = through(stretchFilters(0, stretch), frame, loudest);
    av_frame_free(&frame);
    // atempo's last window comes out whole: up to 2048 samples more.
    const double length = 48000 / stretch;
    EXPECT_GE(static_cast<double>(out.size()), length * 0.99) << stretch;
    EXPECT_LE(static_cast<double>(out.size()), length * 1.01 + 2048) << stretch;
    // Its pitch: zero crossings upwards over what came out, 440 a second of the input's time
    // played at its own speed.
    int crossings = 0;
    for (size_t i = 1; i < out.size(); ++i) crossings += out[i - 1] < 0 && out[i] >= 0;
    const double hertz = crossings / (static_cast<double>(out.size()) / 48000);
    // The resampler alone within 1% raises the pitch as much; atempo keeps it.
    EXPECT_NEAR(hertz, 440, 440 * 0.02) << stretch;
  }
}

// A later first sample is preceded by silence: the sound is placed on its own timestamps.
TEST(SoundFilters, PlaceASoundAtItsTimeFromTheFirstSample) {
  ASSERT_NE(filterLibrary(), nullptr);
  AVFrame* frame = second(2, 0.5f);
  frame->pts = 24000;  // half a second in
  float loudest = 0;
  const std::vector<float> out = through(stretchFilters(0, 1.0), frame, loudest);
  av_frame_free(&frame);
  ASSERT_NEAR(static_cast<double>(out.size()), 72000, 96);
  for (size_t i = 0; i < 23900; ++i) ASSERT_EQ(out[i], 0.0f) << i;
}

TEST(SoundFilters, AGraphThatCannotBeMadeSaysSoAndTakesNothing) {
  ASSERT_NE(filterLibrary(), nullptr);
  const char* stereo = "time_base=1/48000:sample_rate=48000:sample_fmt=fltp:channel_layout=stereo";
  SoundGraph graph;
  EXPECT_EQ(graph.make(stereo, "no_such_filter"), "its filters could not be set up");
  EXPECT_FALSE(graph.made());
  AVFrame* frame = second(2, 0.5f);
  EXPECT_FALSE(graph.add(frame));
  EXPECT_EQ(graph.get(frame), AVERROR(EAGAIN));
  av_frame_free(&frame);
  // Moved from, a graph is empty, and the one moved into works.
  EXPECT_EQ(graph.make(stereo, "anull"), "");
  SoundGraph moved = std::move(graph);
  EXPECT_FALSE(graph.made());
  EXPECT_TRUE(moved.made());
  EXPECT_TRUE(moved.add(nullptr));
}

}  // namespace
}  // namespace cliptail
