// The output: the stages that store the frames and their sound into the one file, and the
// finish that checks it.
#include "output_video.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "cores.h"
#include "hidden_copies.h"
#include "index_copy.h"
#include "last_group.h"
#include "muxer.h"
#include "output_sound.h"
#include "process_limits.h"
#include "video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {

std::string storedLine(int64_t frames, const std::string& name) {
  return "Stored " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in '" +
         name + "'.";
}

OutputVideo::OutputVideo(std::unique_ptr<OutputFile> file)
    : file_(std::move(file)), name_(file_->name()) {}

OutputVideo::~OutputVideo() {
  decoding_.reset();
  encoder_.reset();
  sound_.reset();
  muxer_.reset();
}

std::unique_ptr<OutputVideo> OutputVideo::open(const std::string& name, int32_t rate, cv::Size size,
                                               const Colours& colours, std::string* why,
                                               int mostWriters,
                                               std::vector<std::unique_ptr<InputSound>> sounds,
                                               bool replaceAny) {
  std::string reason;
  std::unique_ptr<OutputFile> file = OutputFile::open(name, replaceAny, reason);
  std::unique_ptr<OutputVideo> output(file ? new OutputVideo(std::move(file)) : nullptr);
  if (output && !output->prepare(rate, size, colours, mostWriters, std::move(sounds), reason)) {
    output.reset();
  }
  if (why != nullptr) *why = reason;
  return output;
}

bool OutputVideo::start(std::string& why) {
  started_ = file_->create(why);
  // The file's lock is held: a copy of it that no run holds is one a killed run left.
  char* real =
      started_ && muxer_->container().fragmented ? realpath(name_.c_str(), nullptr) : nullptr;
  if (real != nullptr) {
    const std::filesystem::path target(real);
    std::free(real);
    removeLeftCopies(target.parent_path(), target.filename());
  }
  return started_;
}

bool OutputVideo::prepare(int32_t rate, cv::Size size, const Colours& colours, int mostWriters,
                          std::vector<std::unique_ptr<InputSound>> sounds, std::string& why) {
  rate_ = rate;
  const Container* container = containerFor(name_.c_str());
  muxer_ = container == nullptr ? nullptr
                                : Muxer::open(
                                      *container, name_, rate, file_->descriptor(),
                                      [this] { return file_->atItsName(); }, why);
  if (container == nullptr) why = "no container for its name";
  if (!muxer_) return false;
  AVFormatContext* muxer = muxer_->context();
  // Before the sound's stream, which takes the next index.
  AVStream* stream = avformat_new_stream(muxer, nullptr);
  if (stream == nullptr) {
    why = "out of memory";
    return false;
  }
  const VideoCodec& videoCodec = container->video;
  // As many as the cores take without a window: the run's sizing leaves a window its two.
  encoderThreads_ = std::min(encoderThreads(videoCodec, usableCores(), size, false), mostWriters);
  encoder_ = VideoEncoder::start(
      videoCodec, size, rate, encoderThreads_, (muxer->oformat->flags & AVFMT_GLOBALHEADER) != 0,
      [this](AVPacket* packet) { return muxer_->video(packet); }, why, colours);
  if (!encoder_) return false;
  // The stream as the encoder makes it: an odd side one pixel shorter.
  AVCodecParameters* codec = stream->codecpar;
  if (avcodec_parameters_copy(codec, encoder_->stream()) < 0) {
    why = "out of memory";
    return false;
  }
  // The codec's own tag where the container takes it (DIV3), else the container's own, as
  // OpenCV's writer does.
  codec->codec_tag = codec->codec_id == AV_CODEC_ID_MSMPEG4V3 ? MKTAG('D', 'I', 'V', '3') : 0;
  const AVCodecTag* const* tags = muxer->oformat->codec_tag;
  if (tags != nullptr && av_codec_get_id(tags, codec->codec_tag) != codec->codec_id) {
    codec->codec_tag = av_codec_get_tag(tags, codec->codec_id);
  }
  stream->time_base = AVRational{1, rate};
  stream->avg_frame_rate = AVRational{rate, 1};
  stream->r_frame_rate = AVRational{rate, 1};
  return sounds.empty() || prepareSound(std::move(sounds));
}

