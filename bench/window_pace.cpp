#include "window_pace.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"
#include "servers.h"

namespace bench {
namespace {

// Frames per second shown in a window over what the period the program computes allows. The
// program announces an input just before showing its first frame, so the time between the two
// announcements is that of showing every frame of the first input. What the closing of the file
// adds is in the detail: a long and a one-frame run of the same kind, each timed from the first
// announcement to its end, the file written and closed included (opening a long input costs the
// reader more than opening a one-frame one, and that is not the pace of the playing). Every run
// stores both inputs into a fresh output. With `readingRate`, reading the same inputs alone is
// timed in every round too, and the figure is over the lower of that and the rate.
// `extension` names the container stored.
void pacing(const std::string& measure, int rate, const std::vector<std::string>& longInputs,
            long firstFrames, const std::vector<std::string>& shortInputs, long longFrames,
            int rounds, double goal, const std::string& extension,
            const std::function<double()>& readingRate = {}) {
  if (!wanted(measure)) return;
  const double period = 1000.0 / (1000 / rate);
  std::vector<double> ratios, shown, closed, targets, reading, longSeconds;
  const std::string stored = path("paced" + extension);
  const std::vector<std::string> markers = {"Processing the 1st input stream",
                                            "Processing the 2nd input stream"};
  for (int round = 0; round < rounds; ++round) {
    auto paced = [&](const std::vector<std::string>& inputs, long frames) {
      std::filesystem::remove(stored);
      std::vector<std::string> all = {programPath()};
      all.insert(all.end(), inputs.begin(), inputs.end());
      all.insert(all.end(), {stored, "--FPS", std::to_string(rate)});
      const Outcome outcome = run(all, true, "/dev/null", markers);
      require(outcome.status == 0, measure + ": the program failed");
      require(frameCount(stored) == frames, measure + ": the output does not hold every frame");
      return outcome;
    };
    const Outcome whole = paced(longInputs, longFrames);
    const Outcome one = paced(shortInputs, 2);
    const double fps = static_cast<double>(firstFrames) / (whole.marks[1] - whole.marks[0]);
    const double toClosed = static_cast<double>(longFrames - 2) /
                            ((whole.seconds - whole.marks[0]) - (one.seconds - one.marks[0]));
    double target = period;
    if (readingRate) {
      reading.push_back(readingRate());
      target = std::min(period, reading.back());
    }
    ratios.push_back(fps / target);
    shown.push_back(fps);
    closed.push_back(toClosed);
    targets.push_back(target);
    longSeconds.push_back(whole.seconds);
  }
  std::string detail = format(
      "%.2f of %.2f fps over the first input's %ld frames; %.2f fps to the file closed; long run "
      "%.2f s",
      median(shown), median(targets), firstFrames, median(closed), median(longSeconds));
  if (readingRate) detail += format("; reading alone %.1f fps", median(reading));
  report(measure, ratios, Goal::atLeast(goal), detail);
}

}  // namespace

void lightPaceRows(int rounds) {
  std::fprintf(stderr, "Pacing in a window (%d rounds) ...\n", rounds);
  for (const int rate : {25, 30, 60, 100}) {
    pacing("Pacing at " + std::to_string(rate) + " fps, 640x480", rate,
           {path("light" + std::to_string(rate) + ".avi"), path("light1.avi")}, rate * 8,
           {path("light1.avi"), path("light1.avi")}, rate * 8 + 1, rounds,
           rate == 100 ? 0.99 : 0.995, ".avi");
  }
  pacing("Heavy frames at 30 fps, two 1280x720", 30, {path("hd150.mp4"), path("hd150.avi")}, 150,
         {path("hd1.mp4"), path("hd1.avi")}, 300, rounds, 0.99, ".avi");
}

void noisyPaceRows(int rounds, bool sound) {
  struct Hd {
    const char* size;
    int rate;
    bool capped;  // the goal is a share of the lower of the rate and reading alone's rate
    bool fitted;  // shown on a 1920x1080 screen, so scaled down to fit it
    const char* extension;
  } hdRows[] = {
      {"1280x720", 60, false, false, ".avi"},
      {"1920x1080", 30, false, false, ".avi"},
      {"1920x1080", 60, false, false, ".avi"},
      {"3840x2160", 30, true, true, ".avi"},
      // What a file to share costs the window: x264's threads beside it.
      {"1280x720", 60, false, false, ".mp4"},
  };
  for (const Hd& hd : hdRows) {
    std::vector<std::string> both = noisyHalves(hd.size, hd.rate);
    std::string one = noisyName(hd.size, hd.rate, "1");
    if (sound) {
      for (std::string& half : both) half = withSound(half, 4);
      one = withSound(one, 1.0 / hd.rate);
    }
    const long frames = hd.rate * 8;
    const std::string stored =
        std::string(hd.extension) == ".avi" ? "" : std::string(" storing ") + hd.extension;
    const std::string measure =
        format("Noisy H.264 %s at %d fps%s in a window%s%s%s", hd.size, hd.rate,
               sound ? " with AAC sound played" : "", stored.c_str(),
               hd.fitted ? " scaled to a 1920x1080 screen" : "",
               hd.capped ? ", of the lower of it and reading alone" : "");
    std::function<double()> reading;
    if (hd.capped) reading = [both, frames] { return readingAlone(both, frames, nullptr); };
    // A screen of that size whatever the bench's own display is.
    std::optional<cliptail::testing::PrivateXServer> screen;
    if (hd.fitted && wanted(measure)) {
      screen.emplace(1920, 1080);
      require(screen->running(), "could not start an Xvfb of 1920x1080");
      screenName = screen->display();
    }
    pacing(measure, hd.rate, both, frames / 2, {one, one}, frames, rounds, hd.capped ? 0.95 : 0.99,
           hd.extension, reading);
    screenName.clear();
  }
}

void hdrPaceRows(int rounds) {
  const std::string one = hlgOneFrame();
  pacing("HLG HEVC Main 10 1920x1080 at 30 fps in a window, stored as SDR", 30, hlgHalves(), 120,
         {one, one}, 240, rounds, 0.99, ".avi");
}

}  // namespace bench
