#include "peak_memory.h"

#include <cstdio>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {

void memoryRows(int rounds) {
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

}  // namespace bench
