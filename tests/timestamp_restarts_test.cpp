#include "timestamp_restarts.h"

#include <gtest/gtest.h>

extern "C" {
#include <libavutil/avutil.h>
}

namespace cliptail {
namespace {

TEST(TimestampJump, IsTheStepBackToWhereTheSoundWasWhereTimestampsStartAgain) {
  constexpr int64_t kSecond = 90000;
  struct Case {
    int64_t dts;
    int64_t expected;
    int64_t jump;
  } cases[] = {
      {126000, AV_NOPTS_VALUE, 0},               // the first packet
      {AV_NOPTS_VALUE, 486000, 0},               // one the file gives no time
      {486000, 486000, 0},                       // on time
      {481500, 486000, 0},                       // 50 ms early: an overlap, not a restart
      {476999, 486000, 9001},                    // over a tenth of a second back
      {126000, 486000, 360000},                  // the next recording, from its own start
      {486000 + 10 * kSecond, 486000, 0},        // a gap of ten seconds is a gap
      {486001 + 10 * kSecond, 486000, -900001},  // further on, a restart
  };
  for (const Case& c : cases) {
    EXPECT_EQ(timestampJump(c.dts, c.expected, kSecond), c.jump) << c.dts << " for " << c.expected;
  }
}

// Two streams of one file that starts again: the sound takes the pictures' shift where they
// started again too, or else carries on from its own end.
TEST(FollowTimestamps, ShiftsARestartByThePicturesOrOnFromTheEnd) {
  constexpr int64_t kSecond = 90000;
  constexpr int64_t kNone = AV_NOPTS_VALUE;
  struct Case {
    int64_t shift;  // before
    int64_t end;    // where the stream got to, shifted
    int64_t dts;
    int64_t restartShift;
    bool restarted;
    int64_t shiftAfter;
  } cases[] = {
      {0, kNone, 126000, kNone, false, 0},
      {0, 130000, 130000, 360000, false, 0},           // no restart: the pictures' shift unused
      {0, 490560, 127680, 360000, true, 360000},       // as the pictures were shifted
      {0, 490560, 127680, kNone, true, 362880},        // on from the end
      {360000, 850000, 127680, kNone, true, 722320},   // a third recording
      {360000, 500000, 140000, kNone, false, 360000},  // 500000 shifted: on time
  };
  for (const Case& c : cases) {
    Restarts times;
    times.shift = c.shift;
    times.end = c.end;
    EXPECT_EQ(followTimestamps(times, c.dts, kSecond, c.restartShift), c.restarted) << c.dts;
    EXPECT_EQ(times.shift, c.shiftAfter) << c.dts;
    EXPECT_EQ(times.count, c.restarted ? 1 : 0) << c.dts;
  }
}

}  // namespace
}  // namespace cliptail
