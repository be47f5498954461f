#pragma once

// The run's plan: the rates, sizes, colours, window and budget the start-up settles once.

#include <cstdint>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "colours.h"
#include "orientation.h"
#include "run_sizing.h"

namespace cliptail {

// What the start-up settles before the first frame is shown, once, and all after it reads: the
// passes, the output's opening, the sound. Sizes are the turned ones, as the frames are played.
struct RunPlan {
  int32_t inputRate1 = 0;
  int32_t inputRate2 = 0;
  int32_t outputRate = 0;
  // Each input lasts as long as its own timestamps say, its frames repeated or left out to the
  // output rate, rather than every frame stored once.
  bool keepSpeed = false;
  // How each input's frames are turned as they are read.
  Orientation orientation1;
  Orientation orientation2;
  // Of each input's first frame; the second's is empty when there is no second input.
  cv::Size size1;
  cv::Size size2;
  cv::Size outputSize;
  // The colours the frames are carried, stored and shown in: the output's, as its container
  // keeps them. Where the output named cannot be had after all, the frames are only shown, in
  // the colours of a run without an output (`unstoredColours`): the same but for a container
  // that keeps no tags.
  Colours storedColours;
  Colours unstoredColours;
  // The output's container keeps no colour tags: an input that states none has its samples
  // stored as they are, so that players read the file as they read it.
  bool untaggedKept = false;
  // Whether the frames are played in a window; why not, if a reason is known, as the start of
  // a sentence.
  bool windowed = false;
  std::string noWindow;
  // The writers, OpenCV's pool and whether even one writer can run, within the budget.
  RunSize sizing;
};

// What the start-up learns of an input before it settles the plan: from its demuxer and from
// its first frame. A numbered series has no demuxer; nor has a second input that did not open.
struct InputFacts {
  // Its whole frames per second as the program takes them (settleInputRate of the demuxer's
  // rate, 25 without one), as the line that announces its first frame says.
  int32_t rate = 0;
  // Its own rate as the speed lines and --keep-speed take it; 0 for none.
  double ownRate = 0;
  Orientation orientation;
  cv::Size size;  // of its first frame, turned; empty for none
};

// Everything the plan is settled from besides the command line.
struct RunFacts {
  InputFacts input1;
  InputFacts input2;
  // Of each input's first picture (described() for a numbered series), in playing order.
  std::vector<Colours> inputColours;
  // Whether a window can be opened, as the display answers; why not, where it says.
  bool displayReachable = false;
  std::string noWindow;
  int cores = 1;
  Budget budget;
};

// The larger of the two widths by the larger of the two heights.
cv::Size outputSize(cv::Size first, cv::Size second);

// The colours an output named `outputName` (null for none) of `size` is stored in, given
// its inputs': outputColours, for a container that keeps colour tags or not. A name of no
// container stores nothing and keeps them.
Colours coloursStoredIn(const std::vector<Colours>& inputs, cv::Size size, const char* outputName);

// The plan for these facts and this command line.
RunPlan planRun(const RunFacts& facts, int argc, const char* const* argv);

}  // namespace cliptail
