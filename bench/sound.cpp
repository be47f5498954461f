/*
 * Runs the program on clips with sound, and again without sound or with no sound server, and
 * reports what the sound costs in time and peak memory. Each measure returns early when its rows
 * are not wanted, and otherwise collects one figure per round and hands them to report with a goal
 * and a detail made of medians. The windowed measures choose the server of each run by overwriting
 * the shared soundServer, so they save it first and put it back before reporting.
 */
#include "sound.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// What storing the sound costs: a join of two clips with sound, without a display, against
// the same join with --no-audio, the two taking turns to go first; its time and peak memory.
void soundCost(const std::vector<std::string>& clips, long frames, int rounds) {
  const std::string timeRow =
      "Joining two 8 s 1920x1080 clips with AAC sound without a display, time against "
      "--no-audio";
  const std::string peakRow = "Peak memory of the same, with the sound over --no-audio";
  // One set of runs feeds both rows, so the work is skipped only when neither is asked for.
  if (!anyWanted({timeRow, peakRow})) return;
  std::fprintf(stderr, "The sound's cost (%d rounds) ...\n", rounds);
  const std::string out = path("sound.avi");
  auto joinOnce = [&](bool sound) {
    std::vector<std::string> args = {programPath()};
    args.insert(args.end(), clips.begin(), clips.end());
    args.push_back(out);
    if (!sound) args.push_back("--no-audio");
    // A file left by the previous run would otherwise pass the checks below for a run that wrote
    // nothing.
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames, "a join with sound failed");
    // The output itself is probed, so a run that silently dropped the sound cannot count as a
    // cheap one. ffprobe prints nothing for a file with no audio stream, which is what a
    // --no-audio join must give.
    const std::string codec = capture(
        "ffprobe -v error -select_streams a -show_entries stream=codec_name -of csv=p=0 " + out);
    require(codec == (sound ? "mp3" : ""), "the join holds the sound '" + codec + "'");
    return outcome;
  };
  std::vector<double> times, peaks, withTimes, withoutTimes, withPeaks, withoutPeaks;
  for (int round = 0; round < rounds; ++round) {
    Outcome with;
    Outcome without;
    // Even rounds start with the sound and odd ones without, so what the first run of a pair pays
    // or warms up does not always fall on the same side.
    if (round % 2 == 0) {
      with = joinOnce(true);
      without = joinOnce(false);
    } else {
      without = joinOnce(false);
      with = joinOnce(true);
    }
    // The ratio is taken within a round, between neighbouring runs: 2.2 s over 2.0 s gives 1.10,
    // just within the goal. The separate times and peaks kept below serve only the detail text.
    times.push_back(with.seconds / without.seconds);
    peaks.push_back(peakOf(with) / peakOf(without));
    withTimes.push_back(with.seconds);
    withoutTimes.push_back(without.seconds);
    withPeaks.push_back(with.peakKib / 1024);
    withoutPeaks.push_back(without.peakKib / 1024);
  }
  report(
      timeRow, times, Goal::atMost(1.10),
      format("%.2f s against %.2f s, %ld frames", median(withTimes), median(withoutTimes), frames));
  report(peakRow, peaks, Goal::atMost(1.05),
         format("peak %.0f MiB against %.0f MiB", median(withPeaks), median(withoutPeaks)));
}

// What the window's sound adds to the start of a windowed run: the seconds from the launch to
// the first frame shown (the first input announced just before it), with no sound server and
// with one, against --no-audio, which reads no sound at all. Many runs, as the start varies.
void startWithSound(const std::string& input, int rounds) {
  const std::string measure =
      "Start-up of a window with sound and no sound server, s more than with --no-audio";
  if (!wanted(measure)) return;
  std::fprintf(stderr, "Start-up of a window with sound ...\n");
  const std::string server = soundServer;
  const std::string out = path("startup-sound.avi");
  // Runs one windowed join with `to` as the sound server and returns the seconds to the
  // announcement of the first input, the one marker asked for.
  auto once = [&](const std::string& to, bool noAudio) {
    soundServer = to;
    std::vector<std::string> args = {programPath(), input, input, out};
    if (noAudio) args.push_back("--no-audio");
    std::filesystem::remove(out);
    const Outcome outcome = run(args, true, "/dev/null", {"Processing the 1st input stream"});
    require(outcome.status == 0, "a windowed one-frame join failed");
    return outcome.marks[0];
  };
  // Nothing here creates a socket at this path, so a connection to it finds no server.
  const std::string none = "unix:" + path("no-server.sock");
  std::vector<double> costs, withServer, silent, muted;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b, c;
    // The three kinds are interleaved rather than run in blocks, so a slow spell of the machine
    // touches them all.
    for (int i = 0; i < kStartUpRuns; ++i) {
      a.push_back(once(none, false));
      b.push_back(once(server, false));
      c.push_back(once(server, true));
    }
    // A difference in seconds, not a ratio: medians of 0.45 s and 0.38 s give 0.07, within the
    // goal of 0.1. The runs with a server are reported in the detail but not held to the goal.
    costs.push_back(median(a) - median(c));
    silent.push_back(median(a));
    withServer.push_back(median(b));
    muted.push_back(median(c));
  }
  soundServer = server;
  report(measure, costs, Goal::atMost(0.1),
         format("%.3f s to the first frame without a server, %.3f s with one, %.3f s with "
                "--no-audio, the median of %d runs each",
                median(silent), median(withServer), median(muted), kStartUpRuns));
}

