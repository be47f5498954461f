/*
 * Builds the ffmpeg arguments for the clips that the measures read, and names those clips. A noisy
 * clip's name follows from its size, rate and part, so a family finds it by asking for the same
 * values again. The functions for noisy and HLG halves only give paths and rely on makeInputs
 * having run, while those for sound and 7680x4320 footage also have the files made. Fixed noise
 * seeds keep a clip's content repeatable and set the two halves of a pair apart.
 */
#include "footage.h"

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "measure.h"

namespace bench {
namespace {

const char* const kH264 = "-c:v libx264 -preset medium -crf 23 -pix_fmt yuv420p";

std::string noisy(int seed) {
  return "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed) + " " + kH264;
}

// Makes a noisy clip where it is missing, by the name noisyName gives it.
void makeNoisy(const std::string& name, const char* size, int rate, int frames, int seed) {
  // The name arrives as a full path, while makeClip takes names within the work folder, so only
  // the last part is passed on.
  makeClip(std::filesystem::path(name).filename(), size, rate, frames, noisy(seed));
}

// SDR white carried to HLG's reference white, as a phone records a scene.
std::string hlg(int seed) {
  // The picture is turned into planar RGB first because zscale is told that its input matrix is
  // gbr; it then converts to BT.2020 with the HLG curve, and the encoder gets 10-bit 4:2:0.
  return "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed) +
         ",format=gbrp,zscale=tin=bt709:pin=bt709:min=gbr:npl=203:t=arib-std-b67:p=2020:"
         "m=2020_ncl:r=tv,format=yuv420p10le -c:v libx265 -preset fast -crf 23 "
         "-x265-params log-level=error -colorspace bt2020nc -color_primaries bt2020 "
         "-color_trc arib-std-b67 -color_range tv";
}

}  // namespace

std::vector<std::string> hlgHalves() {
  return {path("hlg-1920x1080-30-4s-first.mp4"), path("hlg-1920x1080-30-4s-second.mp4")};
}

std::string hlgOneFrame() { return path("hlg-1920x1080-30-1.mp4"); }

// For example, 1920x1080, 30 and "4s-first" give hd-1920x1080-30-4s-first.mp4 in the work folder.
std::string noisyName(const char* size, int rate, const std::string& part) {
  return path(std::string("hd-") + size + "-" + std::to_string(rate) + "-" + part + ".mp4");
}

std::vector<std::string> noisyHalves(const char* size, int rate) {
  return {noisyName(size, rate, "4s-first"), noisyName(size, rate, "4s-second")};
}

std::string withSound(const std::string& video, double seconds) {
  // Cuts four characters, so the name has to end in .mp4 or another extension of that length:
  // a.mp4 becomes a-sound.mp4.
  const std::string out = video.substr(0, video.size() - 4) + "-sound.mp4";
  ffmpeg("-i " + video + " -f lavfi -i anoisesrc=c=pink:a=0.2:r=48000:d=" +
             std::to_string(seconds) + " -map 0:v -map 1:a -c:v copy -c:a aac -b:a 160k -ac 2",
         out);
  return out;
}

std::vector<std::string> soundClips() {
  std::vector<std::string> clips;
  for (const int seed : {6, 7}) {
    // The 8 s clips under these names must exist already, since their pictures are copied from
    // them.
    clips.push_back(withSound(noisyName("1920x1080", 30, "8s-" + std::to_string(seed)), 8));
  }
  return clips;
}

std::vector<std::string> hugeHalves() {
  const std::vector<std::string> huge = {path("hd-7680x4320-30-2s-first.mp4"),
                                         path("hd-7680x4320-30-2s-second.mp4")};
  int seed = 11;
  for (const std::string& half : huge) {
    makeClip(std::filesystem::path(half).filename(), "7680x4320", 30, 60,
             "-vf noise=alls=6:allf=t:all_seed=" + std::to_string(seed++) +
                 " -c:v libx264 -preset veryfast -crf 23 -pix_fmt yuv420p");
  }
  return huge;
}

void makeInputs() {
  std::fprintf(stderr, "Making the inputs in %s ...\n", workDir.c_str());
  const std::string mjpeg = "-c:v mjpeg -q:v 3 -pix_fmt yuvj420p";
  // Eight seconds at each rate, so that the start-up's jitter is small beside the frames.
  for (const int rate : {25, 30, 60, 100}) {
    // The frame count grows with the rate: 200 frames at 25 fps, 800 at 100 fps.
    makeClip("light" + std::to_string(rate) + ".avi", "640x480", rate, rate * 8, mjpeg);
  }
  makeClip("light1.avi", "640x480", 25, 1, mjpeg);
  makeClip("hd.mp4", "1280x720", 30, 300, kH264);
  makeClip("hd.avi", "1280x720", 30, 300, mjpeg);
  makeClip("hd24.mp4", "1280x720", 24, 240, kH264);
  makeClip("hd150.mp4", "1280x720", 30, 150, kH264);
  makeClip("hd150.avi", "1280x720", 30, 150, mjpeg);
  makeClip("hd1.mp4", "1280x720", 30, 1, kH264);
  makeClip("hd1.avi", "1280x720", 30, 1, mjpeg);
  makeClip("vga1500.avi", "640x480", 25, 1500, mjpeg);
  makeClip("vga50.avi", "640x480", 25, 50, mjpeg);
  // ffmpeg does not create missing folders for an image series, so they come first.
  std::filesystem::create_directories(path("series1000"));
  std::filesystem::create_directories(path("series100"));
  makeClip("series1000/f%04d.png", "320x240", 25, 1000, "-start_number 0");
  makeClip("series100/f%04d.png", "320x240", 25, 100, "-start_number 0");
  // Numbering starts at 0, so the thousandth picture is f0999.
  require(std::filesystem::exists(path("series1000/f0999.png")), "the series was not made");

  struct Noisy {
    const char* size;
    int rate;
  };
  for (const Noisy& hd : {Noisy{"1280x720", 60}, Noisy{"1920x1080", 30}, Noisy{"1920x1080", 60},
                          Noisy{"3840x2160", 30}}) {
    // The halves take seeds 1 and 2, which leaves 3 for the one-frame clip after the loop.
    int seed = 1;
    for (const std::string& half : noisyHalves(hd.size, hd.rate)) {
      makeNoisy(half, hd.size, hd.rate, hd.rate * 4, seed++);
    }
    makeNoisy(noisyName(hd.size, hd.rate, "1"), hd.size, hd.rate, 1, seed);
  }
  for (const int seed : {6, 7}) {
    makeNoisy(noisyName("1920x1080", 30, "8s-" + std::to_string(seed)), "1920x1080", 30, 240, seed);
  }
  // Has to follow the loop above, which makes the clips that get the sound.
  soundClips();
  int seed = 1;
  for (const std::string& half : hlgHalves()) {
    makeClip(std::filesystem::path(half).filename(), "1920x1080", 30, 120, hlg(seed++));
  }
  makeClip(std::filesystem::path(hlgOneFrame()).filename(), "1920x1080", 30, 1, hlg(seed));
  // For memory against the number of frames: each joined with itself.
  makeNoisy(noisyName("1920x1080", 60, "1500"), "1920x1080", 60, 1500, 4);
  makeNoisy(noisyName("1920x1080", 60, "50"), "1920x1080", 60, 50, 5);
}

}  // namespace bench
