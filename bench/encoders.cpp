#include "encoders.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {
namespace {

struct Psnr {
  double y = 0, u = 0, v = 0;
};

// ffmpeg's PSNR of each plane of `file` against the two halves joined, frame by frame in
// order, over the whole run. Each side is put on a time base of one frame first: times made
// with setpts=N/30/TB alone are rounded down in a base of 1/15360 and not in one of 1/30, and
// the filter then pairs a frame with its neighbour (about 25 dB) here and there.
Psnr psnrAgainst(const std::string& file, const std::vector<std::string>& halves) {
  const std::string line = capture(
      "ffmpeg -nostdin -i " + file + " -i " + halves[0] + " -i " + halves[1] +
      " -lavfi '[1:v][2:v]concat=n=2:v=1,settb=1/30,setpts=N[r];[0:v]settb=1/30,setpts=N[o];"
      "[o][r]psnr' -f null - 2>&1 | grep -o 'PSNR y:.*'");
  Psnr psnr;
  require(std::sscanf(line.c_str(), "PSNR y:%lf u:%lf v:%lf", &psnr.y, &psnr.u, &psnr.v) == 3,
          "no PSNR of " + file);
  return psnr;
}

double mib(const std::string& file) {
  return static_cast<double>(std::filesystem::file_size(file)) / (1024.0 * 1024.0);
}

std::vector<std::string> ffmpegConcat(const std::vector<std::string>& halves,
                                      const std::string& codec, const std::string& output) {
  std::vector<std::string> args = {"ffmpeg",
                                   "-nostdin",
                                   "-loglevel",
                                   "error",
                                   "-y",
                                   "-i",
                                   halves[0],
                                   "-i",
                                   halves[1],
                                   "-filter_complex",
                                   "[0:v][1:v]concat=n=2:v=1[v]",
                                   "-map",
                                   "[v]"};
  std::istringstream words(codec);
  for (std::string word; words >> word;) args.push_back(word);
  args.push_back(output);
  return args;
}

// A container's join by the program against ffmpeg's concat into the same codec, taking turns
// to go first: time, PSNR of the luma against the sources, size.
void againstFfmpeg(const std::string& name, const std::string& extension, const std::string& codec,
                   const std::vector<std::string>& halves, int rounds) {
  const std::string measure = "Joining two noisy H.264 1920x1080 halves of 8 s into " + name +
                              " without a display, time against ffmpeg's concat";
  if (!anyWanted({measure})) return;
  const std::string ours = path("enc-ours" + extension);
  const std::string theirs = path("enc-ffmpeg" + extension);
  std::vector<double> ratios, oursSeconds, theirsSeconds;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(ours);
    const auto us = [&] {
      const Outcome o = run({programPath(), halves[0], halves[1], ours}, false);
      require(o.status == 0, "cliptail failed to store " + ours);
      return o.seconds;
    };
    const auto them = [&] {
      const Outcome o = run(ffmpegConcat(halves, codec, theirs), false);
      require(o.status == 0, "ffmpeg failed to store " + theirs);
      return o.seconds;
    };
    double a, b;
    if (round % 2 == 0) {
      a = us();
      b = them();
    } else {
      b = them();
      a = us();
    }
    oursSeconds.push_back(a);
    theirsSeconds.push_back(b);
    ratios.push_back(a / b);
  }
  const Psnr p = psnrAgainst(ours, halves);
  const Psnr q = psnrAgainst(theirs, halves);
  report(measure, ratios, extension == ".mp4" ? Goal::atMost(0.95) : Goal::none(),
         format("%.2f s against %.2f s (%s)", median(oursSeconds), median(theirsSeconds),
                codec.c_str()));
  report("The same " + name + ", PSNR of the luma against the sources, dB under ffmpeg's",
         {q.y - p.y}, extension == ".mp4" ? Goal::atMost(0.3) : Goal::none(),
         format("y %.2f u %.2f v %.2f dB against y %.2f u %.2f v %.2f dB", p.y, p.u, p.v, q.y, q.u,
                q.v));
  report("The same " + name + ", file size over ffmpeg's", {mib(ours) / mib(theirs)},
         extension == ".mp4" ? Goal::atMost(1.1) : Goal::none(),
         format("%.2f MiB against %.2f MiB", mib(ours), mib(theirs)));
}