// A sound server that takes the connection and never answers: the window opens as with none,
// and the run ends within the server's time to answer of one with none, which the run waits
// out to say what happened.
void silentServer(const std::string& input, int rounds) {
  const std::string firstRow =
      "Start-up of a window with sound and a sound server that never answers, s more than with "
      "none";
  const std::string wholeRow =
      "The whole run of a window with sound and a sound server that never answers, s more than "
      "with none";
  if (!anyWanted({firstRow, wholeRow})) return;
  std::fprintf(stderr, "A sound server that never answers ...\n");
  const std::string socketPath = path("silent-server.sock");
  // bind fails on a path that already exists, even when no process listens there any more.
  std::filesystem::remove(socketPath);
  // Close-on-exec keeps the listening socket out of the programs launched below.
  const int listener = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // string::copy writes no terminator; the zeroed address supplies it, as the last byte is never
  // written.
  socketPath.copy(address.sun_path, sizeof address.sun_path - 1);
  // No accept follows. The kernel completes connections by itself while the backlog has room, so a
  // client gets connected and then waits for an answer that does not come.
  require(bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
              listen(listener, 64) == 0,
          "no socket for a silent sound server");
  const std::string server = soundServer;
  const std::string out = path("silent-server.avi");
  auto once = [&](const std::string& to) {
    soundServer = to;
    std::vector<std::string> args = {programPath(), input, input, out};
    std::filesystem::remove(out);
    const Outcome outcome = run(args, true, "/dev/null", {"Processing the 1st input stream"});
    require(outcome.status == 0, "a windowed one-frame join failed");
    return outcome;
  };
  const std::string none = "unix:" + path("no-server.sock");
  std::vector<double> firstCosts, wholeCosts, silentFirst, noneFirst, silentWhole, noneWhole;
  for (int round = 0; round < rounds; ++round) {
    std::vector<double> a, b, c, d;
    for (int i = 0; i < kStartUpRuns; ++i) {
      // Each run gives two figures, the first mark and the whole time, so both rows come from the
      // same pairs of runs.
      const Outcome silent = once("unix:" + socketPath);
      const Outcome without = once(none);
      a.push_back(silent.marks[0]);
      b.push_back(without.marks[0]);
      c.push_back(silent.seconds);
      d.push_back(without.seconds);
    }
    firstCosts.push_back(median(a) - median(b));
    wholeCosts.push_back(median(c) - median(d));
    silentFirst.push_back(median(a));
    noneFirst.push_back(median(b));
    silentWhole.push_back(median(c));
    noneWhole.push_back(median(d));
  }
  soundServer = server;
  // The listener has to stay open until the last run is over; once it is closed, connections are
  // refused and the case becomes that of no server.
  close(listener);
  report(firstRow, firstCosts, Goal::atMost(0.1),
         format("%.3f s to the first frame against %.3f s, the median of %d runs each",
                median(silentFirst), median(noneFirst), kStartUpRuns));
  // The wider goal leaves room for the wait at the end of the run: 4.1 s against 1.5 s costs 2.6
  // and passes.
  report(wholeRow, wholeCosts, Goal::atMost(3.0),
         format("%.3f s against %.3f s, the median of %d runs each", median(silentWhole),
                median(noneWhole), kStartUpRuns));
}

}  // namespace

// 480 is the frame count of the whole output: two clips of 8 s make 16 s, at 30 frames a second.
void soundCostRows(int rounds) { soundCost(soundClips(), 480, rounds); }

void windowSoundStartUp(int rounds) {
  // The sound lasts as long as the single frame, 1/60 s, so playing adds next to nothing to the
  // times. Both measures use this one file, as first and second input alike.
  const std::string input = withSound(noisyName("1280x720", 60, "1"), 1.0 / 60);
  startWithSound(input, rounds);
  silentServer(input, rounds);
}

}  // namespace bench
