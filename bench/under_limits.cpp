#include "under_limits.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// The arguments that run `args` under the limits a shell sets (`setup`, "ulimit -v 2000000"),
// as nobody with `asNobody`, a user of its own whom a thread limit binds (root's threads are
// not counted), with the display's authority copied where nobody may read it.
std::vector<std::string> underLimit(const std::string& setup, bool asNobody,
                                    const std::vector<std::string>& args) {
  std::vector<std::string> all;
  if (asNobody) {
    all = {"setpriv",
           "--reuid=65534",
           "--regid=65534",
           "--clear-groups",
           "env",
           "XAUTHORITY=" + path("limits/authority"),
           "XDG_RUNTIME_DIR=" + path("limits/runtime")};
  }
  all.insert(all.end(), {"/bin/sh", "-c", setup + " && exec \"$0\" \"$@\""});
  all.insert(all.end(), args.begin(), args.end());
  return all;
}

// Whether the program can be run as nobody here: as root, with setpriv, nobody running nothing
// else that a thread limit would count, and the program, the inputs and an output folder in
// reach. Sets up the folder, its runtime folder and the display's authority.
bool nobodyCanRun(const std::vector<std::string>& inputs) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return false;
  if (!capture("ps -o pid= -u 65534").empty()) return false;
  std::filesystem::create_directories(path("limits/runtime"));
  chmod(path("limits").c_str(), 0777);
  if (chown(path("limits/runtime").c_str(), 65534, 65534) != 0) return false;
  chmod(path("limits/runtime").c_str(), 0700);
  if (const char* authority = std::getenv("XAUTHORITY")) {
    std::filesystem::copy_file(authority, path("limits/authority"),
                               std::filesystem::copy_options::overwrite_existing);
    chmod(path("limits/authority").c_str(), 0644);
  }
  std::string reach = "test -x " + programPath();
  for (const std::string& input : inputs) reach += " && test -r " + input;
  return capture("setpriv --reuid=65534 --regid=65534 --clear-groups sh -c '" + reach +
                 " && echo reached'") == "reached";
}

// A join stored under a limit, against the same join with none, the two taking turns to go
// first: the share of the frames stored (every one, or the limit cost frames), and in the detail
// what the limit cost in time (without a display) or pace (in a window, between the two
// announcements) and the peak memory of each.
struct Limited {
  std::string measure;
  std::string setup;
  bool asNobody;
  bool window;
  std::vector<std::string> halves;
  long frames;
  int rate;
  std::string extension = ".avi";
};

void underLimits(const std::vector<Limited>& limits, int rounds) {
  const std::vector<std::string> markers = {"Processing the 1st input stream",
                                            "Processing the 2nd input stream"};
  std::filesystem::create_directories(path("limits"));
  for (const Limited& limit : limits) {
    if (!wanted(limit.measure)) continue;
    if (limit.asNobody && !nobodyCanRun(limit.halves)) {
      std::fprintf(stderr, "  %s: skipped, as nobody cannot be had here\n", limit.measure.c_str());
      continue;
    }
    std::fprintf(stderr, "%s (%d rounds) ...\n", limit.measure.c_str(), rounds);
    const std::string out = path("limits/out" + limit.extension);
    std::vector<double> shares, ratios, free, bound, freePeak, boundPeak;
    for (int round = 0; round < rounds; ++round) {
      double seconds[2] = {0, 0};
      for (int turn = 0; turn < 2; ++turn) {
        const bool limited = (turn + round) % 2 == 0;
        std::filesystem::remove(out);
        std::vector<std::string> args = {programPath()};
        args.insert(args.end(), limit.halves.begin(), limit.halves.end());
        args.insert(args.end(), {out, "--FPS", std::to_string(limit.rate)});
        args = underLimit(limited ? limit.setup : "true", limit.asNobody, args);
        const Outcome outcome = run(args, limit.window, path("limits.log"),
                                    limit.window ? markers : std::vector<std::string>{});
        const long held = frameCount(out);
        if (!limited) {
          require(outcome.status == 0 && held == limit.frames,
                  limit.measure + ": the run without the limit failed");
        }
        const double spent = limit.window ? outcome.marks[1] - outcome.marks[0] : outcome.seconds;
        seconds[limited ? 1 : 0] = spent;
        (limited ? boundPeak : freePeak).push_back(outcome.peakKib / 1024);
        if (limited) {
          shares.push_back(static_cast<double>(held) / static_cast<double>(limit.frames));
        }
      }
      free.push_back(seconds[0]);
      bound.push_back(seconds[1]);
      ratios.push_back(seconds[1] / seconds[0]);
    }
    const std::string spent =
        limit.window ? format("%.1f fps against %.1f fps without it, over the first input",
                              static_cast<double>(limit.frames / 2) / median(bound),
                              static_cast<double>(limit.frames / 2) / median(free))
                     : format("%.2f s against %.2f s without it (%.2f times)", median(bound),
                              median(free), median(ratios));
    report(
        limit.measure, shares, Goal::atLeast(1),
        format("%ld frames; ", limit.frames) + spent +
            format("; peak memory %.0f MiB against %.0f MiB", median(boundPeak), median(freePeak)));
  }
}

