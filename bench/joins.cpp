/*
 * Measures joins without a display against ffmpeg, against reading alone and against other builds
 * of the program, and checks what the joins store. For each noisy size, joining repeats the timed
 * runs round by round, then makes two more files once and compares quality and size. That
 * comparison goes through meanPsnr, which starts this same executable with --psnr; psnrMain does
 * the decoding there and prints one line that meanPsnr parses. The rows against other builds share
 * againstReference. Clips come from the work folder and must have been made before these functions
 * run.
 */
#include "joins.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <opencv2/core.hpp>
#include <opencv2/videoio.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "footage.h"
#include "measure.h"

namespace bench {
namespace {

// Gives one figure for each of `files`, in their order. The child's arguments are the number of
// files, the files and then the sources, because the number is what tells psnrMain where the
// sources begin.
std::vector<double> meanPsnr(const std::vector<std::string>& sources,
                             const std::vector<std::string>& files, long frames) {
  std::vector<std::string> args = {selfPath, "--psnr", std::to_string(files.size())};
  args.insert(args.end(), files.begin(), files.end());
  args.insert(args.end(), sources.begin(), sources.end());
  const std::string log = path("psnr.log");
  require(run(args, false, log).status == 0, "comparing the files with their sources failed");
  std::ifstream in(log);
  std::vector<double> psnr;
  // Stays at -1 when the log has no "psnr " line, so the check on the frame count fails rather
  // than taking an empty answer.
  long compared = -1;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("psnr ", 0) != 0) continue;
    // Skips the five characters of the prefix. A line "psnr 480 38.1 38.3" gives 480 frames
    // compared and the figures 38.1 and 38.3.
    std::istringstream fields(line.substr(5));
    fields >> compared;
    for (double value = 0; fields >> value;) psnr.push_back(value);
  }
  require(compared == frames,
          "compared " + std::to_string(compared) + " frames, not " + std::to_string(frames));
  require(psnr.size() == files.size(), "the comparison gave no figure for every file");
  return psnr;
}

bool sameBytes(const std::string& a, const std::string& b) {
  std::ifstream first(a, std::ios::binary);
  std::ifstream second(b, std::ios::binary);
  // Passing both ends makes std::equal compare the lengths too, so a file that is only the
  // beginning of the other does not count as the same.
  return std::equal(std::istreambuf_iterator<char>(first), std::istreambuf_iterator<char>(),
                    std::istreambuf_iterator<char>(second), std::istreambuf_iterator<char>());
}

// The program as it was before it sized itself to its limits, built by bench/run.sh.
std::string previousProgram() { return referenceProgram("CLIPTAIL_PREVIOUS", "previous"); }

std::string previousName() { return referenceName("CLIPTAIL_PREVIOUS", "the previous build"); }

// Two noisy halves joined without a display, against ffmpeg's concat filter into msmpeg4 at
// the bitrate of the program's output (its defaults otherwise) and against reading the same
// inputs alone, all three in every round; the peak memory of the program's runs; and, once,
// the quality and size of its output against one writer storing the same frames into one file.
struct JoinRows {
  // Width and height as "1920x1080". The text goes into clip names, output names and row titles
  // alike, so changing its form would lose the clips.
  const char* size;
  int rate;
  // Goals for the program's time divided by the other's: 0.33 asks for a join in a third of
  // ffmpeg's time, 1.15 allows 15 percent over reading alone.
  Goal againstFfmpeg;
  Goal againstReading;
  Goal peakGib;
};

