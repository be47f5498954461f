// The run's plan, settled from what the start-up learned and from the command line.
#include "run_plan.h"

#include <algorithm>

#include "command_line.h"
#include "containers.h"
#include "video_encoder.h"

namespace cliptail {

cv::Size outputSize(cv::Size first, cv::Size second) {
  return {std::max(first.width, second.width), std::max(first.height, second.height)};
}

namespace {

// Whether an output of this name (null for none) keeps colour tags: a name of no container
// stores nothing, and so loses none.
bool tagsKept(const char* outputName) {
  const Container* container = outputName == nullptr ? nullptr : containerFor(outputName);
  return container == nullptr || muxerKeepsColours(container->muxer);
}

}  // namespace

Colours coloursStoredIn(const std::vector<Colours>& inputs, cv::Size size, const char* outputName) {
  return outputColours(inputs, encodedSize(size), tagsKept(outputName));
}

RunPlan planRun(const RunFacts& facts, int argc, const char* const* argv) {
  RunPlan plan;
  plan.inputRate1 = facts.input1.rate;
  plan.inputRate2 = facts.input2.rate;
  plan.keepSpeed = keepSpeedWanted(argc, argv);
  // At their own speed no input hangs on the output rate: a faster one is stored at the most.
  plan.outputRate = plan.keepSpeed
                        ? settleOutputRate(keptSpeedRate(facts.input1.ownRate),
                                           keptSpeedRate(facts.input2.ownRate), argc, argv)
                        : settleOutputRate(plan.inputRate1, plan.inputRate2, argc, argv);
  plan.orientation1 = facts.input1.orientation;
  plan.orientation2 = facts.input2.orientation;
  plan.size1 = facts.input1.size;
  plan.size2 = facts.input2.size;
  plan.outputSize = outputSize(plan.size1, plan.size2);
  const char* name = outputName(argc, argv);
  plan.storedColours = coloursStoredIn(facts.inputColours, plan.outputSize, name);
  plan.unstoredColours = coloursStoredIn(facts.inputColours, plan.outputSize, nullptr);
  plan.untaggedKept = !tagsKept(name);
  // An encoder of its own threads asks for those, not for as many DIV3 groups as the memory
  // would take.
  const VideoCodec codec = name == nullptr ? VideoCodec{} : videoCodecFor(name);
  plan.sizing = sizeRun(encoderThreads(codec, facts.cores, plan.outputSize, facts.displayReachable),
                        facts.cores, plan.outputSize, facts.displayReachable, name != nullptr,
                        codec, facts.budget);
  plan.windowed = facts.displayReachable && plan.sizing.window;
  plan.noWindow =
      facts.displayReachable && !plan.sizing.window ? plan.sizing.noWindow : facts.noWindow;
  return plan;
}

}  // namespace cliptail
