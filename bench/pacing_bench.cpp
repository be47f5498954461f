// How closely the display keeps to the output rate in a real window, with light frames.
// Run under X (xvfb-run -a build/bench/pacing_bench); "of_rate" is the share of
// 1000 / period frames per second that was reached (goal: 0.995, and 0.99 at 100 fps).
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <vector>

#include "clips.h"
#include "display.h"
#include "passes.h"
#include "run_state.h"

namespace {

// The real display, noting when each key wait returns, so that the rate is measured over
// the frames alone and not over the opening of the window.
class TimedDisplay final : public cliptail::Display {
 public:
  explicit TimedDisplay(cliptail::Display& real) : real_(real) {}
  std::vector<std::chrono::steady_clock::time_point> waitsEnded;

  bool reachable() override { return real_.reachable(); }
  void openWindow(const char* name, int flags) override { real_.openWindow(name, flags); }
  void setTitle(const char* name, const std::string& title) override {
    real_.setTitle(name, title);
  }
  void showImage(const char* name, const cv::Mat& image) override { real_.showImage(name, image); }
  int waitKey(int ms) override {
    const int key = real_.waitKey(ms);
    waitsEnded.push_back(std::chrono::steady_clock::now());
    return key;
  }
  int64_t tickCount() override { return real_.tickCount(); }
  double ticksPerSecond() override { return real_.ticksPerSecond(); }
  void destroyWindow(const char* name) override { real_.destroyWindow(name); }

 private:
  cliptail::Display& real_;
};

void BM_Pacing(benchmark::State& bench) {
  const int rate = static_cast<int>(bench.range(0));
  const int frames = rate * 4;
  cliptail::testing::TempDir dir;
  const std::string clip = dir.path("light.avi");
  if (!cliptail::testing::makeClip(clip, {64, 48}, rate, frames, cliptail::testing::kRed)) {
    bench.SkipWithError("could not make the clip");
    return;
  }
  const auto display = cliptail::makeDisplay();
  for (auto _ : bench) {
    cliptail::RunState state;
    state.capture1 = std::make_unique<cv::VideoCapture>(clip, cv::CAP_FFMPEG);
    state.outputRate = rate;
    state.outputWidth = 64;
    state.outputHeight = 48;
    cv::Mat first;
    state.capture1->read(first);
    TimedDisplay timed(*display);
    cliptail::FrameName names;
    const auto inputs = cliptail::runInputs(state, first, cv::Mat(), clip.c_str(), "", names);
    cliptail::playPasses(state, timed, inputs);
    std::fflush(stdout);
    // From the end of the first frame's wait to the end of the last: frames - 1 periods.
    const double seconds =
        std::chrono::duration<double>(timed.waitsEnded.back() - timed.waitsEnded.front()).count();
    const double fps = static_cast<double>(timed.waitsEnded.size() - 1) / seconds;
    bench.counters["fps"] = fps;
    bench.counters["of_rate"] = fps / (1000.0 / (1000 / rate));
  }
  display->destroyWindow(cliptail::kWindowName);
}

BENCHMARK(BM_Pacing)->Arg(25)->Arg(30)->Arg(60)->Arg(100)->Iterations(1)->UseRealTime()->Unit(
    benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