// `frames` is the total over both halves, and every stored file is held to it. An untimed join
// comes first, then the timed rounds, then the single runs for quality and size, which compare the
// file left by the last round.
void joining(const JoinRows& sizes, const std::vector<std::string>& halves, long frames,
             int rounds) {
  const std::string name = std::string("noisy H.264 ") + sizes.size;
  const std::string readingRow = "Reading alone, two " + name + " halves, fps";
  const std::string ffmpegRow = "Joining two " + name +
                                " halves without a display, time "
                                "against ffmpeg";
  const std::string readingRatioRow =
      "The same " + std::string(sizes.size) + " join, time against reading alone";
  const std::string peakRow =
      "Peak memory of the " + std::string(sizes.size) + " join without a display, GiB";
  const std::string psnrRow = "PSNR of the " + std::string(sizes.size) +
                              " join against its sources, dB under one writer's (on one core)";
  const std::string sizeRow =
      "File size of the " + std::string(sizes.size) + " join over one writer's";
  const std::string basePsnrRow =
      "PSNR of the same, dB under " + baselineName() + " (one writer, no segments)";
  const std::string baseSizeRow = "File size of the same over " + baselineName() + "'s";
  // One wanted row is enough to run everything below, since the rows draw on the same runs and
  // files.
  if (!anyWanted({readingRow, ffmpegRow, readingRatioRow, peakRow, psnrRow, sizeRow, basePsnrRow,
                  baseSizeRow})) {
    return;
  }
  std::fprintf(stderr, "Joining %s without a display (%d rounds) ...\n", sizes.size, rounds);

  const std::string joined = path(std::string("join-") + sizes.size + ".avi");
  std::vector<std::string> join = {programPath()};
  join.insert(join.end(), halves.begin(), halves.end());
  join.push_back(joined);
  auto joinOnce = [&] {
    // Without this, a file left by an earlier run could pass the frame count for a run that stored
    // nothing.
    std::filesystem::remove(joined);
    const Outcome outcome = run(join, false);
    require(outcome.status == 0, "the " + name + " join failed");
    const long held = frameCount(joined);
    require(held == frames, "the " + name + " join holds " + std::to_string(held) +
                                " frames, not " + std::to_string(frames));
    return outcome;
  };
  // This run is not timed. It is needed for its file, whose bit rate goes into ffmpeg's command so
  // that both sides encode at a like rate.
  joinOnce();
  const std::string bitrate = bitrateOf(joined);
  const std::string theirs = path(std::string("concat-") + sizes.size + ".avi");
  std::vector<std::string> reference = {"ffmpeg", "-nostdin", "-loglevel", "error", "-y"};
  for (const std::string& half : halves) reference.insert(reference.end(), {"-i", half});
  // Options in ffmpeg's command apply to the output named after them, so `theirs` has to stay
  // last.
  reference.insert(reference.end(), {"-filter_complex", "[0:v][1:v]concat=n=2:v=1:a=0[v]", "-map",
                                     "[v]", "-c:v", "msmpeg4", "-b:v", bitrate, "-frames:v",
                                     std::to_string(frames), "-an", theirs});

  std::vector<double> overFfmpeg, overReading, peaks, ours, tool, reading, readFps;
  for (int round = 0; round < rounds; ++round) {
    // Each goes first in its turn, so that a machine warming up or slowing down part-way
    // does not always favour the same one.
    Outcome program;
    Outcome concat;
    double readSeconds = 0;
    // Each entry leaves its result in the variables above, which are new in each round, so the
    // ratios below only compare runs of the same round.
    const std::function<void()> runs[] = {
        [&] { program = joinOnce(); },
        [&] { concat = run(reference, false); },
        [&] { readFps.push_back(readingAlone(halves, frames, &readSeconds)); },
    };
    // Round 0 runs the entries as 0, 1, 2, round 1 as 1, 2, 0 and round 2 as 2, 0, 1; then the
    // cycle repeats. The order is perfectly even only when the number of rounds is a multiple of
    // three.
    for (int i = 0; i < 3; ++i) runs[(round + i) % 3]();
    require(concat.status == 0, "ffmpeg's " + name + " join failed");
    overFfmpeg.push_back(program.seconds / concat.seconds);
    overReading.push_back(program.seconds / readSeconds);
    // The peak comes in KiB, so two divisions by 1024 give GiB: 786432 KiB is 0.75. The detail of
    // the row multiplies by 1024 again to show MiB.
    peaks.push_back(peakOf(program) / (1024.0 * 1024.0));
    ours.push_back(program.seconds);
    tool.push_back(concat.seconds);
    reading.push_back(readSeconds);
  }
  // ffmpeg writes over the same file in every round, so this looks at the last round's.
  require(frameCount(theirs) == frames, "ffmpeg stored another frame count");
  report(readingRow, readFps, Goal::none(),
         format("%ld frames in %.2f s", frames, median(reading)));
  report(ffmpegRow, overFfmpeg, sizes.againstFfmpeg,
         format("%.2f s against ffmpeg's %.2f s, %ld frames at %s bit/s", median(ours),
                median(tool), frames, bitrate.c_str()));
  report(readingRatioRow, overReading, sizes.againstReading,
         format("%.2f s against %.2f s", median(ours), median(reading)));
  report(peakRow, peaks, sizes.peakGib, format("%.0f MiB", median(peaks) * 1024));

  // Encoding is deterministic, so one file of each kind says what every round's would: the
  // program on one core, which gives it one writer, and the baseline, whose one writer stores
  // the whole run without segments.
  auto storeOnce = [&](std::vector<std::string> args, const std::string& out) {
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames,
            "the " + name + " join into " + out + " failed");
    return outcome.seconds;
  };
  const std::string oneWriter = path(std::string("one-writer-") + sizes.size + ".avi");
  const std::string continuous = path(std::string("baseline-") + sizes.size + ".avi");
  const double oneWriterSeconds = storeOnce({"taskset", "-c", oneCore(), programPath()}, oneWriter);
  const double continuousSeconds = storeOnce({baselineProgram()}, continuous);
  // The order here fixes the indices below: 0 is the program's usual output, 1 the one writer's, 2
  // the baseline's.
  const std::vector<double> psnr = meanPsnr(halves, {joined, oneWriter, continuous}, frames);
  const double bytesOurs = static_cast<double>(std::filesystem::file_size(joined));
  const double bytesOne = static_cast<double>(std::filesystem::file_size(oneWriter));
  const double bytesBase = static_cast<double>(std::filesystem::file_size(continuous));
  // Positive when the usual output is worse: 38.0 dB against 38.2 dB gives 0.2, which meets the
  // goal. A better output gives a negative figure and meets it too.
  report(psnrRow, {psnr[1] - psnr[0]}, Goal::atMost(0.3),
         format("%.3f dB against %.3f dB, mean over %ld frames", psnr[0], psnr[1], frames));
  // Bounded on both sides because size and PSNR belong together: a file can gain PSNR merely by
  // taking more bits, or get small by losing it.
  report(sizeRow, {bytesOurs / bytesOne}, Goal::within(0.95, 1.05),
         format("%.2f MiB against %.2f MiB%s; one writer took %.1f s", bytesOurs / (1 << 20),
                bytesOne / (1 << 20), sameBytes(joined, oneWriter) ? ", the same bytes" : "",
                oneWriterSeconds));
  report(basePsnrRow, {psnr[2] - psnr[0]}, Goal::atMost(0.3),
         format("%.3f dB against %.3f dB", psnr[0], psnr[2]));
  report(baseSizeRow, {bytesOurs / bytesBase}, Goal::within(0.95, 1.05),
         format("%.2f MiB against %.2f MiB; it took %.1f s", bytesOurs / (1 << 20),
                bytesBase / (1 << 20), continuousSeconds));
}