bool OutputVideo::prepareSound(std::vector<std::unique_ptr<InputSound>> sounds) {
  std::string cannot;
  sound_ = OutputSound::open(*muxer_, name_.c_str(), rate_, std::move(sounds), cannot);
  if (!sound_ && !cannot.empty()) {
    std::fprintf(stderr,
                 "The sound cannot be stored in '%s' (%s); the pictures are stored without it.\n",
                 name_.c_str(), cannot.c_str());
  }
  if (sound_) muxer_->expectSound();
  // Each frame waits in the muxer for the sound of its time, which comes just after it; a
  // group's may, which lasts 12 s at 1 fps.
  muxer_->context()->max_interleave_delta = av_rescale(kGroupFrames + 1, AV_TIME_BASE, rate_);
  return true;
}

void OutputVideo::beginInput(int number, int64_t lastFrames) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sound_ && !finished_) sound_->beginInput(number, written_);
  if (lastFrames > 0) lastFrame_ = written_ + lastFrames;
}

namespace {

// x264's longest group of pictures (its keyint): from this many frames before the end the last
// group is decoded as it is written, rather than all of it once the file is finished; a group
// begun earlier is ended by a keyframe before the end.
constexpr int64_t kLongestGroup = 250;

// Whether the limits leave room for a decoder beside the encoders, on `threads` threads: where
// they bind, the last group is decoded at the finish, on the threads the encoders had.
bool roomBeside(int threads) {
  constexpr int64_t kRoom = int64_t{1} << 30;
  const MemoryLeft memory = memoryLeft();
  return threadsLeft() >= 2 * threads + 16 && memory.address >= kRoom && memory.resident >= kRoom;
}

}  // namespace

void OutputVideo::followLastGroup() {
  if (!muxer_->container().fragmented || !failure_.empty() || finished_ || cut_.load()) return;
  if (!decoding_ && !earlyAsked_ && lastFrame_ > 0 && written_ >= lastFrame_ - kLongestGroup) {
    earlyAsked_ = true;
    if (roomBeside(encoderThreads_)) {
      decoding_ = std::make_unique<LastGroupDecoding>(name_, muxer_->wholeBytes(), encoderThreads_,
                                                      cut_, lastFrame_ - kLongestGroup);
    }
  }
  if (decoding_) decoding_->grew(muxer_->muxed(), muxer_->wholeBytes());
}

bool OutputVideo::write(const Planes& frame, double time) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || finished_ || !failure_.empty()) return false;
  }
  const bool added = encoder_->add(frame);
  int64_t written;
  bool taken;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (added) ++written_;
    if (added && started_) followLastGroup();
    if (added && sound_) sound_->frameShown(time);
    if (failure_.empty()) failure_ = muxer_->failure();
    if (failure_.empty() && !added && !finished_) failure_ = encoder_->failure();
    written = written_;
    taken = added && failure_.empty() && !finished_;
  }
  // Pushed as the frames go, outside the lock: a stalled input holds its read until finish()
  // tells it to stop waiting.
  if (taken && sound_) {
    std::lock_guard<std::mutex> lock(soundMutex_);
    sound_->follow(written);
  }
  return added && taken;
}

void OutputVideo::endStreams() {
  // The sound up to the last frame goes in beside the encoder's last packets; after a cut, up
  // to the frames the encoder handed over.
  if (sound_ && !cut_.load()) {
    std::lock_guard<std::mutex> lock(soundMutex_);
    sound_->finish(written_);
  }
  std::string encoding;
  const bool encoded = encoder_->finish(encoding);
  if (failure_.empty()) failure_ = muxer_->failure();
  if (failure_.empty() && !encoded) {
    failure_ = encoding.empty() ? "the video encoder failed" : encoding;
  }
  if (sound_) {
    std::lock_guard<std::mutex> lock(soundMutex_);
    sound_->finish(muxer_->received());
  }
  if (!muxer_->finish() && failure_.empty()) failure_ = muxer_->failure();
}

