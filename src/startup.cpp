#include "startup.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" {
#include <libavformat/avformat.h>
}

#include "command_line.h"
#include "cores.h"
#include "demuxer.h"
#include "display_probe.h"
#include "headless_passes.h"
#include "input_names.h"
#include "input_sound.h"
#include "inputs.h"
#include "library_threads.h"
#include "numbered_images.h"
#include "output_refusal.h"
#include "output_video.h"
#include "process_limits.h"
#include "progress.h"
#include "run_sizing.h"
#include "stop_signal.h"
#include "tone_map.h"
#include "video_decoder.h"
#include "video_encoder.h"
#include "video_streams.h"
#include "window_passes.h"
#include "window_sound.h"

namespace cliptail {

cv::Size outputSize(cv::Size first, cv::Size second) {
  return {std::max(first.width, second.width), std::max(first.height, second.height)};
}

namespace {

// The first frame of the first input: the capture's, or image 0 of the numbered series (into
// `image`, as it is until the output's colours are settled).
void readFirstFrame1(int argc, char** argv, RunState& state, Planes& frame, cv::Mat& image) {
  if (state.decoder1) {
    if (guardedRead([&] { return readTurnedFrame(*state.decoder1, state.orientation1, frame); }) !=
        ReadResult::kFrame) {
      frame = Planes();
    }
  } else if (argc >= 2 && !isUsablePattern(argv[1])) {
    std::fprintf(stderr,
                 "Cannot read images named by '%s': a frame pattern may hold one conversion for "
                 "the frame number, such as %%d or %%03d, and %%%% for a percent sign.\n",
                 argv[1]);
  } else if (argc >= 2) {
    FrameName name;
    const ReadResult read = guardedRead([&] { return loadNumberedImage(argv[1], 0, name, image); });
    if (name[0] != '\0') std::fputs(loadingLine(name).c_str(), stdout);
    if (read != ReadResult::kFrame) image.release();
  }
}

// Each input's colours are those of its first picture; a numbered series' images have none.
std::vector<Colours> inputColours(const RunState& state) {
  std::vector<Colours> colours;
  if (state.decoder1) {
    colours.push_back(state.decoder1->colours());
  } else {
    colours.push_back(described({}, {state.width1, state.height1}));
  }
  if (state.decoder2) colours.push_back(state.decoder2->colours());
  return colours;
}

// The sound of each input to store or play, in playing order; none for a numbered series.
// What the user should know of them is said when `say`.
std::vector<std::unique_ptr<InputSound>> openSounds(int argc, char** argv, const RunState& state,
                                                    bool say = true) {
  std::vector<std::unique_ptr<InputSound>> sounds;
  if (!soundWanted(argc, argv)) return sounds;
  std::vector<std::string> lines;
  for (int number : {1, 2}) {
    Demuxer* demuxer = (number == 1 ? state.demuxer1 : state.demuxer2).get();
    if (demuxer == nullptr) continue;
    sounds.push_back(
        InputSound::open(number, argv[number], *demuxer, state.outputRate, lines, state.keepSpeed));
  }
  if (say) {
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return sounds;
}

// The window's own reading of the sound, which must be there before its frame is shown,
// while the output's is encoded after. Its lines were said with the output's, if one opened.
std::unique_ptr<WindowSound> openWindowSound(int argc, char** argv, const RunState& state) {
  std::vector<std::unique_ptr<InputSound>> sounds = openSounds(argc, argv, state, !state.writer);
  if (sounds.empty()) return nullptr;
  return WindowSound::open(std::move(sounds), state.outputRate);
}

// False when the run is to end here, said so in a line that says all: the limits refused the
// output of a run without a window, or the output is another program's file.
bool openOutput(int argc, char** argv, RunState& state, bool windowed, const RunSize& size) {
  const char* name = outputName(argc, argv);
  if (name == nullptr) return true;
  std::printf("Storing the video into '%s'\n", name);
  state.outputLost = true;
  const char* tail = notStoredTail(windowed);
  const std::string refused = outputRefusal(name, argc, argv, state.imageMode);
  if (!refused.empty()) {
    std::fputs((refused + tail).c_str(), stderr);
    return true;
  }
  // Said before the inputs' sound is opened, whose lines would come first; the file is looked
  // at again once it is locked.
  if (!overwriteWanted(argc, argv) && !replaceableAt(name)) {
    sayOutputNotHad(name, OutputVideo::kNotOurs, tail);
    return false;
  }
  if (!size.refusal.empty()) {
    sayOutputOverBudget(name, size.refusal, windowed);
    return windowed;
  }
  std::vector<std::unique_ptr<InputSound>> sounds = openSounds(argc, argv, state);
  std::string why;
  state.writer = OutputVideo::open(
      name, state.outputRate, cv::Size(state.outputWidth, state.outputHeight), &why, size.writers,
      std::move(sounds), overwriteWanted(argc, argv), inputColours(state));
  if (!state.writer) {
    sayOutputNotHad(name, why, tail);
    // A slip of the positions may have put an original there: the run is not played either.
    return why != OutputVideo::kNotOurs;
  }
  state.outputLost = false;
  return true;
}

// Once the run's own threads run, the output is created or emptied, and a stop signal then
// has a file to keep. False, said so, when the output cannot be had after all.
bool startOutput(int argc, char** argv, RunState& state, bool windowed) {
  if (!state.writer) {
    // A window without an output still ends by a signal as by Escape.
    armStopHandlers();
    return true;
  }
  std::string why;
  if (state.writer->start(why)) {
    armStopHandlers();
    return true;
  }
  state.outputLost = true;
  sayOutputNotHad(outputName(argc, argv), why, notStoredTail(windowed));
  return false;
}

// An input's rate as the speed lines and --keep-speed take it: none where only the time base
// gives one above 200 (Matroska's 1000), which is no rate of its frames.
double ownRate(const Demuxer* demuxer) {
  if (demuxer == nullptr) return 0;
  const double rate = demuxer->rate();
  return demuxer->rateAveraged() || rate <= 200 ? rate : 0;
}

// Before the first frame is shown, so that a clip played faster does not come as a surprise.
void sayWhichInputsChangeSpeed(char** argv, const RunState& state) {
  if (state.keepSpeed) return;
  for (int number : {1, 2}) {
    const Demuxer* demuxer = (number == 1 ? state.demuxer1 : state.demuxer2).get();
    if (number == 2 && demuxer == nullptr) continue;  // a missing second input plays nothing
    const double property = ownRate(demuxer);
    const std::string line = speedChangeLine(number, argv[number], property, state.outputRate);
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
}

// A display the toolkit may find: the window's threads are then kept for it.
bool displayNamed() {
  for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && value[0] != '\0') return true;
  }
  return false;
}

// The output's video codec; none without an output.
VideoCodec storedCodec(int argc, char** argv) {
  const char* name = outputName(argc, argv);
  return name == nullptr ? VideoCodec{} : videoCodecFor(name);
}

// The most threads a run may want: its own, a window's, a writer and OpenCV's pool for each
// core.
int threadsWanted() { return runThreads(true, true) + kWindowThreads + 2 * usableCores(); }

// Each input's decoder is given its threads as it opens, from the sizes the inputs' headers
// state, 1920x1080 where they state none: as many as the writers, and no more than six, past
// which a 1920x1080 join measured no faster and each thread took 7 MiB more
// (docs/performance.md).
constexpr int kMostDecoderThreads = 6;

int decoderThreads(const Demuxer* demuxers[3], int inputs, const VideoCodec& codec) {
  cv::Size largest;
  for (int number : {1, 2}) {
    if (demuxers[number] == nullptr) continue;
    const VideoStream& played = demuxers[number]->videoStreams().front();
    largest = outputSize(largest, turnedSize(played.size, played.orientation));
    // An HDR input's tone mapping runs on as many threads as its decoder (tone_map.h).
    if (isHdr(demuxers[number]->played()->codecpar->color_trc)) ++inputs;
  }
  if (largest.empty()) largest = cv::Size(1920, 1080);
  return decoderThreadsFor(writerCount(usableCores(), largest),
                           std::min(usableCores(), kMostDecoderThreads), inputs, largest,
                           displayNamed(), codec, currentBudget(threadsWanted()));
}

// The inputs as videos, each with its streams named when it holds several; a first input
// that does not open as one is then a numbered series.
void openInputs(int argc, char** argv, RunState& state) {
  const bool sound = soundWanted(argc, argv);
  if (argc >= 2 && !isFramePattern(argv[1]) && readerMayOpen(argv[1])) {
    state.demuxer1 = Demuxer::open(argv[1], sound);
  }
  if (argc >= 3 && readerMayOpen(argv[2])) state.demuxer2 = Demuxer::open(argv[2], sound);
  const Demuxer* demuxers[3] = {nullptr, state.demuxer1.get(), state.demuxer2.get()};
  const int threads = decoderThreads(demuxers, (demuxers[1] ? 1 : 0) + (demuxers[2] ? 1 : 0),
                                     storedCodec(argc, argv));
  // A stream whose codec cannot be decoded here is no video the reader opens.
  if (state.demuxer1) state.decoder1 = VideoDecoder::open(*state.demuxer1, threads);
  if (state.demuxer2) state.decoder2 = VideoDecoder::open(*state.demuxer2, threads);
  if (!state.decoder1) state.demuxer1.reset();
  if (!state.decoder2) state.demuxer2.reset();
  if (state.demuxer1) state.orientation1 = state.demuxer1->videoStreams().front().orientation;
  if (state.demuxer2) state.orientation2 = state.demuxer2->videoStreams().front().orientation;
  // Held while they are read, and followed: see input_files.h.
  if (state.decoder1) state.file1 = InputFile::hold(localPath(argv[1]));
  if (state.decoder2) state.file2 = InputFile::hold(localPath(argv[2]));
  for (int number : {1, 2}) {
    const Demuxer* demuxer = (number == 1 ? state.demuxer1 : state.demuxer2).get();
    if (demuxer == nullptr) continue;
    const std::string line = streamsLine(number, argv[number], demuxer->videoStreams());
    if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
  }
  if (!state.decoder1) {
    std::fputs("Could not open video file 1.\n", stdout);
    std::fputs(
        "Will try to read all images in a folder using the given printf formatted path "
        "instead.\n",
        stdout);
    state.imageMode = true;
  }
  if (!state.decoder2) {
    std::fputs("Could not open video file 2.\n", stderr);
    sayWhySecondInputDidNotOpen(argc, argv);
    // A second input that was named but does not open is a failure; an option there is not.
    if (argc >= 3 && argv[2][0] != '-') state.failed = true;
  }
  adviseOnDashedSecondInput(argc, argv, static_cast<bool>(state.decoder2));
}

void settleRates(int argc, char** argv, RunState& state) {
  state.inputRate1 = settleInputRate(state.demuxer1 ? state.demuxer1->rate() : 0);
  state.inputRate2 = settleInputRate(state.demuxer2 ? state.demuxer2->rate() : 0);
  state.keepSpeed = keepSpeedWanted(argc, argv);
  // At their own speed no input hangs on the output rate: a faster one is stored at the most.
  state.outputRate =
      state.keepSpeed ? settleOutputRate(keptSpeedRate(ownRate(state.demuxer1.get())),
                                         keptSpeedRate(ownRate(state.demuxer2.get())), argc, argv)
                      : settleOutputRate(state.inputRate1, state.inputRate2, argc, argv);
}

// Before the first frame is shown, so that an HDR input's look does not come as a surprise.
void sayWhetherHdr(int argc, char** argv, int number, const VideoDecoder& decoder) {
  const ToneMap& toneMap = decoder.toneMap();
  const std::string line = hdrLine(number, argv[number], toneMap.met(), toneMap.failure(),
                                   outputName(argc, argv) != nullptr);
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

// The first frame of each input, each announced; false, said so, when one cannot be had. An
// image is read into `image`.
bool readFirstFrames(int argc, char** argv, RunState& state, Planes& first1, Planes& first2,
                     cv::Mat& image) {
  readFirstFrame1(argc, argv, state, first1, image);
  if (first1.empty() && image.empty()) {
    std::fputs("Could not access video file 1.\n", stderr);
    sayWhyNoFirstFrame(argc, argv, static_cast<bool>(state.decoder1));
    return false;
  }
  const cv::Size size1 = state.decoder1 ? first1.size() : image.size();
  state.width1 = size1.width;
  state.height1 = size1.height;
  std::printf("Got a video source 1 with a resolution of %dx%d at %d fps.\n", state.width1,
              state.height1, state.inputRate1);
  if (state.decoder1) sayWhetherHdr(argc, argv, 1, *state.decoder1);
  if (!state.decoder2) return true;
  if (guardedRead([&] { return readTurnedFrame(*state.decoder2, state.orientation2, first2); }) !=
      ReadResult::kFrame) {
    std::fputs("Could not acess video file 2.\n", stderr);
    return false;
  }
  state.width2 = first2.size().width;
  state.height2 = first2.size().height;
  std::printf("Got a video source 2 with a resolution of %dx%d at %d fps.\n", state.width2,
              state.height2, state.inputRate2);
  sayWhetherHdr(argc, argv, 2, *state.decoder2);
  return true;
}

void settleOutputSize(char** argv, RunState& state) {
  const cv::Size output = outputSize({state.width1, state.height1}, {state.width2, state.height2});
  state.outputWidth = output.width;
  state.outputHeight = output.height;
  std::printf("Combining the videos into a resolution of %dx%d at %d fps.\n", state.outputWidth,
              state.outputHeight, state.outputRate);
  sayWhichInputsChangeSpeed(argv, state);
}

// Whether to play in a window, and the output opened within what the process may use; false
// when there is nothing to do, said so. `noWindow` says why there is no window, if not none.
bool settleWindowAndOutput(int argc, char** argv, RunState& state, Display& display, bool& windowed,
                           std::string& noWindow) {
  windowed = display.reachable(noWindow);
  const cv::Size output(state.outputWidth, state.outputHeight);
  // The decoders run by now, and are counted in what is left for the rest. An encoder of its
  // own threads asks for those, not for as many DIV3 groups as the memory would take.
  const VideoCodec codec = storedCodec(argc, argv);
  const RunSize size =
      sizeRun(encoderThreads(codec, usableCores(), output), usableCores(), output, windowed,
              outputName(argc, argv) != nullptr, codec, currentBudget(threadsWanted()));
  if (windowed && !size.window) {
    noWindow = size.noWindow;
    windowed = false;
  }
  boundPoolThreads(size.poolThreads);
  if (!openOutput(argc, argv, state, windowed, size)) return false;
  if (!windowed && !state.writer) {
    std::fputs(
        noWindow.empty()
            ? "No display found and no output video to store into; nothing to do.\n"
            : (noWindow + ", and there is no output video to store into; nothing to do.\n").c_str(),
        stderr);
    return false;
  }
  return true;
}

// The output's colours, those of its file or, without one, those it would have, and the first
// frames in them; false, said so, when memory ran out.
bool settleColours(RunState& state, Planes& first1, Planes& first2, const cv::Mat& image) {
  const cv::Size output(state.outputWidth, state.outputHeight);
  state.colours = state.writer ? state.writer->colours()
                               : outputColours(inputColours(state), encodedSize(output), true);
  for (int number : {1, 2}) {
    VideoDecoder* decoder = (number == 1 ? state.decoder1 : state.decoder2).get();
    Planes& first = number == 1 ? first1 : first2;
    const ReadResult converted = guardedRead([&] {
      if (decoder != nullptr) {
        convertFirstFrame(*decoder, state.colours, first);
      } else if (number == 1) {
        bgrToPlanes(image, state.colours, first);
      }
      return true;
    });
    if (converted != ReadResult::kFrame) {
      std::fprintf(stderr, "Ran out of memory at frame 1 of input %d; the run ends there.\n",
                   number);
      return false;
    }
  }
  return true;
}

}  // namespace

int run(int argc, char** argv, RunState& state, Display& display,
        const std::function<bool()>& outputSettled) {
  printBannerAndUsage();
  if (isHelpRequest(argc, argv)) {
    printOptions();
    return 0;
  }
  if (isVersionRequest(argc, argv)) {
    printVersion();
    return 0;
  }
  if (!argumentsAccepted(argc, argv)) return -1;
  // Reading the first frames converts them on OpenCV's pool, which would start its threads
  // before they are counted: they run on the caller's until the run is sized.
  boundPoolThreads(1);
  openInputs(argc, argv, state);
  settleRates(argc, argv, state);
  Planes firstFrame1;
  Planes firstFrame2;
  cv::Mat firstImage;
  if (!readFirstFrames(argc, argv, state, firstFrame1, firstFrame2, firstImage)) return -1;
  settleOutputSize(argv, state);
  bool windowed = false;
  std::string noWindow;
  if (!settleWindowAndOutput(argc, argv, state, display, windowed, noWindow)) return -1;
  if (!settleColours(state, firstFrame1, firstFrame2, firstImage)) return -1;
  firstImage.release();
  if (outputSettled && !outputSettled()) {
    std::fputs("Could not start a thread to watch for stop signals.\n", stderr);
    return -1;
  }
  const std::vector<Input> inputs =
      runInputs(state, firstFrame1, firstFrame2, argv[1], argc >= 3 ? argv[2] : "", windowed);
  const auto threadsRunning = [&] { return startOutput(argc, argv, state, windowed); };
  // Once the sound's readers have joined, what was kept for them since the start is let go.
  const auto soundsOpened = [&state] {
    if (state.demuxer1) state.demuxer1->settle();
    if (state.demuxer2) state.demuxer2->settle();
  };
  if (windowed) {
    const std::unique_ptr<WindowSound> sound = openWindowSound(argc, argv, state);
    soundsOpened();
    return playPasses(state, display, inputs, threadsRunning, sound.get());
  }
  soundsOpened();
  std::fputs(noWindow.empty() ? "No display found; storing the videos without showing them.\n"
                              : (noWindow + "; storing the videos without showing them.\n").c_str(),
             stderr);
  return storePasses(state, inputs, isatty(STDERR_FILENO) == 1,
                     !terminalMovesCursor(std::getenv("TERM")), threadsRunning);
}

}  // namespace cliptail