// The DIV3 .avi against the program as landed before its conversion was its own, taking turns
// to go first; and against ffmpeg encoding the joined YUV straight, at the same size.
void div3Rows(const std::vector<std::string>& halves, int rounds) {
  const char* landedPath = std::getenv("CLIPTAIL_LANDED");
  const std::string landed = landedPath == nullptr ? "" : landedPath;
  const std::string name = referenceName("CLIPTAIL_LANDED", "the landed program");
  const std::string measure =
      "Joining two noisy H.264 1920x1080 halves of 8 s into .avi (DIV3) without a display, "
      "time against " +
      name;
  if (!anyWanted({measure}) || landed.empty()) return;
  const std::string ours = path("enc-ours.avi");
  const std::string theirs = path("enc-landed.avi");
  std::vector<double> ratios, peaks, oursSeconds, theirsSeconds, oursPeak, theirsPeak;
  for (int round = 0; round < rounds; ++round) {
    std::filesystem::remove(ours);
    std::filesystem::remove(theirs);
    const auto go = [&](const std::string& program, const std::string& output) {
      const Outcome o = run({program, halves[0], halves[1], output}, false);
      require(o.status == 0, program + " failed to store " + output);
      return o;
    };
    Outcome a, b;
    if (round % 2 == 0) {
      a = go(programPath(), ours);
      b = go(landed, theirs);
    } else {
      b = go(landed, theirs);
      a = go(programPath(), ours);
    }
    oursSeconds.push_back(a.seconds);
    theirsSeconds.push_back(b.seconds);
    oursPeak.push_back(peakOf(a));
    theirsPeak.push_back(peakOf(b));
    ratios.push_back(a.seconds / b.seconds);
    peaks.push_back(peakOf(a) / peakOf(b));
  }
  const Psnr p = psnrAgainst(ours, halves);
  const Psnr q = psnrAgainst(theirs, halves);
  report(measure, ratios, Goal::atMost(1.0),
         format("%.2f s against %.2f s", median(oursSeconds), median(theirsSeconds)));
  report("The same .avi, PSNR of the luma against the sources, dB under " + name, {q.y - p.y},
         Goal::atMost(0.1),
         format("y %.2f u %.2f v %.2f dB against y %.2f u %.2f v %.2f dB", p.y, p.u, p.v, q.y, q.u,
                q.v));
  // No goal since DIV3 is encoded from the decoded pictures: the grain BGR's range clipped
  // away is coded too, at the lowest quantiser.
  report("The same .avi, file size over " + name + "'s", {mib(ours) / mib(theirs)}, Goal::none(),
         format("%.2f MiB against %.2f MiB", mib(ours), mib(theirs)));
  report("The same .avi, peak memory over " + name + "'s", peaks, Goal::atMost(0.8),
         format("%.0f MiB against %.0f MiB", median(oursPeak) / 1024, median(theirsPeak) / 1024));
  // ffmpeg from the decoded YUV, with no trip through BGR: the same encoder, groups of 12 at
  // the lowest quantiser and the same macroblock decision, at the program's bit rate.
  const std::string straight = path("enc-straight.avi");
  std::filesystem::remove(straight);
  const long bits = std::atol(bitrateOf(ours).c_str());
  const Outcome o = run(ffmpegConcat(halves,
                                     "-c:v msmpeg4 -vtag DIV3 -g 12 -mbd rd -qmin 3 -b:v " +
                                         std::to_string(bits) + " -bt " + std::to_string(bits),
                                     straight),
                        false);
  require(o.status == 0, "ffmpeg failed to store " + straight);
  const Psnr s = psnrAgainst(straight, halves);
  report("The same .avi, PSNR of the luma dB under ffmpeg's straight from the decoded YUV",
         {s.y - p.y}, Goal::none(),
         format("y %.2f u %.2f v %.2f dB against y %.2f u %.2f v %.2f dB; %.2f MiB against %.2f "
                "MiB",
                p.y, p.u, p.v, s.y, s.u, s.v, mib(ours), mib(straight)));
}

}  // namespace

void encoderRows(int rounds) {
  std::vector<std::string> halves;
  int seed = 1;
  for (const char* part : {"first", "second"}) {
    const std::string name = std::string("hd-1920x1080-30-8s-") + part + ".mp4";
    makeClip(name, "1920x1080", 30, 240,
             "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed++) +
                 " -c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p");
    halves.push_back(path(name));
  }
  againstFfmpeg(".mp4", ".mp4", "-c:v libx264 -preset veryfast -crf 20 -pix_fmt yuv420p", halves,
                rounds);
  againstFfmpeg(".webm", ".webm",
                "-c:v libvpx-vp9 -deadline realtime -cpu-used 8 -row-mt 1 -crf 32 -b:v 0 "
                "-pix_fmt yuv420p",
                halves, rounds);
  div3Rows(halves, rounds);
}

}  // namespace bench
