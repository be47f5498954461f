// The one muxing stage: the pictures' packets and the sound's interleaved into the file.
#include "muxer.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "input_sound.h"
#include "library_log.h"
#include "sound_timeline.h"

namespace cliptail {
namespace {

// An .mp4 (.m4v) is written in fragments while the run goes, each whole in itself, so that the
// file plays up to its last fragment whatever ends the run; its index goes at the front once
// it is finished. The index is written with the first fragment, whose times it takes, so that
// the pictures start at 0 and the sound keeps its priming before them.
constexpr const char* kFragmentedFlags = "+frag_custom+delay_moov+default_base_moof";

// After every frame.
constexpr int64_t kLast = INT64_MAX;

}  // namespace

std::string writingApplication() { return std::string("Cliptail ") + CLIPTAIL_VERSION; }

int writeHeaderOf(AVFormatContext* muxer, const char* movflags) {
  AVDictionary* options = nullptr;
  if (movflags != nullptr) av_dict_set(&options, "movflags", movflags, 0);
  // The writing application is set between the two steps: the first puts libavformat's own there.
  int header = avformat_init_output(muxer, &options);
  av_dict_free(&options);
  if (header < 0) return header;
  av_dict_set(&muxer->metadata, "encoder", writingApplication().c_str(), 0);
  // Matroska's WritingApp and MP4's (c)too come from a key of their own (MP4 would otherwise
  // state libavformat there); elsewhere it would be one tag more.
  const char* name = muxer->oformat->name;
  if (std::strcmp(name, "mp4") == 0 || std::strcmp(name, "ipod") == 0 ||
      std::strcmp(name, "matroska") == 0 || std::strcmp(name, "webm") == 0) {
    av_dict_set(&muxer->metadata, "encoding_tool", writingApplication().c_str(), 0);
  }
  return avformat_write_header(muxer, nullptr);
}

int writeAll(int fd, const uint8_t* bytes, int size, int& error) {
  for (int left = size; left > 0;) {
    const ssize_t done = ::write(fd, bytes, static_cast<size_t>(left));
    if (done < 0 && errno == EINTR) continue;
    if (done <= 0) {
      error = done < 0 ? errno : EIO;
      return AVERROR(error);
    }
    bytes += done;
    left -= static_cast<int>(done);
  }
  return size;
}

int64_t seekIn(int fd, int64_t offset, int whence) {
  if (whence == AVSEEK_SIZE) {
    struct stat info;
    return fstat(fd, &info) == 0 ? info.st_size : AVERROR(errno);
  }
  const off_t at = lseek(fd, offset, whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : at;
}

Muxer::Muxer(const Container& container, int32_t rate, const int* fd,
             std::function<bool()> atItsName)
    : container_(container), rate_(rate), fd_(fd), atItsName_(std::move(atItsName)) {}

std::unique_ptr<Muxer> Muxer::open(const Container& container, const std::string& name,
                                   int32_t rate, const int* fd, std::function<bool()> atItsName,
                                   std::string& why) {
  std::unique_ptr<Muxer> muxer(new Muxer(container, rate, fd, std::move(atItsName)));
  if (avformat_alloc_output_context2(&muxer->muxer_, nullptr, container.muxer, name.c_str()) < 0) {
    why = "no container for its name";
    return nullptr;
  }
  // The program's own descriptor, so that every write's error is seen and the lock holds.
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  muxer->muxer_->pb = buffer == nullptr
                          ? nullptr
                          : avio_alloc_context(buffer, kBufferBytes, 1, muxer.get(), nullptr,
                                               &Muxer::writeBytes, &Muxer::seekBytes);
  if (muxer->muxer_->pb == nullptr) {
    av_free(buffer);
    why = "out of memory";
    return nullptr;
  }
  return muxer;
}

Muxer::~Muxer() {
  for (AVPacket*& packet : frames_) av_packet_free(&packet);
  for (Sound& sound : sounds_) av_packet_free(&sound.packet);
  if (muxer_ != nullptr) {
    if (muxer_->pb != nullptr) av_freep(&muxer_->pb->buffer);
    avio_context_free(&muxer_->pb);
    avformat_free_context(muxer_);
  }
}

int Muxer::writeBytes(void* self, uint8_t* bytes, int size) {
  auto* muxer = static_cast<Muxer*>(self);
  return writeAll(*muxer->fd_, bytes, size, muxer->writeError_);
}

int64_t Muxer::seekBytes(void* self, int64_t offset, int whence) {
  return seekIn(*static_cast<Muxer*>(self)->fd_, offset, whence);
}

void Muxer::fail(const std::string& why) {
  if (failure_.empty()) failure_ = why;
}

bool Muxer::writeHeader() {
  const int header = writeHeaderOf(muxer_, container_.fragmented ? kFragmentedFlags : nullptr);
  if (header < 0 || muxer_->pb->error < 0) {
    fail(writeError_ != 0 ? std::strerror(writeError_) : "the container refused the stream");
    return false;
  }
  headerWritten_ = true;
  avio_flush(muxer_->pb);
  return true;
}

bool Muxer::video(AVPacket* packet) {
  AVPacket* held = av_packet_alloc();
  std::lock_guard<std::mutex> lock(mutex_);
  // Past a packet not taken, the file would have a gap.
  if (held == nullptr || !failure_.empty()) {
    av_packet_free(&held);
    return false;
  }
  av_packet_move_ref(held, packet);
  frames_.push_back(held);
  ++received_;
  return drain();
}

void Muxer::sound(AVPacket* packet, int64_t tag, int64_t start) {
  AVPacket* held = av_packet_alloc();
  std::lock_guard<std::mutex> lock(mutex_);
  if (held == nullptr || !soundRefused_.empty()) {
    av_packet_free(&held);
    return;
  }
  av_packet_move_ref(held, packet);
  sounds_.push_back({held, tag, start});
}

void Muxer::soundReached(int64_t frames) {
  std::lock_guard<std::mutex> lock(mutex_);
  reached_ = frames;
  madeTo_ = frames;
  drain();
}

void Muxer::soundEnded(int64_t tag) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (endedAt_ > tag) endedAt_ = tag;
  drain();
}

void Muxer::soundFinished() {
  std::lock_guard<std::mutex> lock(mutex_);
  reached_ = kLast;
  drain();
}

std::string Muxer::soundRefused() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return soundRefused_;
}