// A join of the same halves by a program built from a git ref and by this one, into
// `extension`, taking turns to go first; the peak memory of each in the detail.
void againstReference(const std::string& measure, const std::string& reference,
                      const std::vector<std::string>& halves, long frames, const Goal& goal,
                      int rounds, const std::string& extension = ".avi") {
  if (!wanted(measure)) return;
  // Both programs write to this one path, and it is removed before each run, so each run's frame
  // count is of its own file.
  const std::string out = path("previous" + extension);
  auto once = [&](const std::string& program) {
    std::vector<std::string> args = {program};
    args.insert(args.end(), halves.begin(), halves.end());
    args.push_back(out);
    std::filesystem::remove(out);
    const Outcome outcome = run(args, false);
    require(outcome.status == 0 && frameCount(out) == frames, measure + ": a join failed");
    return outcome;
  };
  std::vector<double> ratios, ours, theirs, ourPeak, theirPeak;
  for (int round = 0; round < rounds; ++round) {
    // The reference goes first in even rounds and this build in odd ones. `mine` and `before` then
    // undo the swap, so that each ratio is this build's time over the reference's: 3 s against 4 s
    // gives 0.75.
    const bool referenceFirst = round % 2 == 0;
    const Outcome first = once(referenceFirst ? reference : programPath());
    const Outcome second = once(referenceFirst ? programPath() : reference);
    const Outcome& mine = referenceFirst ? second : first;
    const Outcome& before = referenceFirst ? first : second;
    ratios.push_back(mine.seconds / before.seconds);
    ours.push_back(mine.seconds);
    theirs.push_back(before.seconds);
    ourPeak.push_back(mine.peakKib / 1024);
    theirPeak.push_back(before.peakKib / 1024);
  }
  report(measure, ratios, goal,
         format("%.2f s against %.2f s; peak memory %.0f MiB against %.0f MiB", median(ours),
                median(theirs), median(ourPeak), median(theirPeak)));
}

