#include "finish.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// Runs the join into `out`, alone in its folder, and gives the seconds from the last change
// to any file there (the output, or the hidden copy that takes its name) to the process's end.
double afterLastWrite(const std::vector<std::string>& args, const std::string& out,
                      const std::string& measure) {
  const std::string folder = std::filesystem::path(out).parent_path();
  std::filesystem::remove_all(folder);
  std::filesystem::create_directories(folder);
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  require(watch >= 0 && inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_MOVED_TO) >= 0,
          measure + ": no inotify");
  const pid_t pid = spawnChild(args, false, path("finish.log"));
  Clock::time_point last = Clock::now();
  int status = 0;
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    if (poll(&ready, 1, 5) > 0) {
      alignas(inotify_event) char events[1 << 16];
      while (read(watch, events, sizeof events) > 0) last = Clock::now();
    }
    if (waitpid(pid, &status, WNOHANG) == pid) break;
  }
  const double seconds = secondsSince(last);
  close(watch);
  require(WIFEXITED(status) && WEXITSTATUS(status) == 0, measure + ": the join failed");
  return seconds;
}

void finishing(const char* ending, int seconds, const std::vector<std::string>& halves,
               int rounds) {
  const std::string measure = format(
      "Finish of a %d s noisy 1920x1080 join into %s, seconds "
      "from the file's last write to the end",
      seconds, ending);
  if (!wanted(measure)) return;
  const std::string out = path(std::string("finish/join") + ending);
  std::vector<std::string> args = {programPath()};
  args.insert(args.end(), halves.begin(), halves.end());
  args.push_back(out);
  std::vector<double> after;
  for (int round = 0; round < rounds; ++round) after.push_back(afterLastWrite(args, out, measure));
  const double mib = static_cast<double>(std::filesystem::file_size(out)) / (1 << 20);
  require(frameCount(out) == 30L * seconds, measure + ": the join lacks frames");
  report(measure, after, Goal::atMost(0.5),
         format("%.0f MiB, %.0f Mbit/s", mib, mib * 8 * 1.048576 / seconds));
}

}  // namespace

void finishRows(int rounds) {
  std::fprintf(stderr, "Finishing joins of 8 s and 30 s ...\n");
  const std::vector<std::string> short_ = noisyHalves("1920x1080", 30);
  const std::vector<std::string> long_ = {noisyName("1920x1080", 30, "15s-first"),
                                          noisyName("1920x1080", 30, "15s-second")};
  int seed = 21;
  for (const std::string& half : long_) {
    makeClip(std::filesystem::path(half).filename(), "1920x1080", 30, 450,
             "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed++) +
                 " -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p");
  }
  for (const char* ending : {".avi", ".mp4"}) {
    finishing(ending, 8, short_, rounds);
    finishing(ending, 30, long_, rounds);
  }
}

}  // namespace bench
