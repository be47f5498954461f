#include "output_video.h"

#include <fcntl.h>
#include <strings.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <opencv2/videoio/registry.hpp>
#include <system_error>
#include <thread>
#include <vector>

#include "hidden_copies.h"
#include "output_sound.h"
#include "video_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
}

namespace cliptail {
namespace {
// FFmpeg takes "pipe:1.avi" or "tcp://host/x.avi" as somewhere other than a file; with this
// prefix a name always means the file it names.
std::string fileUrl(const std::string& name) { return "file:" + name; }

// Writes every byte into `fd`, or sets `error` to why not.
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

// Writes the container's header, the program named in it as the writing application, with
// these MP4 flags.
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

// An .mp4 (.m4v) is written in fragments while the run goes, each whole in itself, so that the
// file plays up to its last fragment whatever ends the run; its index goes at the front once
// it is finished. The index is written with the first fragment, whose times it takes, so that
// the pictures start at 0 and the sound keeps its priming before them.
constexpr const char* kFragmentedFlags = "+frag_custom+delay_moov+default_base_moof";

bool isMp4(const AVFormatContext* muxer) {
  return std::strcmp(muxer->oformat->name, "mp4") == 0 ||
         std::strcmp(muxer->oformat->name, "ipod") == 0;
}

bool isMatroska(const AVFormatContext* muxer) {
  return std::strcmp(muxer->oformat->name, "matroska") == 0 ||
         std::strcmp(muxer->oformat->name, "webm") == 0;
}

// What a finished file holds, read as a player reads it: its frames, counted as packets of
// its video stream, and whether the first and the last of them decode, whole, at the size the
// file states; and how long its sound plays, every packet of it decoded. A count alone passes
// a file whose header does not match its frames, or whose sound does not play.
struct FileContents {
  int64_t frames = 0;
  bool decodes = false;
  double soundSeconds = -1;  // none without a sound stream
  bool soundDecodes = true;
  bool cut = false;  // the reading was given up, and says nothing
};

// A decoder for `stream` on `threads` threads that reports damage as an error, not in lines of
// its own; null when there is none.
AVCodecContext* openDecoder(const AVCodecParameters* stream, int threads = 1) {
  const AVCodec* codec = avcodec_find_decoder(stream->codec_id);
  AVCodecContext* decoder = codec == nullptr ? nullptr : avcodec_alloc_context3(codec);
  if (decoder == nullptr) return nullptr;
  decoder->thread_count = threads;
  decoder->err_recognition = AV_EF_EXPLODE;
  // The damage is reported here, as one line; the decoder's own would be dozens.
  decoder->log_level_offset = AV_LOG_TRACE;
  if (avcodec_parameters_to_context(decoder, stream) < 0 ||
      avcodec_open2(decoder, codec, nullptr) < 0) {
    avcodec_free_context(&decoder);
  }
  return decoder;
}

// Hands `packet` (null to drain) to the decoder and takes every frame it gives: false on an
// error, or a frame `accept` refuses.
template <typename Accept>
bool decodeInto(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, Accept accept) {
  bool whole = avcodec_send_packet(decoder, packet) >= 0;
  for (int got = 0; whole && got >= 0;) {
    got = avcodec_receive_frame(decoder, frame);
    whole = got >= 0 ? accept(*frame) : got == AVERROR(EAGAIN) || got == AVERROR_EOF;
    av_frame_unref(frame);
  }
  return whole;
}

// Whether `packets`, a keyframe and those after it, decode without an error into frames of
// the stream's stated size, decoded on `threads` threads.
bool decodesAtItsSize(const AVCodecParameters* stream, const std::vector<AVPacket*>& packets,
                      const std::atomic<bool>& cut, int threads = 1) {
  AVCodecContext* decoder = openDecoder(stream, threads);
  AVFrame* frame = av_frame_alloc();
  bool whole = decoder != nullptr && frame != nullptr;
  for (size_t i = 0; whole && !cut.load() && i < packets.size(); ++i) {
    whole = decodeInto(decoder, packets[i], frame, [stream](const AVFrame& got) {
      return got.width == stream->width && got.height == stream->height &&
             got.decode_error_flags == 0;
    });
  }
  av_frame_free(&frame);
  avcodec_free_context(&decoder);
  return whole;
}

// A stop signal gives the reading up (`cut`): a long file would take seconds to read.
int readingCut(void* cut) { return static_cast<const std::atomic<bool>*>(cut)->load() ? 1 : 0; }

// Which of a file's pictures are decoded as it is read back: the first and the last group of
// pictures, or one of the two (the sound, then, with the first).
enum class Decoded { kFirstAndLastGroup, kFirst, kLastGroup };

// `threads`: those the encoder had, free by now, for the last group of pictures, which from
// x264 is up to 250 frames: on one thread a noisy 1920x1080 one took 13 s to decode.
FileContents contentsOf(const std::string& name, const std::atomic<bool>& cut, int threads,
                        Decoded decoded = Decoded::kFirstAndLastGroup) {
  const bool firstToo = decoded != Decoded::kLastGroup;
  const bool lastToo = decoded != Decoded::kFirst;
  FileContents contents;
  AVFormatContext* file = avformat_alloc_context();
  if (file == nullptr) return contents;
  file->interrupt_callback.callback = readingCut;
  file->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cut);
  if (avformat_open_input(&file, fileUrl(name).c_str(), nullptr, nullptr) < 0) {
    contents.cut = cut.load();
    return contents;
  }
  std::vector<AVPacket*> first;
  std::vector<AVPacket*> last;  // from the last keyframe on
  AVPacket* packet = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  // The stream as the header states it: asking the decoder for the stream's details would
  // put the size it decodes in place of the size stated.
  const int video = av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio =
      video < 0 ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  AVCodecContext* sound =
      audio < 0 || !firstToo ? nullptr : openDecoder(file->streams[audio]->codecpar);
  int64_t samples = 0;
  const auto countSamples = [&samples](const AVFrame& got) {
    samples += got.nb_samples;
    return got.decode_error_flags == 0;
  };
  if (audio >= 0 && firstToo) contents.soundDecodes = sound != nullptr && frame != nullptr;
  while (video >= 0 && packet != nullptr && !cut.load() && av_read_frame(file, packet) >= 0) {
    if (packet->stream_index == video && packet->size > 0) {
      ++contents.frames;
      if (firstToo && contents.frames == 1) first.push_back(av_packet_clone(packet));
      if ((packet->flags & AV_PKT_FLAG_KEY) != 0) {
        for (AVPacket*& p : last) av_packet_free(&p);
        last.clear();
      }
      if (lastToo) last.push_back(av_packet_clone(packet));
    } else if (packet->stream_index == audio && sound != nullptr && contents.soundDecodes) {
      contents.soundDecodes = decodeInto(sound, packet, frame, countSamples);
    }
    av_packet_unref(packet);
  }
  // A decoder that could not have its threads (a limit on them or on memory) says nothing of
  // the file: one thread then decides.
  const AVCodecParameters* stated = video < 0 ? nullptr : file->streams[video]->codecpar;
  contents.decodes = contents.frames > 0 && (!firstToo || decodesAtItsSize(stated, first, cut)) &&
                     (!lastToo || (threads > 1 && decodesAtItsSize(stated, last, cut, threads)) ||
                      decodesAtItsSize(stated, last, cut));
  if (sound != nullptr && contents.soundDecodes) {
    contents.soundDecodes = decodeInto(sound, nullptr, frame, countSamples);
    contents.soundSeconds = static_cast<double>(samples) / sound->sample_rate;
  }
  contents.cut = cut.load();
  for (AVPacket*& p : first) av_packet_free(&p);
  for (AVPacket*& p : last) av_packet_free(&p);
  avcodec_free_context(&sound);
  av_frame_free(&frame);
  av_packet_free(&packet);
  avformat_close_input(&file);
  return contents;
}

}  // namespace