// The sizes and rates must be among those makeInputs makes noisy halves for. previousRows walks
// the same table but sets its own goal, so the goals here count for joinRows alone.
const JoinRows kJoins[] = {
    {"1280x720", 60, Goal::none(), Goal::none(), Goal::none()},
    {"1920x1080", 60, Goal::atMost(0.33), Goal::atMost(1.15), Goal::atMost(1)},
    {"3840x2160", 30, Goal::none(), Goal::none(), Goal::atMost(3)},
};

}  // namespace

// Prints the mean PSNR of each of `count` files against the sources, frame by frame, each file
// holding exactly the sources' frames in their order. In a process of its own: a child
// started afterwards would otherwise count the decoders' memory as its own peak, which a
// spawned process inherits across exec.
int psnrMain(int argc, char** argv) {
  // Five is the least that works: the program, --psnr, the count, one file and one source.
  require(argc >= 5, "usage: cliptail_bench --psnr COUNT FILE... SOURCE...");
  const int count = std::atoi(argv[2]);
  // With a count of 3 the files are arguments 3 to 5 and the sources start at 6, so at least 7 are
  // needed. A count that is not a number becomes 0 and is refused.
  require(count > 0 && argc >= 4 + count, "usage: cliptail_bench --psnr COUNT FILE... SOURCE...");
  // These stay open across all the sources, so after the first source ends each file goes on with
  // the frame that should match the second one's first.
  std::vector<cv::VideoCapture> files;
  for (int i = 0; i < count; ++i) {
    files.emplace_back(argv[3 + i], cv::CAP_FFMPEG);
    require(files.back().isOpened(), std::string("could not open ") + argv[3 + i]);
  }
  std::vector<double> sums(static_cast<size_t>(count), 0.0);
  long frames = 0;
  cv::Mat source, frame;
  for (int i = 3 + count; i < argc; ++i) {
    cv::VideoCapture in(argv[i], cv::CAP_FFMPEG);
    require(in.isOpened(), std::string("could not open ") + argv[i]);
    while (in.read(source) && !source.empty()) {
      // All files move on by one frame for each source frame, so only one source picture and one
      // compared picture are held here at a time.
      for (size_t f = 0; f < files.size(); ++f) {
        require(files[f].read(frame), "a file to compare ends early");
        // cv::PSNR throws on pictures of different sizes; this check comes first to give a plain
        // message.
        require(frame.size() == source.size(), "a file to compare has another frame size");
        // Adds up decibels frame by frame, so the result is the mean of the frames' PSNR and not
        // the PSNR of the mean error. The pictures are BGR as OpenCV decodes them, so colour
        // counts as well as luma.
        sums[f] += cv::PSNR(source, frame);
      }
      ++frames;
    }
  }
  require(frames > 0, "the sources hold no frame");
  for (cv::VideoCapture& file : files) {
    // One more read has to fail. The loop above only notices files that are too short, and one
    // with extra frames at the end would otherwise pass.
    require(!file.read(frame), "a file to compare holds more frames than the sources");
  }
  // meanPsnr reads this line: the prefix with its space, the frame count, then one figure for each
  // file in argument order. Change both together.
  std::printf("psnr %ld", frames);
  for (const double sum : sums) std::printf(" %.6f", sum / static_cast<double>(frames));
  std::printf("\n");
  return 0;
}

