// Whether memory stays flat however long a numbered series is: the resident size after the
// 50th image against the resident size after the last, with the real image reader and passes
// and a display that neither shows nor waits. "growth_kib" should stay near 0 for any length.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <opencv2/imgcodecs.hpp>

#include "clips.h"
#include "display.h"
#include "passes.h"
#include "run_state.h"

namespace {

long residentKib() {
  long pages = 0;
  long resident = 0;
  std::ifstream("/proc/self/statm") >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

class SilentDisplay final : public cliptail::Display {
 public:
  long afterFifty = 0;
  long last = 0;
  int frames = 0;
  bool reachable() override { return true; }
  void openWindow(const char*, int) override {}
  void setTitle(const char*, const std::string&) override {}
  void showImage(const char*, const cv::Mat&) override {}
  int waitKey(int) override {
    if (++frames == 50) afterFifty = residentKib();
    last = residentKib();
    return -1;
  }
  int64_t tickCount() override { return 0; }
  double ticksPerSecond() override { return 1e6; }
  void destroyWindow(const char*) override {}
};

void BM_SeriesMemory(benchmark::State& bench) {
  const int length = static_cast<int>(bench.range(0));
  cliptail::testing::TempDir dir;
  cv::Mat image(240, 320, CV_8UC3);
  for (int i = 0; i < length; ++i) {
    cv::randu(image, 0, 255);  // noise, so that every image is decoded in full
    cv::imwrite(dir.path(cv::format("f%05d.png", i)), image);
  }
  const std::string pattern = dir.path("f%05d.png");
  for (auto _ : bench) {
    cliptail::RunState state;
    state.imageMode = true;
    state.outputRate = 25;
    state.outputWidth = 320;
    state.outputHeight = 240;
    SilentDisplay display;
    const cv::Mat first = cv::imread(dir.path("f00000.png"), cv::IMREAD_COLOR);
    // One line per image would bury the report.
    std::fflush(stdout);
    const int console = dup(STDOUT_FILENO);
    std::FILE* sink = std::fopen("/dev/null", "w");
    dup2(fileno(sink), STDOUT_FILENO);
    cliptail::FrameName names;
    const auto inputs = cliptail::runInputs(state, first, cv::Mat(), pattern.c_str(), "", names);
    cliptail::playPasses(state, display, inputs);
    std::fflush(stdout);
    dup2(console, STDOUT_FILENO);
    close(console);
    std::fclose(sink);
    bench.counters["images"] = display.frames;
    bench.counters["growth_kib"] = static_cast<double>(display.last - display.afterFifty);
  }
}

BENCHMARK(BM_SeriesMemory)->Arg(100)->Arg(1000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