bool Muxer::writeSound(AVPacket* packet) {
  AVStream* stream = muxer_->streams[packet->stream_index];
  av_packet_rescale_ts(packet, AVRational{1, kSoundRate}, stream->time_base);
  lastSoundDuration_ = packet->duration;
  const int written = soundRefused_.empty() ? av_interleaved_write_frame(muxer_, packet) : 0;
  av_packet_free(&packet);
  if (written >= 0) {
    ++soundWritten_;
    return true;
  }
  // A file that takes no more is the pictures' failure too; anything else is the sound's.
  if (muxer_->pb->error < 0) return false;
  soundRefused_ = "the container refused it (" + errorText(written) + ")";
  return true;
}

bool Muxer::writeFrame(AVPacket* packet) {
  const int64_t need = muxed_ + 1;
  AVStream* out = muxer_->streams[0];
  packet->stream_index = 0;
  packet->duration = 1;
  packet->pos = -1;
  av_packet_rescale_ts(packet, AVRational{1, rate_}, out->time_base);
  int status = av_interleaved_write_frame(muxer_, packet);
  av_packet_free(&packet);
  // The sound up to the end of the next frame, so that the file holds the sound of the frames
  // it holds, whenever the run ends.
  while (status >= 0 && !sounds_.empty() && sounds_.front().tag <= need) {
    if (!writeSound(sounds_.front().packet)) status = AVERROR(EIO);
    sounds_.pop_front();
  }
  const bool ended = soundExpected_ && (endedAt_ <= need || !soundRefused_.empty());
  if (!soundRefused_.empty()) endedAt_ = std::min(endedAt_, need);
  // A sound that has ended gives no packets for the frames to be interleaved with.
  // A piece holds the frame with its sound, so that the pieces written hold the sound of
  // their frames. The first is cut once the sound has a packet in it too, the times of whose
  // start the index written with it then states.
  const bool cutHere = container_.inPieces && (!soundExpected_ || ended || soundWritten_ > 0);
  if (status >= 0 && (ended || cutHere)) status = av_interleaved_write_frame(muxer_, nullptr);
  if (status >= 0 && cutHere) status = av_write_frame(muxer_, nullptr);
  if (status >= 0) avio_flush(muxer_->pb);
  if (status < 0 || muxer_->pb->error < 0) {
    fail(writeError_ != 0 ? std::strerror(writeError_) : "the container refused a frame");
    return false;
  }
  if (cutHere) wholeBytes_ = avio_tell(muxer_->pb);
  ++muxed_;
  if (!atItsName_()) {
    fail("it was removed or replaced while being written");
    return false;
  }
  return true;
}

bool Muxer::drain() {
  while (failure_.empty() && !frames_.empty()) {
    const int64_t need = muxed_ + 1;
    // The frame waits for the sound of its time, unless no more comes.
    if (soundExpected_ && endedAt_ > need && soundRefused_.empty() && reached_ < need) break;
    if (!headerWritten_ && !writeHeader()) break;
    AVPacket* packet = frames_.front();
    frames_.pop_front();
    if (!writeFrame(packet)) break;
  }
  if (!failure_.empty()) {
    for (AVPacket*& packet : frames_) av_packet_free(&packet);
    frames_.clear();
  }
  return failure_.empty();
}

bool Muxer::finish() {
  std::lock_guard<std::mutex> lock(mutex_);
  reached_ = kLast;
  drain();
  // A file that got no frame still gets its header: it is a video of none.
  if (failure_.empty() && !headerWritten_) writeHeader();
  if (!headerWritten_) return false;
  // The sound made past the last frame the file holds (the encoders cut short) is left out.
  const int64_t end = frameSample(muxed_, rate_);
  bool written = true;
  // Those that did not go in with the frames, in the order given.
  for (Sound& sound : sounds_) {
    const bool past = madeTo_ > muxed_ && sound.tag > muxed_ && sound.start >= end;
    if (written && failure_.empty() && !past) {
      written = writeSound(sound.packet);
    } else {
      av_packet_free(&sound.packet);
    }
  }
  sounds_.clear();
  if (!written)
    fail(writeError_ != 0 ? std::strerror(writeError_) : "the sound could not be written");
  if (av_write_trailer(muxer_) < 0 || muxer_->pb->error < 0) {
    fail(writeError_ != 0 ? std::strerror(writeError_) : "the container could not be finished");
  }
  return failure_.empty();
}

std::string Muxer::failure() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return failure_;
}

int64_t Muxer::muxed() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return muxed_;
}

int64_t Muxer::received() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return received_;
}

int64_t Muxer::wholeBytes() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return wholeBytes_;
}

int Muxer::writeError() const { return writeError_; }

bool Muxer::headerWritten() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return headerWritten_;
}

int64_t Muxer::lastSoundDuration() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lastSoundDuration_;
}

int Muxer::soundStream() const { return muxer_->nb_streams > 1 ? 1 : -1; }

}  // namespace cliptail
