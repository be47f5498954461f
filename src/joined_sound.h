// The sound of the join, made a step at a time: what the file stores and the window plays.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "input_sound.h"

struct AVAudioFifo;

namespace cliptail {

// The output's channels for inputs of these channels (0 for one without sound): mono when
// every input with sound is mono, else stereo; 0 when none has sound.
int soundChannels(const std::vector<int>& inputChannels);

// The sound of the join, as the output stores it and the window plays it: every input's sound
// in its part, one after the other, a part's sound cut or filled with silence to the length
// of its frames, and its stretch changed where it would stray from their own times (what lies
// between two frames too far apart to follow is cut; a sound at its own speed is left as it
// is). Made a step at a time, each decided at its start from the frames' times known then, so
// that the same steps with the same times make the same sound, sample for sample.
class JoinedSound {
 public:
  // Samples made at a time: the sound of a frame at low rates, a fraction at high ones.
  static constexpr int64_t kStep = 4096;

  // At `rate` frames per second, `channels` channels; `inputs` holds the sound of each input by
  // its number, null for none. `ended` learns each input's sound as its part is over.
  JoinedSound(int32_t rate, int channels, std::vector<std::unique_ptr<InputSound>> inputs,
              std::function<void(const InputSound&)> ended);
  JoinedSound(const JoinedSound&) = delete;
  JoinedSound& operator=(const JoinedSound&) = delete;

  // Output frame `frame` (from 0) is the first of input `number`; before that frame's sound is
  // made.
  void beginInput(int number, int64_t frame);
  // The frame just added shows the time `ms` of its input (its own timestamp, negative when
  // unknown): the first of a part is where its sound starts.
  void frameShown(double ms);
  // Appends to `into` (planar float of the channels given) the next step of the sound, up to
  // sample `upTo` at most: the samples made, 0 when none are due, -1 when there was no memory.
  int64_t make(AVAudioFifo* into, int64_t upTo);
  // The samples made so far, from the output's start.
  int64_t made() const { return made_; }
  // Ends every part: the rest of its sound is not wanted.
  void endAll();
  // Its inputs' sound is taken from what their demuxers have given, none waited for: the
  // output is finishing, and an input may be stalled. From any thread.
  void stopWaiting() const;

 private:
  void release(int number);
  // Keeps the sound of `input`, read next for `part`, with its frames' own times.
  void follow(InputSound& input, size_t part);

  const int32_t rate_;
  const int channels_;
  const std::function<void(const InputSound&)> ended_;
  std::map<int, std::unique_ptr<InputSound>> inputs_;
  std::vector<std::function<void()>> waitingStoppers_;  // of every input, released or not
  std::vector<float> silence_;

  // The frames are added on one thread and the sound may be made on another.
  std::mutex partsMutex_;
  std::vector<int64_t> partFrames_;  // the first frame of each part
  std::vector<int> partInputs_;      // and its input
  std::vector<double> partStarts_;   // and the own time of that frame, in ms; -1 until known
  std::vector<std::vector<double>> partTimes_;  // and of each of its frames, as followed

  int64_t made_ = 0;
  size_t part_ = 0;       // the part being made
  bool landing_ = false;  // its sound's stretch brings it back to its frames
};

}  // namespace cliptail