// A cgroup of this bench's own whose pids.max is `limit`, where root may make one: in cgroup
// v1's pids hierarchy, or in the unified one where its root hands the pids controller down.
// "" when it cannot be had.
std::string makePidsGroup(int limit) {
  if (geteuid() != 0) return "";
  const std::string name = "cliptail-bench-" + std::to_string(getpid());
  for (const std::string root : {"/sys/fs/cgroup/pids", "/sys/fs/cgroup"}) {
    if (root == "/sys/fs/cgroup" &&
        capture("cat /sys/fs/cgroup/cgroup.subtree_control 2>/dev/null").find("pids") ==
            std::string::npos) {
      continue;
    }
    const std::string group = root + "/" + name;
    if (!std::filesystem::exists(root + "/cgroup.procs") || mkdir(group.c_str(), 0755) != 0) {
      continue;
    }
    std::ofstream(group + "/pids.max") << limit << "\n";
    if (capture("cat " + group + "/pids.max") == std::to_string(limit)) return group;
    rmdir(group.c_str());
  }
  return "";
}

}  // namespace

void limitRows(int rounds) {
  const std::vector<std::string> hd = noisyHalves("1920x1080", 60);
  const std::vector<std::string> uhd = noisyHalves("3840x2160", 30);
  const std::string pidsGroup = makePidsGroup(16);
  std::vector<Limited> limits = {
      {"The 1920x1080 join under ulimit -v 2000000, share of the frames stored",
       "ulimit -v 2000000", false, false, hd, 480, 60},
      {"The 1920x1080 join under ulimit -v 1000000, share of the frames stored",
       "ulimit -v 1000000", false, false, hd, 480, 60},
      {"The 1920x1080 join into .mp4 under ulimit -v 1000000, share of the frames stored",
       "ulimit -v 1000000", false, false, hd, 480, 60, ".mp4"},
      {"The 3840x2160 join under ulimit -v 4000000, share of the frames stored",
       "ulimit -v 4000000", false, false, uhd, 240, 30},
      {"The 1920x1080 join under ulimit -d 1000000, share of the frames stored",
       "ulimit -d 1000000", false, false, hd, 480, 60},
      {"The 1920x1080 join as a user of its own under ulimit -u 12, share of the frames stored",
       "ulimit -p 12", true, false, hd, 480, 60},
      {"The 1920x1080 join as a user of its own under ulimit -u 20, share of the frames stored",
       "ulimit -p 20", true, false, hd, 480, 60},
      {"Noisy H.264 1920x1080 at 60 fps in a window as a user of its own under ulimit -u 30, share "
       "of the frames stored",
       "ulimit -p 30", true, true, hd, 480, 60},
  };
  if (!pidsGroup.empty()) {
    limits.push_back({"The 1920x1080 join in a cgroup of pids.max 16, share of the frames stored",
                      "echo $$ > " + pidsGroup + "/cgroup.procs", false, false, hd, 480, 60});
  }
  underLimits(limits, rounds);
  // Emptied once the last run's process has been reaped by the kernel too.
  for (int tries = 0; !pidsGroup.empty() && rmdir(pidsGroup.c_str()) != 0 && tries < 100; ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace bench
