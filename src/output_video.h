// The output: the stages that store the frames and their sound into the one file, and the
// finish that checks it.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <memory>
#include <mutex>
#include <opencv2/core.hpp>
#include <string>
#include <vector>

#include "colours.h"
#include "containers.h"
#include "input_sound.h"
#include "muxer.h"
#include "output_file.h"
#include "picture.h"
#include "read_back.h"

namespace cliptail {

class LastGroupDecoding;
class Muxer;
class OutputSound;
class VideoEncoder;

// The last line of a run whose output holds every one of its `frames`.
std::string storedLine(int64_t frames, const std::string& name);

// The output. Data goes one way through its stages: each frame written goes to the video
// encoder (video_encoder.h) and its sound to the sound's (output_sound.h), and both hand their
// packets to the one muxer (muxer.h), which interleaves them into the file (output_file.h). Each
// write into the file is checked, as is that the file is still the one at its name; the finished
// .mp4 gets its index at the front (index_copy.h), and the finished file is read back
// (read_back.h) and its frames counted against those written.
class OutputVideo {
 public:
  // Ready to store, the encoders running, but nothing written: an existing file is locked and
  // left as it is, and none is created yet. Null when the file cannot be written or locked or
  // the encoders cannot start; `why` then says so (OutputFile::open). No more than
  // `mostWriters` encoders work side by side.
  // `sounds` holds the sound of each input (null for none); a sound that cannot be stored
  // is named in one line on standard error, and the pictures are stored without it.
  // `colours` are those the frames come in and the file is stored and tagged in, what they
  // leave unspecified taken as described() takes it.
  static std::unique_ptr<OutputVideo> open(const std::string& name, int32_t rate, cv::Size size,
                                           const Colours& colours, std::string* why = nullptr,
                                           int mostWriters = std::numeric_limits<int>::max(),
                                           std::vector<std::unique_ptr<InputSound>> sounds = {},
                                           bool replaceAny = false);
  static constexpr const char* kBusy = OutputFile::kBusy;
  static constexpr const char* kRead = OutputFile::kRead;
  static constexpr const char* kNotOurs = OutputFile::kNotOurs;
  // Creates the file or empties it: only once the run's readers and writers run, so that a run
  // that cannot start leaves an existing file as it was. False, with `why` set, when the file
  // cannot be had.
  bool start(std::string& why);
  ~OutputVideo();

  // The next frame written is the first of input `number`, whose sound plays from there.
  // `lastFrames`: the frames it holds where it is the last input and they are known, so that
  // the reading back of the file's last group can begin before the end.
  void beginInput(int number, int64_t lastFrames = 0);
  // Adds a frame, in the colours given to open(); false once the file takes no more: a write
  // failed, the file is no longer at its name, or it was finished. `time` is the frame's own
  // time in its input, in milliseconds (negative when unknown): an input's sound starts at its
  // first frame's.
  bool write(const Planes& frame, double time = -1);
  // Finishes the file and checks it: true when the file at its name holds every frame
  // written and no stop signal came, which one line on standard error then says. Otherwise one
  // line on standard error says what happened. Only the first call does the work; any later
  // one, from any thread, waits for it and gives its answer. Without `readBack` the frames are
  // not counted again: a run that was asked to stop must end soon. A file never started is
  // left as it was, unsaid.
  bool finish(bool readBack = true);
  // A stop signal: the file is to be finished now, with the frames encoded by then rather
  // than every frame written (video_encoder.h), and without reading it back; a line then says
  // how many it holds, all of them if so, also when the file was already finished. Any
  // thread, at any time after the start.
  void cut();
  bool finished() const;
  // How many encoders work side by side.
  int writers() const;

 private:
  explicit OutputVideo(std::unique_ptr<OutputFile> file);
  // The "Stopped:" line, once.
  void sayStopped();
  bool prepare(int32_t rate, cv::Size size, const Colours& colours, int mostWriters,
               std::vector<std::unique_ptr<InputSound>> sounds, std::string& why);
  bool prepareSound(std::vector<std::unique_ptr<InputSound>> sounds);
  // Begins or follows the decoding of the last group as the file grows; under mutex_.
  void followLastGroup();
  // The steps of finish(), in order.
  void endStreams();
  bool moveIndexToFront(std::unique_ptr<LastGroupDecoding> decoding, FileContents& lastGroup);
  FileContents check(bool readBack, bool decodedAside, const FileContents& lastGroup);
  int64_t held(const FileContents& contents, bool trimmed);
  void sayWhatWasStored(bool readBack, const FileContents& contents);

  const std::unique_ptr<OutputFile> file_;
  const std::string& name_;
  bool started_ = false;
  std::atomic<bool> cut_{false};
  int32_t rate_ = 0;
  mutable std::mutex mutex_;
  int64_t written_ = 0;
  std::string failure_;  // why the file takes no more frames; empty while it does
  bool finished_ = false;
  bool stored_ = false;
  int64_t held_ = 0;                // frames in the finished file
  std::atomic<bool> whole_{false};  // finished holding every frame it could
  std::atomic<bool> stopSaid_{false};

  std::unique_ptr<Muxer> muxer_;
  std::unique_ptr<VideoEncoder> encoder_;
  int encoderThreads_ = 1;  // the threads the encoder was given
  // The sound is made on the thread that writes the frames, and at the finish on its thread.
  std::mutex soundMutex_;
  std::unique_ptr<OutputSound> sound_;
  // Where the last input's frames are known: the frame count the file ends at, the last group's
  // decoding begun before it, and whether the limits were asked whether it may begin.
  int64_t lastFrame_ = 0;
  bool earlyAsked_ = false;
  std::unique_ptr<LastGroupDecoding> decoding_;
};

}  // namespace cliptail