bool OutputVideo::moveIndexToFront(std::unique_ptr<LastGroupDecoding> decoding,
                                   FileContents& lastGroup) {
  // The last group of pictures, the most of the reading back, is decoded from the fragments
  // while they are copied, the copy holding the same packets.
  if (decoding) decoding->fileFinished(muxer_->muxed());
  IndexCopy copy;
  const std::string why = cliptail::moveIndexToFront(
      name_, *file_->descriptor(), muxer_->context(), sound_ ? sound_->stream() : -1,
      muxer_->lastSoundDuration(), cut_, [this] { return file_->atItsName(); }, copy);
  if (why.empty()) {
    file_->replacedBy(copy.fd, copy.device, copy.inode);
  } else if (!cut_.load()) {
    std::fprintf(stderr,
                 "The index of '%s' stays in pieces along the file, as a copy with it at the "
                 "front could not be written (%s); it plays all the same.\n",
                 name_.c_str(), why.c_str());
  }
  if (!decoding) return false;
  lastGroup.decodes = decoding->result();
  return true;
}

FileContents OutputVideo::check(bool readBack, bool decodedAside, const FileContents& lastGroup) {
  FileContents contents;
  contents.frames = muxer_->muxed();
  contents.decodes = true;
  if ((readBack || !failure_.empty()) && !cut_.load()) {
    // With its last group decoded aside, the file now at the name is read as a player reads
    // it, its first picture and its sound decoded.
    FileContents read = decodedAside
                            ? cliptail::readBack(name_, cut_, 1, contents.frames, Decoded::kFirst)
                            : cliptail::readBack(name_, cut_, encoderThreads_, contents.frames);
    if (decodedAside) read.decodes = read.decodes && lastGroup.decodes;
    // Given up for a stop signal: the frames muxed are what the file holds.
    if (!read.cut) contents = read;
  }
  return contents;
}

int64_t OutputVideo::held(const FileContents& contents, bool trimmed) {
  int64_t held = contents.frames;
  // A write cut short leaves the last frame in the file cut too: only whole ones count.
  if (!failure_.empty() && held > 0 && !trimmed) --held;
  const bool cutShort = cut_.load() && failure_.empty() && held < written_;
  if (failure_.empty() && held < written_ && !cutShort) failure_ = "frames are missing from it";
  if (failure_.empty() && held > 0 && !contents.decodes) {
    failure_ = "its frames do not decode at the size it states";
  }
  if (failure_.empty() && held > written_) {
    failure_ = "it holds more frames than were written, so something else wrote into it too";
  }
  return held;
}

void OutputVideo::sayWhatWasStored(bool readBack, const FileContents& contents) {
  if (sound_) {
    for (const std::string& note : sound_->notes()) std::fprintf(stderr, "%s\n", note.c_str());
    // Read back as a player plays it: the sound of every frame held, in packets that decode.
    const double shortBy = static_cast<double>(held_) / rate_ - contents.soundSeconds;
    if (readBack && held_ > 0 && sound_->whole() && (!contents.soundDecodes || shortBy > 0.04)) {
      std::fprintf(stderr, "The sound in '%s' %s; its pictures are whole.\n", name_.c_str(),
                   contents.soundSeconds < 0 ? "is missing"
                   : !contents.soundDecodes  ? "does not decode to its end"
                                             : "ends before its pictures do");
    }
  }
  // A stop is said whenever it came, also when the file holds every frame read.
  stored_ = failure_.empty() && !cut_.load();
  whole_.store(failure_.empty());
  if (failure_.empty() && cut_.load()) {
    sayStopped();
  } else if (!failure_.empty()) {
    std::fprintf(stderr,
                 "Could not store the whole video into '%s' (%s); it holds %lld of the %lld "
                 "frames written.\n",
                 name_.c_str(), failure_.c_str(), static_cast<long long>(held_),
                 static_cast<long long>(written_));
  }
  // On standard error whatever it is connected to, so that a script's log has it too; the
  // report on standard output stays as a script parses it.
  if (stored_) std::fprintf(stderr, "%s\n", storedLine(written_, name_).c_str());
}

