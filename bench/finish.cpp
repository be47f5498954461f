/*
 * Times how long a join without a display keeps running after the last change in its output
 * folder. finishRows makes two pairs of strongly noisy halves and passes each pair to finishing
 * for both endings. There, afterLastWrite runs one join a round with an inotify watch on the
 * folder, and the seconds it returns become the row's figures. The last round's file stays in
 * place, so its size and frame count can be read afterwards.
 */
#include "finish.h"

#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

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
  // Non-blocking, so that the read loop below ends once the queue is empty instead of hanging
  // there. The watch must exist before the child starts, or early writes would go unseen.
  const int watch = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  require(watch >= 0 && inotify_add_watch(watch, folder.c_str(), IN_MODIFY | IN_MOVED_TO) >= 0,
          measure + ": no inotify");
  const pid_t pid = spawnChild(args, false, path("finish.log"));
  Clock::time_point last = Clock::now();
  int status = 0;
  for (;;) {
    pollfd ready{watch, POLLIN, 0};
    // With no events, poll gives up after 5 ms, so the child's end is noticed about that late at
    // most.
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
  // One MiB is 8 * 1.048576 Mbit, so 200 MiB over 8 s shows as 210 Mbit/s.
  report(measure, after, Goal::atMost(0.5),
         format("%.0f MiB, %.0f Mbit/s", mib, mib * 8 * 1.048576 / seconds));
}

}  // namespace

void finishRows(int rounds) {
  std::fprintf(stderr, "Finishing joins of 8 s and 30 s ...\n");
  // Strongly noisy halves, so that the program's file takes about 200 Mbit/s.
  std::vector<std::string> halves[2];
  int seed = 21;
  for (int i = 0; i < 2; ++i) {
    // At 30 fps, 120 frames are 4 s and 450 are 15 s; two halves give 8 s or 30 s.
    const int frames = i == 0 ? 120 : 450;
    for (const char* part : {"first", "second"}) {
      const std::string name =
          "strong-1920x1080-30-" + std::to_string(frames) + "-" + part + ".mp4";
      makeClip(name, "1920x1080", 30, frames,
               "-vf noise=alls=60:allf=t:all_seed=" + std::to_string(seed++) +
                   " -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p");
      halves[i].push_back(path(name));
    }
  }
  for (const char* ending : {".avi", ".mp4"}) {
    finishing(ending, 8, halves[0], rounds);
    finishing(ending, 30, halves[1], rounds);
  }
}

}  // namespace bench
