// The start-up: the steps that open the inputs, settle the plan and open the output.
#include "startup.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <system_error>
#include <thread>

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
#include "progress.h"
#include "run_plan.h"
#include "run_sizing.h"
#include "stop_signal.h"
#include "tone_map.h"
#include "video_decoder.h"
#include "video_encoder.h"
#include "video_streams.h"
#include "window_passes.h"
#include "window_sound.h"

namespace cliptail {

namespace {

// Runs `work` on a thread of its own until the thread returned is joined; where no thread can
// be had (a limit on them), on the caller's, at once.
std::thread beside(const std::function<void()>& work) {
  try {
    return std::thread(work);
  } catch (const std::system_error&) {
    work();
    return std::thread();
  }
}

// The first frame of the first input: the capture's, or image 0 of the numbered series (into
// `image`, as it is until the output's colours are settled).
void readFirstFrame1(int argc, char** argv, RunState& state, const Orientation& orientation,
                     Planes& frame, cv::Mat& image) {
  if (state.decoder1) {
    if (guardedRead([&] { return readTurnedFrame(*state.decoder1, orientation, frame); }) !=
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
std::vector<Colours> inputColours(const RunState& state, cv::Size size1) {
  std::vector<Colours> colours;
  if (state.decoder1) {
    colours.push_back(state.decoder1->colours());
  } else {
    colours.push_back(described({}, size1));
  }
  if (state.decoder2) colours.push_back(state.decoder2->colours());
  return colours;
}

// The sound of each input to store or play, in playing order; none for a numbered series.
// What the user should know of them is said when `say`.
std::vector<std::unique_ptr<InputSound>> openSounds(int argc, char** argv, const RunState& state,
                                                    const RunPlan& plan, bool say = true) {
  std::vector<std::unique_ptr<InputSound>> sounds;
  if (!soundWanted(argc, argv)) return sounds;
  std::vector<std::string> lines;
  for (int number : {1, 2}) {
    Demuxer* demuxer = (number == 1 ? state.demuxer1 : state.demuxer2).get();
    if (demuxer == nullptr) continue;
    sounds.push_back(
        InputSound::open(number, argv[number], *demuxer, plan.outputRate, lines, plan.keepSpeed));
  }
  if (say) {
    for (const std::string& line : lines) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return sounds;
}

// The window's own reading of the sound, which must be there before its frame is shown,
// while the output's is encoded after. Its lines were said with the output's, if one opened.
std::unique_ptr<WindowSound> openWindowSound(int argc, char** argv, const RunState& state,
                                             const RunPlan& plan) {
  std::vector<std::unique_ptr<InputSound>> sounds =
      openSounds(argc, argv, state, plan, !state.writer);
  if (sounds.empty()) return nullptr;
  return WindowSound::open(std::move(sounds), plan.outputRate);
}

// False when the run is to end here, said so in a line that says all: the limits refused the
// output of a run without a window, or the output is another program's file.
bool openOutput(int argc, char** argv, RunState& state, const RunPlan& plan) {
  const char* name = outputName(argc, argv);
  if (name == nullptr) return true;
  std::printf("Storing the video into '%s'\n", name);
  state.outputLost = true;
  const char* tail = notStoredTail(plan.windowed);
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
  if (!plan.sizing.refusal.empty()) {
    sayOutputOverBudget(name, plan.sizing.refusal, plan.windowed);
    return plan.windowed;
  }
  std::vector<std::unique_ptr<InputSound>> sounds = openSounds(argc, argv, state, plan);
  std::string why;
  state.writer =
      OutputVideo::open(name, plan.outputRate, plan.outputSize, plan.storedColours, &why,
                        plan.sizing.writers, std::move(sounds), overwriteWanted(argc, argv));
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

// What the plan takes of an input from its demuxer, none for a numbered series or a second
// input that did not open.
InputFacts inputFacts(const Demuxer* demuxer) {
  InputFacts facts;
  facts.rate = settleInputRate(demuxer != nullptr ? demuxer->rate() : 0);
  facts.ownRate = ownRate(demuxer);
  if (demuxer != nullptr) facts.orientation = demuxer->videoStreams().front().orientation;
  return facts;
}

// The output's size and rate, and which inputs play faster or slower at it: before the first
// frame is shown, so that a clip played faster does not come as a surprise.
void sayCombining(char** argv, const RunState& state, const RunFacts& facts, const RunPlan& plan) {
  std::printf("Combining the videos into a resolution of %dx%d at %d fps.\n", plan.outputSize.width,
              plan.outputSize.height, plan.outputRate);
  if (plan.keepSpeed) return;
  for (int number : {1, 2}) {
    // A missing second input plays nothing.
    if (number == 2 && !state.demuxer2) continue;
    const double own = (number == 1 ? facts.input1 : facts.input2).ownRate;
    const std::string line = speedChangeLine(number, argv[number], own, plan.outputRate);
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
  // Each input probed beside the other, a network input's round trips too: 20 ms of a
  // 1920x1080 join's start, 60 at 3840x2160.
  std::unique_ptr<Demuxer> demuxer2;
  std::thread probing2;
  if (argc >= 3 && readerMayOpen(argv[2])) {
    probing2 = beside([&] { demuxer2 = Demuxer::open(argv[2], sound); });
  }
  if (argc >= 2 && !isFramePattern(argv[1]) && readerMayOpen(argv[1])) {
    state.demuxer1 = Demuxer::open(argv[1], sound);
  }
  if (probing2.joinable()) probing2.join();
  state.demuxer2 = std::move(demuxer2);
  const Demuxer* demuxers[3] = {nullptr, state.demuxer1.get(), state.demuxer2.get()};
  const int threads = decoderThreads(demuxers, (demuxers[1] ? 1 : 0) + (demuxers[2] ? 1 : 0),
                                     storedCodec(argc, argv));
  // A stream whose codec cannot be decoded here is no video the reader opens.
  if (state.demuxer1) state.decoder1 = VideoDecoder::open(*state.demuxer1, threads);
  if (state.demuxer2) state.decoder2 = VideoDecoder::open(*state.demuxer2, threads);
  if (!state.decoder1) state.demuxer1.reset();
  if (!state.decoder2) state.demuxer2.reset();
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

// Before the first frame is shown, so that an HDR input's look does not come as a surprise.
void sayWhetherHdr(int argc, char** argv, int number, const VideoDecoder& decoder) {
  const ToneMap& toneMap = decoder.toneMap();
  const std::string line = hdrLine(number, argv[number], toneMap.met(), toneMap.failure(),
                                   outputName(argc, argv) != nullptr);
  if (!line.empty()) std::fprintf(stderr, "%s\n", line.c_str());
}

// The first frame of each input, each announced, its size learned; false, said so, when one
// cannot be had. An image is read into `image`.
bool readFirstFrames(int argc, char** argv, RunState& state, RunFacts& facts, Planes& first1,
                     Planes& first2, cv::Mat& image) {
  // Each decoded beside the other: a frame-threaded decoder gives its first frame once it has
  // begun as many as it has threads, 30 ms at 1920x1080 and 100 at 3840x2160.
  ReadResult read2 = ReadResult::kNone;
  std::thread reading2;
  if (state.decoder2) {
    reading2 = beside([&] {
      read2 = guardedRead(
          [&] { return readTurnedFrame(*state.decoder2, facts.input2.orientation, first2); });
    });
  }
  readFirstFrame1(argc, argv, state, facts.input1.orientation, first1, image);
  if (reading2.joinable()) reading2.join();
  if (first1.empty() && image.empty()) {
    std::fputs("Could not access video file 1.\n", stderr);
    sayWhyNoFirstFrame(argc, argv, static_cast<bool>(state.decoder1));
    return false;
  }
  facts.input1.size = state.decoder1 ? first1.size() : image.size();
  std::printf("Got a video source 1 with a resolution of %dx%d at %d fps.\n",
              facts.input1.size.width, facts.input1.size.height, facts.input1.rate);
  if (state.decoder1) sayWhetherHdr(argc, argv, 1, *state.decoder1);
  if (!state.decoder2) return true;
  if (read2 != ReadResult::kFrame) {
    std::fputs("Could not acess video file 2.\n", stderr);
    return false;
  }
  facts.input2.size = first2.size();
  std::printf("Got a video source 2 with a resolution of %dx%d at %d fps.\n",
              facts.input2.size.width, facts.input2.size.height, facts.input2.rate);
  sayWhetherHdr(argc, argv, 2, *state.decoder2);
  return true;
}

// The rest of what the plan is settled from, once the first frames are read: the inputs'
// colours, the display and the budget, the decoders running by now and counted in it.
void learnColoursDisplayAndBudget(const RunState& state, Display& display, RunFacts& facts) {
  facts.inputColours = inputColours(state, facts.input1.size);
  facts.displayReachable = display.reachable(facts.noWindow);
  facts.cores = usableCores();
  facts.budget = currentBudget(threadsWanted());
}

// OpenCV's pool sized, and the output opened within what the process may use; false when
// there is nothing to do, said so.
bool settleOutput(int argc, char** argv, RunState& state, const RunPlan& plan) {
  boundPoolThreads(plan.sizing.poolThreads);
  if (!openOutput(argc, argv, state, plan)) return false;
  if (!plan.windowed && !state.writer) {
    const std::string line =
        plan.noWindow.empty()
            ? "No display found and no output video to store into; nothing to do.\n"
            : plan.noWindow + ", and there is no output video to store into; nothing to do.\n";
    std::fputs(line.c_str(), stderr);
    return false;
  }
  return true;
}

// The first frames in the colours the frames are carried in; false, said so, when memory ran
// out.
bool convertFirstFrames(RunState& state, const Colours& colours, bool untaggedKept, Planes& first1,
                        Planes& first2, const cv::Mat& image) {
  for (int number : {1, 2}) {
    VideoDecoder* decoder = (number == 1 ? state.decoder1 : state.decoder2).get();
    Planes& first = number == 1 ? first1 : first2;
    const ReadResult converted = guardedRead([&] {
      if (decoder != nullptr) {
        convertFirstFrame(*decoder, colours, untaggedKept, first);
      } else if (number == 1) {
        bgrToPlanes(image, colours, first);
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
  RunFacts facts;
  facts.input1 = inputFacts(state.demuxer1.get());
  facts.input2 = inputFacts(state.demuxer2.get());
  Planes firstFrame1;
  Planes firstFrame2;
  cv::Mat firstImage;
  if (!readFirstFrames(argc, argv, state, facts, firstFrame1, firstFrame2, firstImage)) return -1;
  learnColoursDisplayAndBudget(state, display, facts);
  state.plan = std::make_unique<const RunPlan>(planRun(facts, argc, argv));
  const RunPlan& plan = *state.plan;
  sayCombining(argv, state, facts, plan);
  if (!settleOutput(argc, argv, state, plan)) return -1;
  // An output named that cannot be had leaves the frames shown only (run_plan.h).
  const Colours& colours = state.writer ? plan.storedColours : plan.unstoredColours;
  if (!convertFirstFrames(state, colours, state.writer && plan.untaggedKept, firstFrame1,
                          firstFrame2, firstImage)) {
    return -1;
  }
  firstImage.release();
  if (outputSettled && !outputSettled()) {
    std::fputs("Could not start a thread to watch for stop signals.\n", stderr);
    return -1;
  }
  const std::vector<Input> inputs =
      runInputs(state, plan, colours, firstFrame1, firstFrame2, argv[1], argc >= 3 ? argv[2] : "");
  const auto threadsRunning = [&] { return startOutput(argc, argv, state, plan.windowed); };
  // Once the sound's readers have joined, what was kept for them since the start is let go.
  const auto soundsOpened = [&state] {
    if (state.demuxer1) state.demuxer1->settle();
    if (state.demuxer2) state.demuxer2->settle();
  };
  if (plan.windowed) {
    const std::unique_ptr<WindowSound> sound = openWindowSound(argc, argv, state, plan);
    soundsOpened();
    return playPasses(state, plan, display, inputs, threadsRunning, sound.get());
  }
  soundsOpened();
  std::fputs(plan.noWindow.empty()
                 ? "No display found; storing the videos without showing them.\n"
                 : (plan.noWindow + "; storing the videos without showing them.\n").c_str(),
             stderr);
  return storePasses(state, plan, inputs, isatty(STDERR_FILENO) == 1,
                     !terminalMovesCursor(std::getenv("TERM")), threadsRunning);
}

}  // namespace cliptail
