/*
 * Times whole runs of the program and of a baseline build on the same tiny join, and judges the
 * median over the rounds of the ratio between them.
 */
#include "start_up.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// A join of one-frame inputs, in every round many times alternately with a baseline build
// of the program, which goes first every other time: what starting up and finishing cost.

void startUp(const std::vector<std::string>& inputs, int rounds) {
  const std::string measure =
      "Start-up: a join of two one-frame 1920x1080 inputs without a display, time against " +
      baselineName();
  // Checked before baselineProgram(), which ends the bench when there is no baseline to run.
  if (!wanted(measure)) return;
  const std::string baseline = baselineProgram();
  std::fprintf(stderr, "Start-up against %s ...\n", baseline.c_str());
  const std::string out = path("startup.avi");
  auto once = [&](const std::string& program) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.push_back(out);
    // Otherwise a file left by an earlier run could pass the frame count.
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == 2, "a one-frame join failed");
    return outcome.seconds;
  };
  std::vector<double> ratios, ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> mine, base;
    for (int i = 0; i < kStartUpRuns; ++i) {
      // With 15 runs the program goes first 8 times (even i), the baseline 7.
      if (i % 2 == 1) base.push_back(once(baseline));
      mine.push_back(once(programPath()));
      if (i % 2 == 0) base.push_back(once(baseline));
    }
    // Divided within the round, so a slow spell weighs on both sides; the figure may differ from
    // the quotient of the detail's times.
    ratios.push_back(median(mine) / median(base));
    ours.push_back(median(mine));
    theirs.push_back(median(base));
  }
  report(measure, ratios, Goal::atMost(1.10),
         format("%.3f s against %.3f s, the median of %d runs each", median(ours), median(theirs),
                kStartUpRuns));
}

}  // namespace

void startUpRows(int rounds) {
  // Passed twice, this one frame makes the 2 that once() demands.
  const std::string oneFrame = noisyName("1920x1080", 60, "1");
  startUp({oneFrame, oneFrame}, rounds);
}

}  // namespace bench
