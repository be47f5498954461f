#include "peak_memory.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// Memory against the number of frames: a long run over a short one of the same kind.
void growthRows(int rounds) {
  const std::string joinGrowthRow = "Peak memory, 3000-frame join over 100-frame join, 640x480";
  const std::string hdGrowthRow =
      "Peak memory, 3000-frame join over 100-frame join, noisy H.264 1920x1080";
  const std::string seriesGrowthRow = "Peak memory, 1000-image series over 100-image series";
  if (!anyWanted({joinGrowthRow, hdGrowthRow, seriesGrowthRow})) return;
  const std::string hdLong = noisyName("1920x1080", 60, "1500");
  const std::string hdShort = noisyName("1920x1080", 60, "50");
  std::fprintf(stderr, "Peak memory ...\n");
  struct Growth {
    std::string measure;
    std::vector<std::string> longRun, shortRun;
    std::vector<double> ratios, longPeaks, shortPeaks;
  } growths[] = {
      {joinGrowthRow,
       {path("vga1500.avi"), path("vga1500.avi")},
       {path("vga50.avi"), path("vga50.avi")},
       {},
       {},
       {}},
      {hdGrowthRow, {hdLong, hdLong}, {hdShort, hdShort}, {}, {}, {}},
      {seriesGrowthRow,
       {path("series1000/f%04d.png"), path("vga50.avi")},
       {path("series100/f%04d.png"), path("vga50.avi")},
       {},
       {},
       {}},
  };
  auto peak = [&](std::vector<std::string> inputs) {
    inputs.insert(inputs.begin(), programPath());
    inputs.push_back(path("memory.avi"));
    const Outcome outcome = run(inputs, false);
    require(outcome.status == 0, "a memory run failed");
    return peakOf(outcome);
  };
  for (int round = 0; round < rounds; ++round) {
    for (Growth& growth : growths) {
      if (!wanted(growth.measure)) continue;
      growth.longPeaks.push_back(peak(growth.longRun));
      growth.shortPeaks.push_back(peak(growth.shortRun));
      growth.ratios.push_back(growth.longPeaks.back() / growth.shortPeaks.back());
    }
  }
  for (const Growth& growth : growths) {
    if (!wanted(growth.measure)) continue;
    report(growth.measure, growth.ratios, Goal::atMost(1.05),
           format("peak %.0f MiB against %.0f MiB", median(growth.longPeaks) / 1024,
                  median(growth.shortPeaks) / 1024));
  }
}

// The encoders' own pictures: a 1920x1080 join into .mp4, where x264 holds its lookahead beside
// a frame or so for each of its threads, over the same into .avi, whose groups in flight are what
// the run's sizing plans for a writer; the two taking turns to go first.
void encoderPeak(int rounds) {
  const std::string measure = "Peak memory of the 1920x1080 join into .mp4 over the same into .avi";
  if (!wanted(measure)) return;
  std::fprintf(stderr, "Peak memory of .mp4 against .avi ...\n");
  const std::vector<std::string> halves = noisyHalves("1920x1080", 60);
  auto peak = [&](const std::string& extension) {
    const std::string out = path("peak" + extension);
    std::filesystem::remove(out);
    const Outcome outcome = run({programPath(), halves[0], halves[1], out}, false);
    require(outcome.status == 0 && frameCount(out) == 480, measure + ": a join failed");
    return peakOf(outcome) / 1024;
  };
  std::vector<double> ratios, mp4, avi;
  for (int round = 0; round < rounds; ++round) {
    const bool mp4First = round % 2 == 0;
    const double first = peak(mp4First ? ".mp4" : ".avi");
    const double second = peak(mp4First ? ".avi" : ".mp4");
    mp4.push_back(mp4First ? first : second);
    avi.push_back(mp4First ? second : first);
    ratios.push_back(mp4.back() / avi.back());
  }
  report(measure, ratios, Goal::none(),
         format("peak %.0f MiB against %.0f MiB", median(mp4), median(avi)));
}

}  // namespace

void memoryRows(int rounds) {
  growthRows(rounds);
  encoderPeak(rounds);
}

}  // namespace bench
