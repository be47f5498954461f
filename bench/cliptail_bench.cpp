// Cliptail as a user meets it, measured from outside the process and side by side with what
// a user would run instead. Started by bench/run.sh, under X. Every figure is a ratio taken
// within one round of alternating runs, and the table gives the median over the rounds, so
// that a machine slowing down or speeding up part-way moves both sides alike. Each family of
// measures has a room of its own; this file makes the inputs, runs the families in turn and
// prints the table.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "encoders.h"
#include "finish.h"
#include "footage.h"
#include "joins.h"
#include "measure.h"
#include "peak_memory.h"
#include "servers.h"
#include "sound.h"
#include "start_up.h"
#include "stops.h"
#include "under_limits.h"
#include "window_pace.h"

using namespace bench;

int main(int argc, char** argv) {
  selfPath = argv[0];
  if (argc > 1 && std::string(argv[1]) == "--read-alone") return readAloneMain(argc, argv);
  if (argc > 1 && std::string(argv[1]) == "--psnr") return psnrMain(argc, argv);
  // Absolute: the sound server started here does not take its socket's name from this folder.
  workDir = std::filesystem::absolute(argc > 1 ? argv[1] : "bench-work");
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 5;
  only = argc > 3 ? argv[3] : "";
  std::filesystem::create_directories(workDir);
  require(std::getenv("DISPLAY") != nullptr, "needs an X display: run it through bench/run.sh");

  makeInputs();
  lightPaceRows(rounds);
  noisyPaceRows(rounds, false);
  hdrPaceRows(rounds);
  {
    // Then the same with sound on them: it is read and encoded beside the frames, off the
    // window's thread, and played by the window to a sound server of the bench's own.
    cliptail::testing::SoundServer server(workDir);
    require(server.running(), "could not start a PulseAudio server");
    soundServer = server.address();
    noisyPaceRows(rounds, true);
    windowSoundStartUp(rounds);
    soundServer.clear();
  }
  drainRows(rounds);
  joinRows(rounds);
  lightJoinRows(rounds);
  keepSpeedRows(rounds);
  memoryRows(rounds);
  soundCostRows(rounds);
  encoderRows(rounds);
  previousRows(rounds);
  readerRows(rounds);
  stopRows(rounds);
  finishRows(rounds);
  limitRows(rounds);
  startUpRows(rounds);

  std::printf("\n| Measure | Figure | Goal | Met | Detail |\n|---|---|---|---|---|\n");
  bool allMet = true;
  for (const Row& row : rows) {
    std::printf("| %s | %.3f | %s | %s | %s |\n", row.measure.c_str(), row.figure, row.goal.c_str(),
                row.met.c_str(), row.detail.c_str());
    allMet = allMet && row.met != "**no**";
  }
  std::printf("\nMedians over %d rounds.\n", rounds);
  return allMet ? 0 : 2;
}
