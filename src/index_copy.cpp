// The copy of a finished .mp4 with its index at the front, put in the place of its fragments.
#include "index_copy.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "hidden_copies.h"
#include "muxer.h"
#include "output_file.h"

namespace cliptail {
namespace {

struct Into {
  int fd;
  int error = 0;
};

// The streams as they were muxed, not as the fragments are read back, so that the file is the
// one the muxer would have made at once; but the codec's headers as the packets read back go
// with them (H.264's in MP4's own form, not as the encoder gave them).
std::string copyStreams(const AVFormatContext* muxer, const AVFormatContext* in,
                        AVFormatContext* out) {
  if (in->nb_streams != muxer->nb_streams) return "it could not be read back";
  for (unsigned i = 0; i < muxer->nb_streams; ++i) {
    AVStream* stream = avformat_new_stream(out, nullptr);
    const AVCodecParameters* read = in->streams[i]->codecpar;
    AVCodecParameters* codec = stream == nullptr ? nullptr : stream->codecpar;
    if (codec == nullptr || avcodec_parameters_copy(codec, muxer->streams[i]->codecpar) < 0) {
      return "out of memory";
    }
    stream->time_base = muxer->streams[i]->time_base;
    av_freep(&codec->extradata);
    codec->extradata_size = 0;
    if (read->extradata_size > 0) {
      codec->extradata = static_cast<uint8_t*>(
          av_mallocz(static_cast<size_t>(read->extradata_size) + AV_INPUT_BUFFER_PADDING_SIZE));
      if (codec->extradata == nullptr) return "out of memory";
      std::memcpy(codec->extradata, read->extradata, static_cast<size_t>(read->extradata_size));
      codec->extradata_size = read->extradata_size;
    }
  }
  return "";
}

// Every packet of `in` into `out`, the sound's last held back to be given its length: the
// status of the last read, AVERROR_EOF when all went in.
int copyPackets(AVFormatContext* in, AVFormatContext* out, int sound, int64_t soundDuration,
                const AVFormatContext* muxer) {
  AVPacket* packet = av_packet_alloc();
  AVPacket* held = av_packet_alloc();
  int status = packet == nullptr || held == nullptr ? AVERROR(ENOMEM) : 0;
  while (status >= 0 && (status = av_read_frame(in, packet)) >= 0) {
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
  if (status == AVERROR_EOF && held != nullptr && held->data != nullptr) {
    held->duration = av_rescale_q(soundDuration, muxer->streams[sound]->time_base,
                                  out->streams[sound]->time_base);
    status = av_interleaved_write_frame(out, held);
    if (status >= 0) status = AVERROR_EOF;
  }
  av_packet_free(&held);
  av_packet_free(&packet);
  return status;
}

// The muxer of the copy at `path`, open at `into`'s descriptor; null without the memory.
AVFormatContext* copyMuxer(const AVFormatContext* muxer, const std::string& path, Into& into) {
  AVFormatContext* out = nullptr;
  if (avformat_alloc_output_context2(&out, muxer->oformat, nullptr, nullptr) < 0) return nullptr;
  // The muxer reads the copy again by its name as it moves the index to the front.
  out->url = av_strdup(fileUrl(path).c_str());
  out->max_interleave_delta = muxer->max_interleave_delta;
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  out->pb = buffer == nullptr ? nullptr
                              : avio_alloc_context(
                                    buffer, kBufferBytes, 1, &into, nullptr,
                                    [](void* self, uint8_t* bytes, int size) {
                                      auto* to = static_cast<Into*>(self);
                                      return writeAll(to->fd, bytes, size, to->error);
                                    },
                                    [](void* self, int64_t offset, int whence) {
                                      return seekIn(static_cast<Into*>(self)->fd, offset, whence);
                                    });
  if (out->pb == nullptr) {
    av_free(buffer);
    avformat_free_context(out);
    return nullptr;
  }
  return out;
}

std::string copyWithIndexAtFront(const std::string& name, const AVFormatContext* muxer, int sound,
                                 int64_t soundDuration, const std::atomic<bool>& cut, int fd,
                                 const std::string& path) {
  Into into{fd};
  AVFormatContext* in = avformat_alloc_context();
  AVFormatContext* out = in == nullptr ? nullptr : copyMuxer(muxer, path, into);
  if (out == nullptr) {
    avformat_free_context(in);
    return "out of memory";
  }
  in->interrupt_callback.callback = readingCut;
  in->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cut);
  out->interrupt_callback = in->interrupt_callback;
  std::string why;
  if (avformat_open_input(&in, fileUrl(name).c_str(), nullptr, nullptr) < 0) {
    why = "it could not be read back";
  }
  if (why.empty()) why = copyStreams(muxer, in, out);
  int status = why.empty() ? writeHeaderOf(out, "+faststart") : 0;
  if (why.empty() && status >= 0) status = copyPackets(in, out, sound, soundDuration, muxer);
  if (why.empty() && status != AVERROR_EOF) {
    why = into.error != 0 ? std::strerror(into.error) : "it could not be read back";
  }
  if (why.empty() && (av_write_trailer(out) < 0 || out->pb->error < 0)) {
    why = into.error != 0 ? std::strerror(into.error) : "the container could not be finished";
  }
  if (cut.load()) why = "stopped";
  avformat_close_input(&in);
  av_freep(&out->pb->buffer);
  avio_context_free(&out->pb);
  avformat_free_context(out);
  return why;
}

}  // namespace

int readingCut(void* cut) { return static_cast<const std::atomic<bool>*>(cut)->load() ? 1 : 0; }

std::string moveIndexToFront(const std::string& name, int fd, const AVFormatContext* muxer,
                             int sound, int64_t soundDuration, const std::atomic<bool>& cut,
                             const std::function<bool()>& atItsName, IndexCopy& copy) {
  // Beside the file itself, where a link to it points: the copy takes its place there.
  char* real = realpath(name.c_str(), nullptr);
  if (real == nullptr) return std::strerror(errno);
  const std::filesystem::path target(real);
  std::free(real);
  struct stat info;
  struct statvfs disk;
  if (fstat(fd, &info) != 0) return std::strerror(errno);
  if (fstatvfs(fd, &disk) == 0 &&
      static_cast<double>(disk.f_bavail) * static_cast<double>(disk.f_frsize) <
          static_cast<double>(info.st_size)) {
    return std::strerror(ENOSPC);
  }
  std::string path = (target.parent_path() / hiddenCopyTemplate(target.filename())).string();
  const int into = mkostemp(path.data(), O_CLOEXEC);
  if (into < 0) return std::strerror(errno);
  // Locked before it takes the name, as the file it replaces is.
  std::string why;
  if (fchmod(into, info.st_mode & 07777) != 0 || flock(into, LOCK_EX | LOCK_NB) != 0) {
    why = std::strerror(errno);
  }
  // The file's owner too, where the program may give it (as root); else the copy is its own.
  if (why.empty() && (info.st_uid != geteuid() || info.st_gid != getegid())) {
    [[maybe_unused]] const int given = fchown(into, info.st_uid, info.st_gid);
  }
  if (why.empty()) why = copyWithIndexAtFront(name, muxer, sound, soundDuration, cut, into, path);
  // On the disk before it takes the name: a power cut then leaves one file or the other.
  if (why.empty() && fdatasync(into) != 0) why = std::strerror(errno);
  if (why.empty() && cut.load()) why = "stopped";
  if (why.empty() && !atItsName()) why = "it was removed or replaced while being written";
  struct stat copied;
  if (why.empty() && (fstat(into, &copied) != 0 || ::rename(path.c_str(), target.c_str()) != 0)) {
    why = std::strerror(errno);
  }
  if (!why.empty()) {
    ::unlink(path.c_str());
    close(into);
    return why;
  }
  copy = {into, copied.st_dev, copied.st_ino};
  return "";
}

}  // namespace cliptail
