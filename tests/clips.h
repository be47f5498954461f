#pragma once

#include <memory>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "output_video.h"
#include "picture.h"
#include "run_state.h"

namespace cliptail::testing {

inline const cv::Scalar kRed(0, 0, 255);
inline const cv::Scalar kGreen(0, 255, 0);
inline const cv::Scalar kBlue(255, 0, 0);

// Writes an MJPG .avi of `frames` frames, each filled with `colour`. False when the writer
// would not open or store the frames.
bool makeClip(const std::string& path, cv::Size size, double fps, int frames, cv::Scalar colour);

// Like makeClip, but every frame shows `picture`.
bool makePictureClip(const std::string& path, const cv::Mat& picture, double fps, int frames);
// A picture that any turn or mirror changes: four quadrants of four colours, and a yellow mark
// in the top left one.
cv::Mat quadrantsPicture(cv::Size size);

// Like makeClip, but frame i shows the number i in binary as a row of black and white
// squares (ten bits, lowest on the left), so that order survives lossy coding.
bool makeCountingClip(const std::string& path, cv::Size size, double fps, int frames);
cv::Mat countingFrame(cv::Size size, int number);
// The number a counting frame shows, or -1 when it shows none.
int frameNumber(const cv::Mat& frame);

// An H.264 transport stream of `frames` counting frames of size `first`, then as many of size
// `second`: two streams joined byte for byte, as a recording that changes size holds them.
bool makeSizeChangingStream(const std::string& path, cv::Size first, cv::Size second, int frames);

// A Matroska file of two video streams, copied from the video streams of `first` and `second`
// in that order, as a file with a picture placed before its video holds them.
bool makeTwoStreamFile(const std::string& path, const std::string& first,
                       const std::string& second);

// A still picture over a tone, as a cover image over a song is stored: `rate` frames a second
// (as ffmpeg spells it: "1", "1/5") for `seconds`, H.264 with AAC sound at `sampleRate`, in an
// MP4 made by ffmpeg.
bool makeStillWithSound(const std::string& path, const char* rate, double seconds, int sampleRate);

// `clean` with four bytes changed at the start of its video packet `packet` (from 1), as
// ffprobe finds it, written to `damaged`.
bool damageVideoPacket(const std::string& clean, const std::string& damaged, int packet);

// How many frames ffmpeg's decoder gets out of the first video stream of `path` (ffprobe's
// count), or -1.
int64_t framesFfmpegDecodes(const std::string& path);

// A stream copy of the one video stream of `source`, its header holding a display matrix
// that turns it by `degrees` counterclockwise and then flips it as asked (FFmpeg's own tool
// cannot write a flip), in the container that `path` names.
bool makeOrientedCopy(const std::string& path, const std::string& source, double degrees,
                      bool leftToRight, bool topToBottom);

// Every frame the FFmpeg reader gets out of `path`, as stored: not turned by its display matrix.
std::vector<cv::Mat> readAllFrames(const std::string& path);
// The numbers that the frames of a file of counting frames show, in the order read.
std::vector<int> frameNumbersIn(const std::string& path);

// Whether the mean colour of `area` is within `tolerance` of `colour` on every channel.
bool looksLike(const cv::Mat& image, cv::Rect area, cv::Scalar colour, double tolerance = 40);

// The output as the passes meet it: opened and started, or null.
std::unique_ptr<OutputVideo> startedOutput(const std::string& path, int32_t rate, cv::Size size);

// Input `number` of `state` opened as a run opens it, its first frame read into `first`, and
// its frames given in the colours a user expects of their size (into `colours` too).
bool openVideoInto(RunState& state, int number, const std::string& path, Planes& first,
                   Colours* colours = nullptr);

// A picture as the run carries it, in `colours` (BT.601 by default), and a frame as the window
// shows it.
Planes planesOf(const cv::Mat& bgr, const Colours& colours = expectedColours({1, 1}));
cv::Mat bgrOf(const Planes& frame, const Colours& colours = expectedColours({1, 1}));

// What a shell command prints, without its last newline.
std::string shell(const std::string& command);

std::string readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::string& bytes);
bool exists(const std::string& path);

// A fresh folder, removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  std::string path(const std::string& name) const { return root_ + "/" + name; }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

}  // namespace cliptail::testing