void joinRows(int rounds) {
  for (const JoinRows& join : kJoins) {
    // Two halves of 4 s make 8 s, so 60 fps gives 480 frames and 30 fps gives 240.
    joining(join, noisyHalves(join.size, join.rate), join.rate * 8L, rounds);
  }
}

void lightJoinRows(int rounds) {
  const std::string lightJoin = "Joining 2x300 1280x720 without a display, time against ffmpeg";
  const std::string lightJoinRd = "The same, against ffmpeg making the same macroblock decisions";
  if (!anyWanted({lightJoin, lightJoinRd})) return;
  std::fprintf(stderr, "Joining without a display, against ffmpeg ...\n");
  const std::string joined = path("joined.avi");
  const std::vector<std::string> join = {programPath(), path("hd.mp4"), path("hd.avi"), joined};
  // An untimed run, made for the frame count and bit rate that ffmpeg's two commands below need.
  require(run(join, false).status == 0, "the headless join failed");
  const long frames = frameCount(joined);
  require(frames == 600, "the join holds " + std::to_string(frames) + " frames, not 600");
  const std::string bitrate = bitrateOf(joined);
  const std::vector<std::string> reference = {"ffmpeg",
                                              "-nostdin",
                                              "-loglevel",
                                              "error",
                                              "-y",
                                              "-i",
                                              path("hd.mp4"),
                                              "-i",
                                              path("hd.avi"),
                                              "-filter_complex",
                                              "[0:v][1:v]concat=n=2:v=1:a=0[v]",
                                              "-map",
                                              "[v]",
                                              "-c:v",
                                              "msmpeg4",
                                              "-b:v",
                                              bitrate,
                                              "-frames:v",
                                              std::to_string(frames),
                                              "-an",
                                              path("reference.avi")};
  // OpenCV's writer makes every macroblock decision by rate and distortion for this codec,
  // which ffmpeg only does when asked: the second reference does the same work as ours.
  std::vector<std::string> likeForLike = reference;
  // Put in before the last argument, because ffmpeg applies options to the output that follows
  // them. The next line then changes that last argument, so the two references do not write over
  // each other.
  likeForLike.insert(likeForLike.end() - 1, {"-mbd", "rd"});
  likeForLike.back() = path("reference-rd.avi");
  std::vector<double> joinRatios, likeRatios, ours, theirs, theirsRd;
  for (int round = 0; round < rounds; ++round) {
    const Outcome program = run(join, false);
    const Outcome tool = run(reference, false);
    const Outcome toolRd = run(likeForLike, false);
    require(program.status == 0 && tool.status == 0 && toolRd.status == 0, "a join failed");
    joinRatios.push_back(program.seconds / tool.seconds);
    likeRatios.push_back(program.seconds / toolRd.seconds);
    ours.push_back(program.seconds);
    theirs.push_back(tool.seconds);
    theirsRd.push_back(toolRd.seconds);
  }
  require(frameCount(path("reference.avi")) == frames, "ffmpeg stored another frame count");
  report(lightJoin, joinRatios, Goal::atMost(1.2),
         format("%.2f s against ffmpeg's %.2f s, 600 frames at %s bit/s", median(ours),
                median(theirs), bitrate.c_str()));
  report(lightJoinRd, likeRatios, Goal::atMost(1.2),
         format("ffmpeg with -mbd rd: %.2f s", median(theirsRd)));
}

