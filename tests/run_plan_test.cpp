// The plan settled from the facts: the rates, the sizes, the colours, the window and the writers.
#include "run_plan.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "budgets.h"
#include "display_probe.h"
#include "process_limits.h"

namespace cliptail {
namespace {

const Colours kBt709{AVCOL_SPC_BT709, AVCOL_RANGE_MPEG, AVCOL_PRI_BT709, AVCOL_TRC_BT709};
const Colours kBt601{AVCOL_SPC_SMPTE170M, AVCOL_RANGE_MPEG, AVCOL_PRI_SMPTE170M,
                     AVCOL_TRC_SMPTE170M};

using testing::unboundedBudget;

Budget withThreads(int64_t threads) {
  Budget budget = unboundedBudget();
  budget.threads = threads;
  return budget;
}

// Two 25 fps inputs of 64x48, BT.601 as their size expects, a display and a budget that takes
// anything.
RunFacts twoInputs() {
  RunFacts facts;
  facts.input1 = {25, 25, {}, {64, 48}};
  facts.input2 = {25, 25, {}, {64, 48}};
  facts.inputColours = {kBt601, kBt601};
  facts.displayReachable = true;
  facts.cores = 8;
  facts.budget = unboundedBudget();
  return facts;
}

RunPlan planFor(const RunFacts& facts, std::vector<const char*> args) {
  args.insert(args.begin(), "cliptail");
  return planRun(facts, static_cast<int>(args.size()), args.data());
}

TEST(OutputSize, TakesTheLargerOfEachSide) {
  EXPECT_EQ(outputSize({640, 480}, {320, 240}), cv::Size(640, 480));
  EXPECT_EQ(outputSize({640, 360}, {480, 480}), cv::Size(640, 480));
  EXPECT_EQ(outputSize({320, 240}, {0, 0}), cv::Size(320, 240));
}

TEST(PlanRun, TakesEachInputsTurnAndSizeAndFitsTheOutputToBoth) {
  RunFacts facts = twoInputs();
  facts.input1.orientation.quarterTurns = 1;
  facts.input1.size = {48, 64};  // a 64x48 clip turned
  facts.input2.orientation.mirrored = true;
  facts.input2.size = {80, 24};
  const RunPlan plan = planFor(facts, {"a.mp4", "b.avi"});
  EXPECT_EQ(plan.orientation1, facts.input1.orientation);
  EXPECT_EQ(plan.orientation2, facts.input2.orientation);
  EXPECT_EQ(plan.size1, cv::Size(48, 64));
  EXPECT_EQ(plan.size2, cv::Size(80, 24));
  EXPECT_EQ(plan.outputSize, cv::Size(80, 64));
  // No second input: the first's size alone.
  facts.input2 = InputFacts{25, 0, {}, {}};
  EXPECT_EQ(planFor(facts, {"a.mp4"}).outputSize, cv::Size(48, 64));
}

TEST(PlanRun, TakesTheLargerRateOrWithKeepSpeedEachInputsOwn) {
  const struct Case {
    std::vector<const char*> args;
    int32_t rate1;
    double own1;
    int32_t rate2;
    double own2;
    bool keepSpeed;
    int32_t outputRate;
  } cases[] = {
      {{"a", "b"}, 15, 15, 30, 29.97, false, 30},
      {{"a", "b", "out.avi", "--FPS", "24"}, 15, 15, 30, 29.97, false, 24},
      // A 120 fps clip: no output rate without --keep-speed, which takes it as 100.
      {{"a", "b", "out.avi"}, 120, 120, 30, 30, false, 25},
      {{"a", "b", "out.avi", "--keep-speed"}, 120, 120, 30, 30, true, 100},
      {{"a", "b", "out.avi", "--KEEP-SPEED", "--FPS", "50"}, 120, 120, 30, 30, true, 50},
      // A time base of 1000 and no rate of its own counts as 25 at its own speed.
      {{"a", "b", "out.mkv", "--keep-speed"}, 25, 0, 15, 15, true, 25},
      {{"a", "b", "out.mkv"}, 25, 0, 15, 15, false, 25},
      // A missing second input counts as 25 fps.
      {{"a"}, 15, 15, 25, 0, false, 25},
      {{"a", "--keep-speed"}, 15, 15, 25, 0, true, 25},
      {{"a", "--keep-speed"}, 60, 60, 25, 0, true, 60},
  };
  for (const Case& c : cases) {
    RunFacts facts = twoInputs();
    facts.input1.rate = c.rate1;
    facts.input1.ownRate = c.own1;
    facts.input2.rate = c.rate2;
    facts.input2.ownRate = c.own2;
    const RunPlan plan = planFor(facts, c.args);
    const std::string what = ::testing::PrintToString(c.args) + " at " + std::to_string(c.rate1) +
                             " and " + std::to_string(c.rate2);
    EXPECT_EQ(plan.inputRate1, c.rate1) << what;
    EXPECT_EQ(plan.inputRate2, c.rate2) << what;
    EXPECT_EQ(plan.outputRate, c.outputRate) << what;
    EXPECT_EQ(plan.keepSpeed, c.keepSpeed) << what;
  }
}

TEST(PlanRun, StoresInTheColoursTheContainerKeepsAndShowsAloneInTheInputs) {
  const struct Case {
    const char* output;  // null for none
    std::vector<Colours> inputs;
    cv::Size size;
    Colours stored;
    Colours unstored;
  } cases[] = {
      // An HD input's BT.709 is kept where the container keeps its tags, and shown.
      {nullptr, {kBt709, kBt709}, {1280, 720}, kBt709, kBt709},
      {"out.mp4", {kBt709, kBt709}, {1280, 720}, kBt709, kBt709},
      {"out.mkv", {kBt709}, {1920, 1080}, kBt709, kBt709},
      // AVI and ASF keep none: stored as BT.601, which a player takes an untagged DIV3 for, and
      // shown in the inputs' own if the output cannot be had.
      {"out.avi", {kBt709, kBt709}, {1280, 720}, kBt601, kBt709},
      {"dir/OUT.WMV", {kBt709}, {1280, 720}, kBt601, kBt709},
      // Inputs that differ are stored as their size expects.
      {"out.mov", {kBt709, kBt601}, {1280, 720}, kBt709, kBt709},
      {"out.webm", {kBt709, kBt601}, {640, 480}, kBt601, kBt601},
      // A name of no container stores nothing: the inputs' are kept.
      {"out.txt", {kBt709}, {1280, 720}, kBt709, kBt709},
  };
  for (const Case& c : cases) {
    RunFacts facts = twoInputs();
    facts.input1.size = c.size;
    facts.inputColours = c.inputs;
    std::vector<const char*> args = {"a", "b"};
    if (c.output != nullptr) args.push_back(c.output);
    const RunPlan plan = planFor(facts, args);
    const std::string what = c.output == nullptr ? "no output" : c.output;
    EXPECT_TRUE(plan.storedColours == c.stored) << what;
    EXPECT_TRUE(plan.unstoredColours == c.unstored) << what;
    EXPECT_TRUE(coloursStoredIn(c.inputs, c.size, c.output) == c.stored) << what;
    // What states no colours is stored as it is only where the file can state none either.
    const bool tagless = c.output != nullptr && (std::string(c.output) == "out.avi" ||
                                                 std::string(c.output) == "dir/OUT.WMV");
    EXPECT_EQ(plan.untaggedKept, tagless) << what;
  }
}

TEST(PlanRun, PlaysInAWindowWhereTheDisplayAndTheBudgetLetIt) {
  const std::string shortOfThreads =
      "Only 0 more threads can be started, and a window takes " + std::to_string(kWindowThreads);
  const std::string silent =
      "The display ':5' took the connection but did not answer within 2 "
      "seconds";
  const struct Case {
    bool reachable;
    std::string cause;  // the display's
    Budget budget;
    bool windowed;
    std::string noWindow;
  } cases[] = {
      {true, "", unboundedBudget(), true, ""},
      {false, "", unboundedBudget(), false, ""},
      {false, silent, unboundedBudget(), false, silent},
      // The reader, the watch and the window's writer, with one writer: none left for it.
      {true, "", withThreads(4), false, shortOfThreads},
      {false, silent, withThreads(4), false, silent},
  };
  for (const Case& c : cases) {
    RunFacts facts = twoInputs();
    facts.displayReachable = c.reachable;
    facts.noWindow = c.cause;
    facts.budget = c.budget;
    const RunPlan plan = planFor(facts, {"a", "b", "out.avi"});
    EXPECT_EQ(plan.windowed, c.windowed) << c.reachable << " " << c.budget.threads;
    EXPECT_EQ(plan.noWindow, c.noWindow) << c.reachable << " " << c.budget.threads;
  }
}

TEST(PlanRun, SizesTheWritersForTheOutputsCodecOrNoneWithoutOne) {
  const struct Case {
    std::vector<const char*> args;
    bool display;
    Budget budget;
    int writers;
    std::string refusal;
  } cases[] = {
      // x264 on every core, and on all but two beside a window; DIV3 in as many groups as
      // the cores less two, which this size has room for.
      {{"a", "b", "out.mp4"}, false, unboundedBudget(), 8, ""},
      {{"a", "b", "out.mp4"}, true, unboundedBudget(), 6, ""},
      {{"a", "b", "out.avi"}, false, unboundedBudget(), 6, ""},
      // Nothing stored, nothing to write.
      {{"a", "b"}, false, unboundedBudget(), 0, ""},
      {{"a", "b", "out.avi"},
       false,
       withThreads(2),
       0,
       "only 2 more threads can be started (ulimit -u), and storing takes 3"},
      {{"a", "b"}, false, withThreads(2), 0, ""},
  };
  for (const Case& c : cases) {
    RunFacts facts = twoInputs();
    facts.displayReachable = c.display;
    facts.budget = c.budget;
    const RunPlan plan = planFor(facts, c.args);
    EXPECT_EQ(plan.sizing.writers, c.writers) << ::testing::PrintToString(c.args);
    EXPECT_EQ(plan.sizing.refusal, c.refusal) << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace cliptail