int videoBackend() {
  static const int backend =
      cv::videoio_registry::hasBackend(cv::CAP_FFMPEG) ? cv::CAP_FFMPEG : cv::CAP_ANY;
  return backend;
}

std::string storedLine(int64_t frames, const std::string& name) {
  return "Stored " + std::to_string(frames) + (frames == 1 ? " frame" : " frames") + " in '" +
         name + "'.";
}

bool holdsVideo(const char* name) { return videoCodecFor(name).encoder != nullptr; }

bool isStorageError(int error) {
  return error == ENOSPC || error == EDQUOT || error == EFBIG || error == EIO || error == EROFS;
}

std::string writingApplication() { return std::string("Cliptail ") + CLIPTAIL_VERSION; }

bool mayReplace(int64_t bytes, const std::string& tag) {
  return bytes == 0 || tag == "Cliptail" || tag.rfind("Cliptail ", 0) == 0;
}

std::string writingApplicationOf(int fd) {
  AVDictionary* options = nullptr;
  // The file alone: a playlist or a reference in it is not followed to other files or hosts.
  av_dict_set(&options, "protocol_whitelist", "file", 0);
  AVFormatContext* file = nullptr;
  const std::string path = fileUrl("/proc/self/fd/" + std::to_string(fd));
  const int opened = avformat_open_input(&file, path.c_str(), nullptr, &options);
  av_dict_free(&options);
  std::string tag;
  // Each demuxer names the tag as its container does: AVI's ISFT reads as "software", the
  // others' (Matroska's ENCODER, MOV's and MP4's (c)too, ASF's WM/EncodingSettings) as "encoder".
  for (const char* key : {"encoder", "software"}) {
    const AVDictionaryEntry* entry =
        opened < 0 ? nullptr : av_dict_get(file->metadata, key, nullptr, 0);
    if (entry != nullptr && tag.empty()) tag = entry->value;
  }
  avformat_close_input(&file);
  return tag;
}

