// The sound of the join, made a step at a time: what the file stores and the window plays.
#include "joined_sound.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavutil/audio_fifo.h>
}

#include "sound_timeline.h"

namespace cliptail {

int soundChannels(const std::vector<int>& inputChannels) {
  int channels = 0;
  for (const int input : inputChannels) {
    if (input > 0) channels = std::max(channels, input == 1 ? 1 : 2);
  }
  return channels;
}

JoinedSound::JoinedSound(int32_t rate, int channels,
                         std::vector<std::unique_ptr<InputSound>> inputs,
                         std::function<void(const InputSound&)> ended)
    : rate_(rate),
      channels_(channels),
      ended_(std::move(ended)),
      silence_(static_cast<size_t>(kStep), 0.0f) {
  for (auto& input : inputs) {
    if (input) {
      const int number = input->number();
      waitingStoppers_.push_back(input->waitingStopper());
      inputs_[number] = std::move(input);
    }
  }
}

void JoinedSound::beginInput(int number, int64_t frame) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  partFrames_.push_back(frame);
  partInputs_.push_back(number);
  partStarts_.push_back(-1);
  partTimes_.emplace_back();
}

void JoinedSound::frameShown(double ms) {
  std::lock_guard<std::mutex> lock(partsMutex_);
  if (partStarts_.empty()) return;
  if (partStarts_.back() < 0) partStarts_.back() = std::max(0.0, ms);
  std::vector<double>& times = partTimes_.back();
  if (times.empty()) {
    times.push_back(partStarts_.back());
  } else {
    const double step =
        times.size() > 1 ? times.back() - times[times.size() - 2] : 1000.0 / std::max(rate_, 1);
    times.push_back(followedTime(times.back(), step, ms));
  }
}

int64_t JoinedSound::make(AVAudioFifo* into, int64_t upTo) {
  std::vector<int64_t> starts;
  std::vector<int> numbers;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    for (const int64_t frame : partFrames_) starts.push_back(frameSample(frame, rate_));
    numbers = partInputs_;
  }
  const Due due = dueAt(starts, made_, upTo);
  if (due.samples == 0) return 0;
  // A part that is over has given all it may: the rest of its sound is not wanted.
  for (; part_ < due.part; ++part_) release(numbers[part_]);
  const auto found = inputs_.find(numbers[due.part]);
  InputSound* input = found == inputs_.end() ? nullptr : found->second.get();
  if (input != nullptr && made_ == starts[due.part]) {
    std::lock_guard<std::mutex> lock(partsMutex_);
    input->startAt(partStarts_[due.part]);
    landing_ = false;
  }
  // From the part's first step: an average rate that its frames do not keep (a still that
  // makes a screen recording's 10 fps of 30) is left at once.
  if (input != nullptr && input->followsFrames()) follow(*input, due.part);
  const int64_t n = std::min(due.samples, kStep);
  const int64_t got = input != nullptr ? input->read(into, channels_, n) : 0;
  if (got < n) {
    std::vector<void*> planes(static_cast<size_t>(channels_), silence_.data());
    if (av_audio_fifo_write(into, planes.data(), static_cast<int>(n - got)) < n - got) return -1;
  }
  made_ += n;
  return n;
}

void JoinedSound::follow(InputSound& input, size_t part) {
  double position = input.position();
  if (std::isnan(position)) return;
  double now;
  double wanted;
  {
    std::lock_guard<std::mutex> lock(partsMutex_);
    now = mapAt(partTimes_[part], partFrames_[part], rate_, made_, 0);
    wanted = mapAt(partTimes_[part], partFrames_[part], rate_, made_, kFollowAhead);
  }
  // A step between frames too long to follow: what the sound holds between them is cut, and
  // ahead of it the sound goes on as it is, rather than rush to where it will jump.
  if (now - position > kFollowCut) {
    input.skip(now - position);
    position = input.position();
    if (std::isnan(position)) return;
    landing_ = false;
  }
  if (wanted - now > kFollowCut + 4 * kFollowAhead) return;
  const Stretching next = followedStretch({input.stretch(), landing_}, position, now, wanted);
  landing_ = next.landing;
  input.restretch(next.stretch);
}

void JoinedSound::release(int number) {
  const auto found = inputs_.find(number);
  if (found == inputs_.end()) return;
  if (ended_) ended_(*found->second);
  inputs_.erase(found);
}

void JoinedSound::stopWaiting() const {
  for (const std::function<void()>& stop : waitingStoppers_) stop();
}

void JoinedSound::endAll() {
  while (!inputs_.empty()) release(inputs_.begin()->first);
}

}  // namespace cliptail