bool OutputVideo::finish(bool readBack) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return stored_;
  finished_ = true;
  // The sound up to the last frame is not to wait for an input's read that a stalled network
  // or FIFO holds.
  if (sound_) sound_->stopWaiting();
  if (!started_) {
    std::string ignored;
    encoder_->finish(ignored);
    file_->close();
    return false;
  }
  // Begun before the end, or now as the encoder drains, on the cores it leaves free
  // (last_group.h).
  std::unique_ptr<LastGroupDecoding> decoding = std::move(decoding_);
  if (!readBack || !muxer_->container().fragmented || !failure_.empty() || cut_.load()) {
    decoding.reset();
  } else if (!decoding) {
    decoding =
        std::make_unique<LastGroupDecoding>(name_, muxer_->wholeBytes(), encoderThreads_, cut_);
  }
  endStreams();
  const bool atItsName = file_->atItsName();
  if (failure_.empty() && !atItsName) failure_ = "it was removed or replaced while being written";
  const Container& container = muxer_->container();
  const int fd = *file_->descriptor();
  // A file in pieces that took no more ends at its last whole piece, every frame in it whole.
  const bool trimmed = container.inPieces && muxer_->writeError() != 0 && atItsName &&
                       ftruncate(fd, muxer_->wholeBytes()) == 0;
  // A stop leaves the fragments as they are: the copy would take as long as the file is.
  FileContents lastGroup;
  const bool decodedAside = container.fragmented && failure_.empty() && atItsName && !cut_.load() &&
                            moveIndexToFront(std::move(decoding), lastGroup);
  // Matroska's muxer makes a file of no frames that no reader opens, nor this program's check
  // before it replaces a file: such a file is left empty instead, which a later run replaces.
  // One cut back to before its first cluster is left empty too, by then.
  const bool matroska =
      std::strcmp(container.muxer, "matroska") == 0 || std::strcmp(container.muxer, "webm") == 0;
  if (muxer_->headerWritten() && muxer_->muxed() == 0 && atItsName && matroska &&
      ftruncate(*file_->descriptor(), 0) != 0 && failure_.empty()) {
    failure_ = std::strerror(errno);
  }
  const FileContents contents =
      atItsName ? check(readBack, decodedAside, lastGroup) : FileContents{};
  readBack = readBack && !contents.cut && !cut_.load();
  held_ = atItsName ? held(contents, trimmed) : held(FileContents{}, trimmed);
  // The file is whole, or as whole as it will be: another run may have it now.
  file_->close();
  sayWhatWasStored(readBack && atItsName, contents);
  return stored_;
}

void OutputVideo::cut() {
  cut_.store(true);
  encoder_->cut();
  // Too late to leave anything out: the file was finished with every frame.
  if (whole_.load()) sayStopped();
}

void OutputVideo::sayStopped() {
  if (stopSaid_.exchange(true)) return;
  if (held_ < written_) {
    std::fprintf(stderr,
                 "Stopped: '%s' holds the first %lld of the %lld frames read; those still being "
                 "encoded were left out.\n",
                 name_.c_str(), static_cast<long long>(held_), static_cast<long long>(written_));
  } else {
    std::fprintf(stderr, "Stopped: '%s' holds all %lld frames read.\n", name_.c_str(),
                 static_cast<long long>(held_));
  }
}

bool OutputVideo::finished() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return finished_;
}

int OutputVideo::writers() const { return encoder_ ? encoder_->workers() : 0; }

}  // namespace cliptail