namespace {

// Where the link at `name` points, when it is one whose target does not exist; else "".
std::string missingLinkTarget(const std::string& name) {
  std::error_code error;
  if (!std::filesystem::is_symlink(std::filesystem::symlink_status(name, error))) return "";
  const std::filesystem::path target = std::filesystem::read_symlink(name, error);
  return error ? "" : target.string();
}

// Whether the regular file open at `fd` is one this program may replace unasked.
bool replaceable(int fd) {
  struct stat info;
  return fstat(fd, &info) == 0 && mayReplace(info.st_size, writingApplicationOf(fd));
}

}  // namespace

bool replaceableAt(const std::string& name) {
  const int fd = ::open(name.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return errno == ENOENT;
  // What another run is storing into, a .mov without its index yet, is for open() to refuse.
  const bool may = flock(fd, LOCK_SH | LOCK_NB) != 0 || replaceable(fd);
  close(fd);
  return may;
}

OutputVideo::OutputVideo(std::string name, int fd, bool replaceAny)
    : name_(std::move(name)), fd_(fd), replaceAny_(replaceAny) {}

OutputVideo::~OutputVideo() {
  encoder_.reset();
  sound_.reset();
  if (muxer_ != nullptr) {
    if (muxer_->pb != nullptr) av_freep(&muxer_->pb->buffer);
    avio_context_free(&muxer_->pb);
    avformat_free_context(muxer_);
  }
  if (fd_ >= 0) close(fd_);
}

bool OutputVideo::lock(int fd, std::string& why) {
  if (flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  if (errno != EWOULDBLOCK) {
    why = std::strerror(errno);
    return false;
  }
  // Runs that read a file hold it shared; one that stores into it holds it alone.
  const bool shared = flock(fd, LOCK_SH | LOCK_NB) == 0;
  if (shared) flock(fd, LOCK_UN);
  why = shared ? kRead : kBusy;
  return false;
}

std::unique_ptr<OutputVideo> OutputVideo::open(const std::string& name, int32_t rate, cv::Size size,
                                               std::string* why, int mostWriters,
                                               std::vector<std::unique_ptr<InputSound>> sounds,
                                               bool replaceAny,
                                               const std::vector<Colours>& inputColours) {
  std::string reason;
  std::unique_ptr<OutputVideo> output;
  // Neither created nor emptied until the run has started: a file that another run holds, or
  // that a run that cannot start would have replaced, is left as it is. Not blocking: a FIFO
  // put in its place would hold the run here.
  const int fd = ::open(name.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  struct stat info;
  std::string missing;
  if (fd < 0 && errno != ENOENT) {
    reason = std::strerror(errno);
  } else if (fd < 0 && !(missing = missingLinkTarget(name)).empty()) {
    // Not created through the link: its target is named, for the user to see where it went.
    reason = "it is a link to '" + missing + "', which does not exist";
  } else if (fd < 0) {
    // A new file must be creatable where it is named.
    const std::string folder = std::filesystem::path(name).parent_path().string();
    if (faccessat(AT_FDCWD, folder.empty() ? "." : folder.c_str(), W_OK | X_OK, AT_EACCESS) != 0) {
      reason = std::strerror(errno);
    } else {
      output.reset(new OutputVideo(name, -1, replaceAny));
    }
  } else if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    reason = "it is not a regular file that can be written";
    close(fd);
  } else if (!lock(fd, reason)) {
    close(fd);
  } else if (!replaceAny && !replaceable(fd)) {
    // Someone's original, named as the output by a slip of the positions, say.
    reason = kNotOurs;
    close(fd);
  } else {
    output.reset(new OutputVideo(name, fd, replaceAny));
  }
  if (output &&
      !output->prepare(rate, size, mostWriters, std::move(sounds), inputColours, reason)) {
    output.reset();
  }
  if (why != nullptr) *why = reason;
  return output;
}

bool OutputVideo::start(std::string& why) {
  bool created = false;
  if (fd_ < 0) {
    fd_ = ::open(name_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY, 0666);
    created = fd_ >= 0;
    // Made by another in the meantime: it is then that file's lock that counts.
    if (fd_ < 0 && errno == EEXIST) {
      fd_ = ::open(name_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    }
    if (fd_ < 0) {
      why = std::strerror(errno);
      return false;
    }
    bool had = lock(fd_, why);
    if (had && !created && !replaceAny_ && !replaceable(fd_)) {
      why = kNotOurs;
      had = false;
    }
    if (!had) {
      close(fd_);
      fd_ = -1;
      return false;
    }
  }
  struct stat info;
  if (fstat(fd_, &info) != 0 || !S_ISREG(info.st_mode) || ftruncate(fd_, 0) != 0) {
    why = "it is not a regular file that can be written";
  } else {
    device_ = info.st_dev;
    inode_ = info.st_ino;
    started_ = true;
  }
  // The file's lock is held: a copy of it that no run holds is one a killed run left.
  char* real = started_ && fragmented_ ? realpath(name_.c_str(), nullptr) : nullptr;
  if (real != nullptr) {
    const std::filesystem::path target(real);
    std::free(real);
    removeLeftCopies(target.parent_path(), target.filename());
  }
  if (!started_ && created && stillAtItsName()) ::unlink(name_.c_str());
  return started_;
}

bool OutputVideo::prepare(int32_t rate, cv::Size size, int mostWriters,
                          std::vector<std::unique_ptr<InputSound>> sounds,
                          const std::vector<Colours>& inputColours, std::string& why) {
  rate_ = rate;
  size_ = size;
  if (avformat_alloc_output_context2(&muxer_, nullptr, nullptr, name_.c_str()) < 0) {
    why = "no container for its name";
    return false;
  }
  fragmented_ = isMp4(muxer_);
  // A Matroska cluster reaches the file whole, from the muxer's own buffer, once it is ended: a
  // file cut at its end plays without an error, as an .mp4 cut at a fragment's end does.
  inPieces_ = fragmented_ || isMatroska(muxer_);
  // The program's own descriptor, so that every write's error is seen and the lock holds.
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  muxer_->pb = buffer == nullptr
                   ? nullptr
                   : avio_alloc_context(buffer, kBufferBytes, 1, this, nullptr,
                                        &OutputVideo::writeBytes, &OutputVideo::seekBytes);
  AVStream* stream = muxer_->pb == nullptr ? nullptr : avformat_new_stream(muxer_, nullptr);
  if (stream == nullptr) {
    if (muxer_->pb == nullptr) av_free(buffer);
    why = "out of memory";
    return false;
  }
  // Before the sound's stream, which takes the next index.
  const VideoCodec videoCodec = videoCodecFor(name_.c_str());
  encoderThreads_ = std::min(encoderThreads(videoCodec, usableCores(), size), mostWriters);
  colours_ =
      outputColours(inputColours, encodedSize(size), muxerKeepsColours(muxer_->oformat->name));
  encoder_ = VideoEncoder::start(
      videoCodec, size, rate, encoderThreads_, (muxer_->oformat->flags & AVFMT_GLOBALHEADER) != 0,
      [this](AVPacket* packet) { return mux(packet); }, why, colours_);
  if (!encoder_) return false;
  // The stream as the encoder makes it: an odd side is one pixel shorter.
  AVCodecParameters* codec = stream->codecpar;
  if (avcodec_parameters_copy(codec, encoder_->stream()) < 0) {
    why = "out of memory";
    return false;
  }
  // The codec's own tag where the container takes it (DIV3), else the container's own, as
  // OpenCV's writer does.
  codec->codec_tag = codec->codec_id == AV_CODEC_ID_MSMPEG4V3 ? MKTAG('D', 'I', 'V', '3') : 0;
  const AVCodecTag* const* tags = muxer_->oformat->codec_tag;
  if (tags != nullptr && av_codec_get_id(tags, codec->codec_tag) != codec->codec_id) {
    codec->codec_tag = av_codec_get_tag(tags, codec->codec_id);
  }
  stream->time_base = AVRational{1, rate};
  stream->avg_frame_rate = AVRational{rate, 1};
  stream->r_frame_rate = AVRational{rate, 1};
  if (!sounds.empty()) {
    std::string cannot;
    sound_ = OutputSound::open(muxer_, name_.c_str(), rate, std::move(sounds), cannot);
    if (!sound_ && !cannot.empty()) {
      std::fprintf(stderr,
                   "The sound cannot be stored in '%s' (%s); the pictures are stored "
                   "without it.\n",
                   name_.c_str(), cannot.c_str());
    }
    // Each frame waits in the muxer for the sound of its time, which comes just after it; a
    // group's may, which lasts 12 s at 1 fps.
    muxer_->max_interleave_delta = av_rescale(kGroupFrames + 1, AV_TIME_BASE, rate);
  }
  return true;
}

bool OutputVideo::writeHeader() {
  const int header = writeHeaderOf(muxer_, fragmented_ ? kFragmentedFlags : nullptr);
  if (header < 0 || muxer_->pb->error < 0) {
    muxFailed(writeError_ != 0 ? std::strerror(writeError_) : "the container refused the stream");
    return false;
  }
  headerWritten_ = true;
  avio_flush(muxer_->pb);
  return true;
}

int OutputVideo::writeBytes(void* self, uint8_t* bytes, int size) {
  auto* output = static_cast<OutputVideo*>(self);
  return writeAll(output->fd_, bytes, size, output->writeError_);
}

int64_t OutputVideo::seekBytes(void* self, int64_t offset, int whence) {
  return seekIn(static_cast<OutputVideo*>(self)->fd_, offset, whence);
}

void OutputVideo::muxFailed(const std::string& why) {
  std::lock_guard<std::mutex> lock(muxMutex_);
  if (muxFailure_.empty()) muxFailure_ = why;
}

std::string OutputVideo::muxFailure() const {
  std::lock_guard<std::mutex> lock(muxMutex_);
  return muxFailure_;
}

bool OutputVideo::mux(AVPacket* packet) {
  // Past a packet not taken, the file would have a gap.
  if (!muxFailure().empty() || (!headerWritten_ && !writeHeader())) return false;
  AVStream* out = muxer_->streams[0];
  packet->stream_index = 0;
  packet->duration = 1;
  packet->pos = -1;
  av_packet_rescale_ts(packet, AVRational{1, rate_}, out->time_base);
  int status = av_interleaved_write_frame(muxer_, packet);
  // The sound up to the end of this frame, so that the file holds the sound of the frames it
  // holds, whenever the run ends.
  if (status >= 0 && sound_ && !sound_->writeUpTo(muxed_ + 1)) status = AVERROR(EIO);
  // A sound that has ended gives no packets for the frames to be interleaved with.
  // A fragment holds the frame with its sound, so that the fragments written hold the sound of
  // their frames. The first is cut once the sound has a packet in it too, the times of whose
  // start the index written with it then states.
  const bool cutHere = inPieces_ && (!sound_ || sound_->ended() || sound_->begun());
  if (status >= 0 && ((sound_ && sound_->ended()) || cutHere))
    status = av_interleaved_write_frame(muxer_, nullptr);
  if (status >= 0 && cutHere) status = av_write_frame(muxer_, nullptr);
  if (status >= 0) avio_flush(muxer_->pb);
  if (status < 0 || muxer_->pb->error < 0) {
    muxFailed(writeError_ != 0 ? std::strerror(writeError_) : "the container refused a frame");
    return false;
  }
  if (cutHere) wholeBytes_ = avio_tell(muxer_->pb);
  ++muxed_;
  if (!stillAtItsName()) {
    muxFailed("it was removed or replaced while being written");
    return false;
  }
  return true;
}

std::string OutputVideo::moveIndexToFront() {
  // Beside the file itself, where a link to it points: the copy takes its place there.
  char* real = realpath(name_.c_str(), nullptr);
  if (real == nullptr) return std::strerror(errno);
  const std::filesystem::path target(real);
  std::free(real);
  struct stat info;
  struct statvfs disk;
  if (fstat(fd_, &info) != 0) return std::strerror(errno);
  if (fstatvfs(fd_, &disk) == 0 &&
      static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) <
          static_cast<double>(info.st_size)) {
    return std::strerror(ENOSPC);
  }
  std::string copy = (target.parent_path() / hiddenCopyTemplate(target.filename())).string();
  const int fd = mkostemp(copy.data(), O_CLOEXEC);
  if (fd < 0) return std::strerror(errno);
  // Locked before it takes the name, as the file it replaces is.
  std::string why;
  if (fchmod(fd, info.st_mode & 07777) != 0 || flock(fd, LOCK_EX | LOCK_NB) != 0) {
    why = std::strerror(errno);
  }
  // The file's owner too, where the program may give it (as root); else the copy is its own.
  if (why.empty() && (info.st_uid != geteuid() || info.st_gid != getegid())) {
    [[maybe_unused]] const int given = fchown(fd, info.st_uid, info.st_gid);
  }
  if (why.empty()) why = copyWithIndexAtFront(fd, copy);
  // On the disk before it takes the name: a power cut then leaves one file or the other.
  if (why.empty() && fdatasync(fd) != 0) why = std::strerror(errno);
  if (why.empty() && cut_.load()) why = "stopped";
  if (why.empty() && !stillAtItsName()) why = "it was removed or replaced while being written";
  struct stat copied;
  if (why.empty() && (fstat(fd, &copied) != 0 || ::rename(copy.c_str(), target.c_str()) != 0)) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    ::unlink(copy.c_str());
    close(fd);
    return why;
  }
  close(fd_);
  fd_ = fd;
  device_ = copied.st_dev;
  inode_ = copied.st_ino;
  return "";
}

std::string OutputVideo::copyWithIndexAtFront(int fd, const std::string& path) {
  struct Copy {
    int fd;
    int error = 0;
  } copy{fd};
  AVFormatContext* in = avformat_alloc_context();
  AVFormatContext* out = nullptr;
  AVPacket* packet = av_packet_alloc();
  if (in == nullptr || packet == nullptr ||
      avformat_alloc_output_context2(&out, muxer_->oformat, nullptr, nullptr) < 0) {
    avformat_free_context(in);
    av_packet_free(&packet);
    return "out of memory";
  }
  in->interrupt_callback.callback = readingCut;
  in->interrupt_callback.opaque = &cut_;
  out->interrupt_callback = in->interrupt_callback;
  // The muxer reads the copy again by its name as it moves the index to the front.
  out->url = av_strdup(fileUrl(path).c_str());
  out->max_interleave_delta = muxer_->max_interleave_delta;
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  out->pb = buffer == nullptr ? nullptr
                              : avio_alloc_context(
                                    buffer, kBufferBytes, 1, &copy, nullptr,
                                    [](void* self, uint8_t* bytes, int size) {
                                      auto* into = static_cast<Copy*>(self);
                                      return writeAll(into->fd, bytes, size, into->error);
                                    },
                                    [](void* self, int64_t offset, int whence) {
                                      return seekIn(static_cast<Copy*>(self)->fd, offset, whence);
                                    });
  if (out->pb == nullptr) av_free(buffer);
  std::string why = out->pb == nullptr ? "out of memory" : "";
  if (why.empty() && avformat_open_input(&in, fileUrl(name_).c_str(), nullptr, nullptr) < 0) {
    why = "it could not be read back";
  }
  if (why.empty() && in->nb_streams != muxer_->nb_streams) why = "it could not be read back";
  // The streams as they were muxed, not as the fragments are read back, so that the file is
  // the one the muxer would have made at once; but the codec's headers as the packets read
  // back go with them (H.264's in MP4's own form, not as the encoder gave them).
  for (unsigned i = 0; why.empty() && i < muxer_->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    const AVCodecParameters* read = in->streams[i]->codecpar;
    AVCodecParameters* codec = stream == nullptr ? nullptr : stream->codecpar;
    if (codec == nullptr || avcodec_parameters_copy(codec, muxer_->streams[i]->codecpar) < 0) {
      why = "out of memory";
      break;
    }
    stream->time_base = muxer_->streams[i]->time_base;
    av_freep(&codec->extradata);
    codec->extradata_size = 0;
    if (read->extradata_size > 0) {
      codec->extradata = static_cast<uint8_t*>(
          av_mallocz(static_cast<size_t>(read->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
      if (codec->extradata == nullptr) {
        why = "out of memory";
        break;
      }
      std::memcpy(codec->extradata, read->extradata, static_cast<size_t>(read->extradata_size));
      codec->extradata_size = read->extradata_size;
    }
  }
  int status = why.empty() ? writeHeaderOf(out, "+faststart") : 0;
  // The fragments do not keep how long the sound's last packet plays: it is held back until
  // the end, and given its length as written.
  const int sound = sound_ ? sound_->stream() : -1;
  AVPacket* held = av_packet_alloc();
  if (held == nullptr) why = "out of memory";
  while (why.empty() && status >= 0 && (status = av_read_frame(in, packet)) >= 0) {
    const int index = packet->stream_index;
    av_packet_rescale_ts(packet, in->streams[index]->time_base, out->streams[index]->time_base);
    packet->pos = -1;
    if (index == sound) {
      std::swap(packet, held);
      if (packet->data == nullptr) continue;
    }
    status = av_interleaved_write_frame(out, packet);
    av_packet_unref(packet);
  }
  if (why.empty() && status == AVERROR_EOF && held->data != nullptr) {
    held->duration = av_rescale_q(sound_->lastDuration(), muxer_->streams[sound]->time_base,
                                  out->streams[sound]->time_base);
    status = av_interleaved_write_frame(out, held);
    if (status >= 0) status = AVERROR_EOF;
  }
  av_packet_free(&held);
  if (why.empty() && status != AVERROR_EOF) {
    why = copy.error != 0 ? std::strerror(copy.error) : "it could not be read back";
  }
  if (why.empty() && (av_write_trailer(out) < 0 || out->pb->error < 0)) {
    why = copy.error != 0 ? std::strerror(copy.error) : "the container could not be finished";
  }
  if (cut_.load()) why = "stopped";
  av_packet_free(&packet);
  avformat_close_input(&in);
  if (out->pb != nullptr) av_freep(&out->pb->buffer);
  avio_context_free(&out->pb);
  avformat_free_context(out);
  return why;
}

bool OutputVideo::stillAtItsName() const {
  struct stat info;
  return stat(name_.c_str(), &info) == 0 && info.st_dev == device_ && info.st_ino == inode_;
}

void OutputVideo::beginInput(int number) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (sound_ && !finished_) sound_->beginInput(number, written_);
}

bool OutputVideo::write(const Planes& frame, double time) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!started_ || finished_ || !failure_.empty()) return false;
  }
  const bool added = encoder_->add(frame);
  std::lock_guard<std::mutex> lock(mutex_);
  if (added) ++written_;
  if (added && sound_) sound_->frameShown(time);
  if (failure_.empty()) failure_ = muxFailure();
  if (failure_.empty() && !added && !finished_) failure_ = encoder_->failure();
  return added && failure_.empty();
}

