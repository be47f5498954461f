#pragma once

// Where an input's frames fall on the output's frames when each input keeps its own speed.

#include <cstdint>
#include <string>
#include <vector>

namespace cliptail {

// A frame shown for longer than this (its step to the next, in ms) is a still a user would name
// one: a screen recorder stores a frame only when the screen changes.
constexpr double kHeldFrameMs = 2000;

// Said once of an input whose frame `seconds` long is stored as one frame, every frame once.
std::string heldFrameLine(int number, const char* name, double seconds);

// The output frames each frame of an input takes at `rate` frames a second, as ffmpeg's fps
// filter gives them: each output frame, from the input's first frame on, shows the frame whose
// own time is nearest its own, rounded to nearest, so that a frame is repeated where the input
// is slower and left out (0) where it is faster. Own times are followed (followedTime): one that
// steps back or is unknown comes a step after the frame before, so that timestamps that start
// again carry on rather than drop what follows. The first frame is always shown: its input starts
// with it, and so does its sound.
class OutputTicks {
 public:
  explicit OutputTicks(int32_t rate) : rate_(rate > 0 ? rate : 1) {}
  // The next frame shows own time `ms` (negative when unknown): the output frames of the frame
  // before it, none for the first.
  int64_t next(double ms);
  // The input has ended: the output frames of its last, which lasts a step as the one before.
  int64_t end();
  // The output frames given so far.
  int64_t placed() const { return placed_; }
  // The step from the frame before to the one given last, in ms.
  double lastStep() const { return step_; }

 private:
  // The output frame nearest own time `ms`, counted from the first frame's.
  int64_t tickOf(double ms) const;
  int64_t take(int64_t endTick);

  const int32_t rate_;
  int64_t frames_ = 0;
  double first_ = 0;
  double last_ = 0;
  double step_ = 0;
  int64_t placed_ = 0;
};

// The output frames of each of the frames whose own times are `times`, at `rate`.
std::vector<int64_t> outputTicksOf(const std::vector<double>& times, int32_t rate);

// An input's length in output frames at `rate`, from its stated frame count and rate; 0 when
// either is unknown.
int64_t outputFramesOf(int64_t frameCount, double frameRate, int32_t rate);

}  // namespace cliptail
