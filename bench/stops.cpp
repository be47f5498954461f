/*
 * Starts the built program on noisy H.264 inputs, interrupts it part-way and times how long the
 * process then takes to end. One path opens a window and sends Escape through xdotool; the other
 * runs without a display and sends SIGTERM once the program has announced its first input. Both
 * wait for the child to finish, check its exit status, count the frames in the output and report
 * the times of the rounds. Within a round the output is removed first, so the frames counted come
 * from that run.
 */
#include "stops.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// Seconds from Escape sent to the window, some way into the playing, to the process's end:
// what the writing still has to do once the user is done.
void drain(const std::string& measure, const std::vector<std::string>& inputs, int rate,
           long frames, double playSeconds, int rounds, const Goal& goal) {
  if (!wanted(measure)) return;
  std::vector<double> seconds, stored;
  const std::string out = path("drain.avi");
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(out);
    std::vector<std::string> args = {programPath()};
    args.insert(args.end(), inputs.begin(), inputs.end());
    args.insert(args.end(), {out, "--FPS", std::to_string(rate)});
    const auto start = Clock::now();
    const pid_t pid = spawnChild(args, true, path("drain.log"));
    // With --sync xdotool waits for a matching window, and timeout ends that wait after 20 s,
    // which leaves the text empty. head keeps a single id, since the later command takes just one.
    const std::string window =
        capture("timeout 20 xdotool search --sync --onlyvisible --name '^Cliptail' | head -n 1");
    // The child goes before the check fails, so that it is not left playing behind a bench that
    // gave up.
    if (window.empty()) kill(pid, SIGKILL);
    require(!window.empty(), measure + ": no window appeared");
    std::this_thread::sleep_for(std::chrono::duration<double>(playSeconds));
    // The key below is sent without naming a window, so it lands in whichever one has the focus.
    // Focusing comes before the clock is read and costs the figure nothing.
    require(std::system(("timeout 20 xdotool windowfocus --sync " + window).c_str()) == 0,
            measure + ": could not focus the window");
    // Read before xdotool starts, so the figure includes the short time xdotool itself takes to
    // send the key.
    const auto sent = Clock::now();
    require(std::system("timeout 20 xdotool key Escape") == 0, measure + ": no key sent");
    const Outcome outcome = finish(pid, start);
    seconds.push_back(secondsSince(sent));
    require(outcome.status == 0, measure + ": the program failed");
    const long held = frameCount(out);
    // A run that stored every frame had ended by itself, and its time would say nothing about
    // Escape: 480 frames at 60 fps last 8 s, and the key comes about 3 s in.
    require(held > 0 && held < frames, measure + ": the run was not stopped part-way (" +
                                           std::to_string(held) + " frames stored)");
    stored.push_back(static_cast<double>(held));
  }
  report(measure, seconds, goal,
         format("Escape %.0f s after the window appeared; %.0f of %ld frames stored", playSeconds,
                median(stored), frames));
}

// Seconds from a stop signal, 1.5 s into a join without a display, to the process's end: the
// writers end their segments where they are, whatever the frame size, on all cores or one.
void stopping(const std::string& measure, const std::vector<std::string>& halves, bool oneCoreOnly,
              int rounds) {
  if (!wanted(measure)) return;
  std::vector<double> seconds, held;
  const std::string out = path("stopped.avi");
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(out);
    std::vector<std::string> args = {programPath()};
    // taskset goes in front, with the program as its argument. It replaces itself with that
    // program, so pid is still the process the signal has to reach.
    if (oneCoreOnly) args.insert(args.begin(), {"taskset", "-c", oneCore()});
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    int lines[2];
    require(pipe(lines) == 0, "no pipe");
    const auto start = Clock::now();
    const pid_t pid = spawnChild(args, false, path("stopped.log"), lines);
    // With this end left open here, the reading below would not see the end of the file if the
    // child died early, and would wait forever.
    close(lines[1]);
    FILE* said = fdopen(lines[0], "r");
    bool playing = false;
    // Ends at the announcement or at the end of the child's output. 31 is the length of the text
    // compared, so whatever follows it on the line does not matter.
    for (char line[512]; !playing && std::fgets(line, sizeof line, said) != nullptr;) {
      playing = std::strncmp(line, "Processing the 1st input stream", 31) == 0;
    }
    if (!playing) kill(pid, SIGKILL);
    require(playing, measure + ": the join never began");
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    const auto sent = Clock::now();
    kill(pid, SIGTERM);
    const Outcome outcome = finish(pid, start);
    seconds.push_back(secondsSince(sent));
    // Closed after the child has ended: a child still writing into a pipe without a reader would
    // be ended by SIGPIPE instead.
    std::fclose(said);
    // SIGTERM is 15, so 143 is expected; a join that completed before the signal came, with status
    // 0, is refused here.
    require(outcome.status == 128 + SIGTERM, measure + ": the run did not end by the signal");
    held.push_back(static_cast<double>(frameCount(out)));
  }
  report(measure, seconds, Goal::atMost(1),
         format("SIGTERM 1.5 s into the join; %.0f frames in the file", median(held)));
}

}  // namespace

void drainRows(int rounds) {
  std::fprintf(stderr, "Escape in a window ...\n");
  // The frames and the seconds before Escape belong together: 480 at 60 fps and 240 at 30 fps both
  // play for 8 s, so 3 s and 4 s fall well inside. Change one and the part-way check in drain may
  // fail.
  drain("Drain after Escape, noisy H.264 1920x1080 at 60 fps in a window, s",
        noisyHalves("1920x1080", 60), 60, 480, 3, rounds, Goal::atMost(1));
  drain("Drain after Escape, noisy H.264 3840x2160 at 30 fps in a window, s",
        noisyHalves("3840x2160", 30), 30, 240, 4, rounds, Goal::none());
}

void stopRows(int rounds) {
  // Eight thousand lines, for how long a stop and a drain take at the largest frames.
  const std::vector<std::string> huge = hugeHalves();
  std::fprintf(stderr, "Stop signals and Escape at the largest frames ...\n");
  for (const bool one : {false, true}) {
    const char* where = one ? " on one core" : "";
    stopping(format("Stop after SIGTERM, noisy H.264 3840x2160 join without a display%s, s", where),
             noisyHalves("3840x2160", 30), one, rounds);
    stopping(format("Stop after SIGTERM, noisy H.264 7680x4320 join without a display%s, s", where),
             huge, one, rounds);
  }
  drain("Drain after Escape, noisy H.264 7680x4320 at 30 fps in a window, s", huge, 30, 120, 2,
        rounds, Goal::none());
}

}  // namespace bench