bool OutputVideo::finish(bool readBack) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (finished_) return stored_;
  finished_ = true;
  // The muxing thread's sound, and then the sound up to the last frame, is not to wait for an
  // input's read that a stalled network or FIFO holds.
  if (sound_) sound_->stopWaiting();
  if (!started_) {
    std::string ignored;
    encoder_->finish(ignored);
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
    return false;
  }
  std::string encoding;
  const bool encoded = encoder_->finish(encoding);
  if (failure_.empty()) failure_ = muxFailure();
  if (failure_.empty() && !encoded)
    failure_ = encoding.empty() ? "the video encoder failed" : encoding;
  // A file that got no frame still gets its header: it is a video of none.
  const bool headed = headerWritten_ || (muxFailure().empty() && writeHeader());
  if (!headed && failure_.empty()) failure_ = muxFailure();
  // The sound ends where the frames in the file end.
  if (headed && sound_ && muxFailure().empty() && !sound_->finish(muxed_) && failure_.empty()) {
    failure_ = writeError_ != 0 ? std::strerror(writeError_) : "the sound could not be written";
  }
  if (headed && (av_write_trailer(muxer_) < 0 || muxer_->pb->error < 0)) {
    if (failure_.empty()) {
      failure_ =
          writeError_ != 0 ? std::strerror(writeError_) : "the container could not be finished";
    }
  }
  const bool atItsName = stillAtItsName();
  if (failure_.empty() && !atItsName) failure_ = "it was removed or replaced while being written";
  // A file in pieces that took no more ends at its last whole piece, every frame in it whole.
  const bool trimmed =
      inPieces_ && writeError_ != 0 && atItsName && ftruncate(fd_, wholeBytes_) == 0;
  // A stop leaves the fragments as they are: the copy would take as long as the file is.
  const bool copying = fragmented_ && failure_.empty() && atItsName && !cut_.load();
  // The last group of pictures, the most of the reading back, is decoded from the fragments
  // while they are copied, the copy holding the same packets: a tenth of a second of a
  // 1920x1080 join sooner (docs/performance.md). One after the other where no thread can be had.
  FileContents lastGroup;
  std::thread decodingAside;
  if (copying && readBack) {
    try {
      decodingAside = std::thread(
          [&] { lastGroup = contentsOf(name_, cut_, encoderThreads_, Decoded::kLastGroup); });
    } catch (const std::system_error&) {
    }
  }
  if (copying) {
    const std::string why = moveIndexToFront();
    if (!why.empty() && !cut_.load()) {
      std::fprintf(stderr,
                   "The index of '%s' stays in pieces along the file, as a copy with it at the "
                   "front could not be written (%s); it plays all the same.\n",
                   name_.c_str(), why.c_str());
    }
  }
  // Matroska's muxer makes a file of no frames that no reader opens, nor this program's check
  // before it replaces a file: such a file is left empty instead, which a later run replaces.
  // One cut back to before its first cluster is left empty too, by then.
  if (headed && muxed_ == 0 && atItsName && isMatroska(muxer_) && ftruncate(fd_, 0) != 0 &&
      failure_.empty()) {
    failure_ = std::strerror(errno);
  }
  FileContents contents;
  contents.frames = muxed_;
  contents.decodes = true;
  const bool decodedAside = decodingAside.joinable();
  if (decodedAside) decodingAside.join();
  if (atItsName && (readBack || !failure_.empty()) && !cut_.load()) {
    // With its last group decoded aside, the file now at the name is read as a player demuxes
    // it, every packet, its first picture and its sound decoded.
    FileContents read = decodedAside ? contentsOf(name_, cut_, 1, Decoded::kFirst)
                                     : contentsOf(name_, cut_, encoderThreads_);
    if (decodedAside) read.decodes = read.decodes && lastGroup.decodes;
    // Given up for a stop signal: the frames muxed are what the file holds.
    if (!read.cut) contents = read;
  }
  readBack = readBack && !contents.cut && !cut_.load();
  int64_t held = atItsName ? contents.frames : 0;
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
  // The file is whole, or as whole as it will be: another run may have it now.
  close(fd_);
  fd_ = -1;
  if (sound_) {
    for (const std::string& note : sound_->notes()) std::fprintf(stderr, "%s\n", note.c_str());
    // Read back as a player plays it: the sound of every frame held, in packets that decode.
    const double shortBy = static_cast<double>(held) / rate_ - contents.soundSeconds;
    if (readBack && atItsName && held > 0 && sound_->whole() &&
        (!contents.soundDecodes || shortBy > 0.04)) {
      std::fprintf(stderr, "The sound in '%s' %s; its pictures are whole.\n", name_.c_str(),
                   contents.soundSeconds < 0 ? "is missing"
                   : !contents.soundDecodes  ? "does not decode to its end"
                                             : "ends before its pictures do");
    }
  }
  held_ = held;
  // A stop is said whenever it came, also when the file holds every frame read.
  stored_ = failure_.empty() && !cut_.load();
  whole_.store(failure_.empty());
  if (failure_.empty() && cut_.load()) {
    sayStopped();
  } else if (!failure_.empty()) {
    std::fprintf(stderr,
                 "Could not store the whole video into '%s' (%s); it holds %lld of the %lld "
                 "frames written.\n",
                 name_.c_str(), failure_.c_str(), static_cast<long long>(held),
                 static_cast<long long>(written_));
  }
  // On standard error whatever it is connected to, so that a script's log has it too; the
  // report on standard output stays as a script parses it.
  if (stored_) std::fprintf(stderr, "%s\n", storedLine(written_, name_).c_str());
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
