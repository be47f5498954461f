/*
 * Runs the program inside the test process and keeps what it left behind. go() builds an argv,
 * captures both output streams, calls run(), cleans up and works out the exit status. The state
 * and the display stay in the struct, so a test can look at them after the run. The two text
 * functions build the banner, usage and help to compare the captured output with.
 */
#pragma once

#include <gtest/gtest.h>

#include <opencv2/core/version.hpp>
#include <string>
#include <vector>

#include "entry.h"
#include "fake_display.h"
#include "run_state.h"
#include "startup.h"
#include "stop_signal.h"

namespace cliptail::testing {

// What every run prints first.
inline std::string bannerAndUsage() {
  // The numbers come from the OpenCV headers compiled against, so the expected text follows them.
  return std::string("Welcome to Cliptail, compiled with OpenCV version ") + CV_VERSION + " (" +
         std::to_string(CV_VERSION_MAJOR) + "." + std::to_string(CV_VERSION_MINOR) + "." +
         std::to_string(CV_VERSION_REVISION) +
         ")\n"
         "Cliptail: Attach 2 videos one after the other.\n\n"
         "usage:  Cliptail <input_video1>|<image_folder1> [<input_video2>] [output_video] "
         "[--FPS <fps>]\n\n";
}

// What --help prints after the banner and the usage.
inline std::string helpOptions() {
  return "Options, after the output (or after the last input when there is none):\n"
         "  --FPS <fps>   the output frame rate, 1 to 100; else the larger of the inputs' rates\n"
         "  --no-audio    store the pictures only, without the inputs' sound\n"
         "  --keep-speed  each input lasts as long as it plays by its own timestamps: frames\n"
         "                repeated or left out to the output rate, the sound not stretched; a\n"
         "                120 fps slow-motion clip plays at 100 fps in slow motion, a screen\n"
         "                recording's still lasts its seconds\n"
         "  --overwrite   replace the output even when another program wrote it\n"
         "The output, by the end of its name:\n"
         "  .mp4 .m4v     H.264 video and AAC sound: plays in web browsers and on phones\n"
         "  .webm         VP9 video and Opus sound: plays in web browsers\n"
         "  .avi .mkv     DIV3 video and MP3 sound: plays in players built on FFmpeg, and "
         "Windows\n"
         "  .mov          DIV3 video and AAC sound\n"
         "  .asf .wmv     DIV3 video and WMA v2 sound\n";
}

// The real start-up and passes on real files, with a fake display, then the clean-up.
struct Harness {
  RunState state;
  FakeDisplay display;
  int result = 0;
  int status = 0;
  std::string out;
  std::string err;

  void go(std::vector<std::string> args) {
    args.insert(args.begin(), "cliptail");
    std::vector<char*> argv;
    // argv points into the strings of args, so args must not grow or change from here on; the
    // program name has to go in front first.
    for (std::string& a : args) argv.push_back(a.data());
    // As for main, a null pointer ends the list, and the count passed to run() leaves it out.
    argv.push_back(nullptr);
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    result = run(static_cast<int>(args.size()), argv.data(), state, display);
    cleanUp(state, display);
    // Must come before clearStopRequest(), or the signal that ended the run would be lost to the
    // status.
    status = exitStatus(result, state, stopSignal());
    clearStopRequest();
    out = ::testing::internal::GetCapturedStdout();
    err = ::testing::internal::GetCapturedStderr();
  }
};

}  // namespace cliptail::testing
