#include "stop_signal.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

// After a stop signal the run is left to finish the file itself for as long as it still
// stores frames, and no longer than the grace once it stops storing them.
TEST(StopSignal, TheRunIsLeftToStopWhileItStillStoresFrames) {
  constexpr int64_t g = kStopGraceMs;
  struct Case {
    int64_t progressed, now;
    bool waiting;
  } cases[] = {
      {0, 1000, true},             // just posted, nothing stored since
      {0, 1000 + g - 1, true},     // the grace not yet over
      {0, 1000 + g, false},        // over: the watch finishes the file
      {900, 1000 + g, false},      // a frame stored before the signal counts for nothing
      {1200, 1000 + g, true},      // a frame stored since gives the grace again
      {5000, 5000 + g - 1, true},  // the writer still draining long after the signal
      {5000, 5000 + g, false},     // and then held: the watch takes over
  };
  for (const Case& c : cases) {
    EXPECT_EQ(stillStopping(1000, c.progressed, c.now), c.waiting)
        << "stored at " << c.progressed << ", now " << c.now;
  }
}

}  // namespace
}  // namespace cliptail