// A 24 fps and a 30 fps input of 10 s each at their own speed, 60 of the first's frames
// repeated, against two 30 fps inputs joined every frame once: the same 600 output frames, so
// that a repeated frame costs its encoding and nothing more.
void keepSpeedRows(int rounds) {
  const std::string row =
      "Joining 24 and 30 fps 1280x720 at their own speed without a display, time against a plain "
      "join of the same length";
  if (!wanted(row)) return;
  std::fprintf(stderr, "Joining at their own speed ...\n");
  const std::string kept = path("kept.avi");
  const std::string plain = path("plain.avi");
  // 240 frames at 24 fps last 10 s and fill 300 at 30 fps; with the 300 of hd.mp4 that makes 600,
  // as many as the plain join stores.
  const std::vector<std::string> keeping = {programPath(), path("hd24.mp4"), path("hd.mp4"), kept,
                                            "--keep-speed"};
  const std::vector<std::string> joining = {programPath(), path("hd.mp4"), path("hd.mp4"), plain};
  std::vector<double> ratios, ours, theirs;
  for (int round = 0; round < rounds; ++round) {
    const Outcome keep = run(keeping, false);
    const Outcome join = run(joining, false);
    require(keep.status == 0 && join.status == 0, "a join failed");
    ratios.push_back(keep.seconds / join.seconds);
    ours.push_back(keep.seconds);
    theirs.push_back(join.seconds);
  }
  // Checked once after the rounds, on the files the last round left.
  require(frameCount(kept) == 600 && frameCount(plain) == 600,
          "a join does not hold its 600 frames");
  // The 540 belong to the --keep-speed join, 240 and 300 frames; the plain join decodes each of
  // its 600.
  report(row, ratios, Goal::atMost(1.05),
         format("%.2f s against %.2f s, 600 frames each, 540 of them decoded", median(ours),
                median(theirs)));
}

void previousRows(int rounds) {
  std::fprintf(stderr, "Without limits, against %s ...\n", previousName().c_str());
  for (const JoinRows& join : kJoins) {
    // The size is a C string, so it is turned into a std::string to compare the text and not the
    // pointer. Only 1920x1080 has a goal here; the other sizes are shown without one.
    againstReference(format("Joining two noisy H.264 %s halves without a display, time against %s",
                            join.size, previousName().c_str()),
                     previousProgram(), noisyHalves(join.size, join.rate), join.rate * 8L,
                     std::string(join.size) == "1920x1080" ? Goal::atMost(1.03) : Goal::none(),
                     rounds);
  }
}

void readerRows(int rounds) {
  const std::string name = referenceName("CLIPTAIL_OPENCV", "the program on OpenCV's reader");
  const std::string hd =
      "Joining two noisy H.264 1920x1080 halves without a display, time against " + name;
  const std::string uhd =
      "Joining two noisy H.264 3840x2160 halves into .mp4 without a display, time against " + name;
  if (!anyWanted({hd, uhd})) return;
  std::fprintf(stderr, "Against %s ...\n", name.c_str());
  // Looked up only after the check on wanted rows, so a run that wants neither row does not ask
  // for this program.
  const std::string before = referenceProgram("CLIPTAIL_OPENCV", "OpenCV's reader");
  // 480 is 8 s at 60 fps, and 240 below is 8 s at 30 fps; againstReference fails a join that holds
  // any other number.
  againstReference(hd, before, noisyHalves("1920x1080", 60), 480, Goal::atMost(0.85), rounds);
  againstReference(uhd, before, noisyHalves("3840x2160", 30), 240, Goal::atMost(0.65), rounds,
                   ".mp4");
}

}  // namespace bench
