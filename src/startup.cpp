#include "startup.h"

#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/core/version.hpp>
#include <opencv2/videoio/registry.hpp>

#include "headless_passes.h"
#include "numbered_images.h"
#include "passes.h"

namespace cliptail {

int32_t settleInputRate(double property) {
  const double rate = std::nearbyint(property);
  // Written so that a NaN fails the test too; the cast only ever sees 1 to 200.
  if (!(rate >= 1 && rate <= 200)) return 25;
  return static_cast<int32_t>(rate);
}

int64_t readWholeNumber(const char* text) {
  // Far beyond any 32-bit value, and far from overflowing 64 bits.
  constexpr int64_t kSaturated = int64_t{1} << 40;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; std::isdigit(*p); ++p) {
    if (value < kSaturated) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

int32_t settleOutputRate(int32_t inputRate1, int32_t inputRate2, int argc,
                         const char* const* argv) {
  int64_t rate = std::max(inputRate1, inputRate2);
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcasecmp(argv[i], "--FPS") == 0) rate = readWholeNumber(argv[i + 1]);
  }
  if (rate < 1 || rate > 100) return 25;
  return static_cast<int32_t>(rate);
}

cv::Size outputSize(cv::Size first, cv::Size second) {
  return {std::max(first.width, second.width), std::max(first.height, second.height)};
}

const char* outputName(int argc, const char* const* argv) {
  // Position 3 is refused like position 2: "a b --FPS 30" must not write a file "--FPS".
  if (argc < 4 || argv[2][0] == '-' || argv[3][0] == '-') return nullptr;
  return argv[3];
}

bool isHelpRequest(int argc, const char* const* argv) {
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

bool isFramePattern(const char* argument) {
  struct stat info;
  return std::strchr(argument, '%') != nullptr && stat(argument, &info) != 0;
}

bool sameFile(const char* a, const char* b) {
  struct stat infoA;
  struct stat infoB;
  return stat(a, &infoA) == 0 && stat(b, &infoB) == 0 && infoA.st_dev == infoB.st_dev &&
         infoA.st_ino == infoB.st_ino;
}

namespace {

// FFmpeg directly: the catch-all order would try GStreamer and the image-sequence reader
// first, burying the program's own message under theirs.
int videoBackend() {
  static const int backend =
      cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
  return backend;
}

std::unique_ptr<cv::VideoCapture> openCapture(const char* name) {
  auto capture = std::make_unique<cv::VideoCapture>(name, videoBackend());
  if (!capture->isOpened()) return nullptr;
  return capture;
}

// The first frame of the first input: the capture's, or image 0 of the numbered series.
cv::Mat readFirstFrame1(int argc, char** argv, RunState& state) {
  cv::Mat frame;
  if (state.capture1) {
    readFrame(*state.capture1, frame);
  } else if (argc >= 2 && !isUsablePattern(argv[1])) {
    std::fprintf(stderr,
                 "Cannot read images named by '%s': a frame pattern may hold one conversion for "
                 "the frame number, such as %%d or %%03d, and %%%% for a percent sign.\n",
                 argv[1]);
  } else if (argc >= 2) {
    FrameName name;
    loadNumberedImage(argv[1], 0, name, frame);
  }
  return frame;
}

void openOutput(int argc, char** argv, RunState& state) {
  const char* name = outputName(argc, argv);
  if (name == nullptr) return;
  std::printf("Storing the video into '%s'\n", name);
  state.outputLost = true;
  if (sameFile(name, argv[1]) || sameFile(name, argv[2]) ||
      (state.imageMode && seriesHoldsFile(argv[1], name))) {
    std::fprintf(stderr,
                 "Will not write the output over the input '%s'; the frames are shown but not "
                 "stored.\n",
                 name);
    return;
  }
  auto writer = std::make_unique<cv::VideoWriter>(
      name, videoBackend(), cv::VideoWriter::fourcc('D', 'I', 'V', '3'),
      static_cast<double>(state.outputRate), cv::Size(state.outputWidth, state.outputHeight), true);
  if (!writer->isOpened()) {
    std::fprintf(stderr,
                 "Could not open the output video '%s'; the frames are shown but not stored.\n",
                 name);
    return;
  }
  state.writer = std::move(writer);
  state.outputLost = false;
}

}  // namespace

int run(int argc, char** argv, RunState& state, Display& display) {
  std::printf("Welcome to Cliptail, compiled with OpenCV version %s (%d.%d.%d)\n", CV_VERSION,
              CV_VERSION_MAJOR, CV_VERSION_MINOR, CV_VERSION_REVISION);
  std::fputs("Cliptail: Attach 2 videos one after the other.\n\n", stdout);
  std::fputs(
      "usage:  Cliptail <input_video1>|<image_folder1> [<input_video2>] [output_video] "
      "[--FPS <fps>]\n\n",
      stdout);
  if (isHelpRequest(argc, argv)) return 0;

  if (argc >= 2 && !isFramePattern(argv[1])) state.capture1 = openCapture(argv[1]);
  if (argc >= 3) state.capture2 = openCapture(argv[2]);
  if (!state.capture1) {
    std::fputs("Could not open video file 1.\n", stdout);
    std::fputs(
        "Will try to read all images in a folder using the given printf formatted path "
        "instead.\n",
        stdout);
    state.imageMode = true;
  }
  if (!state.capture2) std::fputs("Could not open video file 2.\n", stderr);

  state.inputRate1 = settleInputRate(state.capture1 ? state.capture1->get(cv::CAP_PROP_FPS) : 0);
  state.inputRate2 = settleInputRate(state.capture2 ? state.capture2->get(cv::CAP_PROP_FPS) : 0);
  state.outputRate = settleOutputRate(state.inputRate1, state.inputRate2, argc, argv);

  const cv::Mat firstFrame1 = readFirstFrame1(argc, argv, state);
  if (firstFrame1.empty()) {
    std::fputs("Could not access video file 1.\n", stderr);
    return -1;
  }
  state.width1 = firstFrame1.cols;
  state.height1 = firstFrame1.rows;
  std::printf("Got a video source 1 with a resolution of %dx%d at %d fps.\n", state.width1,
              state.height1, state.inputRate1);

  cv::Mat firstFrame2;
  if (state.capture2) {
    if (!readFrame(*state.capture2, firstFrame2)) {
      std::fputs("Could not acess video file 2.\n", stderr);
      return -1;
    }
    state.width2 = firstFrame2.cols;
    state.height2 = firstFrame2.rows;
    std::printf("Got a video source 2 with a resolution of %dx%d at %d fps.\n", state.width2,
                state.height2, state.inputRate2);
  }

  const cv::Size output = outputSize({state.width1, state.height1}, {state.width2, state.height2});
  state.outputWidth = output.width;
  state.outputHeight = output.height;
  std::printf("Combining the videos into a resolution of %dx%d at %d fps.\n", state.outputWidth,
              state.outputHeight, state.outputRate);

  openOutput(argc, argv, state);
  FrameName nameBuffer;
  const std::vector<Input> inputs =
      runInputs(state, firstFrame1, firstFrame2, argv[1], argc >= 3 ? argv[2] : "", nameBuffer);
  if (display.reachable()) return playPasses(state, display, inputs);
  if (!state.writer) {
    std::fputs("No display found and no output video to store into; nothing to do.\n", stderr);
    return -1;
  }
  std::fputs("No display found; storing the videos without showing them.\n", stderr);
  return storePasses(state, inputs, outputName(argc, argv), isatty(STDERR_FILENO) == 1);
}

}  // namespace cliptail
