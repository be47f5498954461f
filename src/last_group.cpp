// The last group of pictures of an .mp4 still being written, decoded as its fragments come.
#include "last_group.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "output_file.h"
#include "read_back.h"

namespace cliptail {
namespace {

// The file's bytes through a descriptor of its own, no further than `limit`: the fragments
// whole when it was opened, not one being written, and the file it was even once the copy with
// the index at the front has taken its name.
struct Bounded {
  int fd;
  int64_t limit;
  int64_t at = 0;
};

int readBounded(void* self, uint8_t* bytes, int size) {
  auto* file = static_cast<Bounded*>(self);
  const int64_t wanted = std::min<int64_t>(size, file->limit - file->at);
  if (wanted <= 0) return AVERROR_EOF;
  const ssize_t got = pread(file->fd, bytes, static_cast<size_t>(wanted), file->at);
  if (got <= 0) return got == 0 ? AVERROR_EOF : AVERROR(errno);
  file->at += got;
  return static_cast<int>(got);
}

int64_t seekBounded(void* self, int64_t offset, int whence) {
  auto* file = static_cast<Bounded*>(self);
  whence &= ~AVSEEK_FORCE;
  if (whence == AVSEEK_SIZE) return file->limit;
  const int64_t to = whence == SEEK_SET   ? offset
                     : whence == SEEK_CUR ? file->at + offset
                     : whence == SEEK_END ? file->limit + offset
                                          : -1;
  if (to < 0) return AVERROR(EINVAL);
  file->at = to;
  return to;
}

// The file as a player opens it, over `bytes`, given up when `stop` says; null when it does not
// open.
AVFormatContext* openBounded(const std::string& name, Bounded& bytes, AVIOInterruptCB stop) {
  constexpr int kBufferBytes = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBufferBytes));
  AVIOContext* pb = buffer == nullptr ? nullptr
                                      : avio_alloc_context(buffer, kBufferBytes, 0, &bytes,
                                                           readBounded, nullptr, seekBounded);
  AVFormatContext* file = pb == nullptr ? nullptr : avformat_alloc_context();
  if (file != nullptr) {
    file->pb = pb;
    file->interrupt_callback = stop;
    // On failure the context is freed, not the reading it was given.
    if (avformat_open_input(&file, fileUrl(name).c_str(), nullptr, nullptr) < 0) file = nullptr;
  }
  if (file == nullptr && pb != nullptr) {
    av_freep(&pb->buffer);
    avio_context_free(&pb);
  } else if (file == nullptr) {
    av_free(buffer);
  }
  return file;
}

void closeBounded(AVFormatContext*& file) {
  if (file == nullptr) return;
  AVIOContext* pb = file->pb;
  avformat_close_input(&file);
  av_freep(&pb->buffer);
  avio_context_free(&pb);
}

// The group being decoded: from index entry `first` (a keyframe) up to `next`, not included.
struct Group {
  AVCodecContext* decoder = nullptr;
  AVFrame* frame = nullptr;
  int first = -1;
  int next = -1;
  bool whole = true;
};

void endGroup(Group& group) {
  av_frame_free(&group.frame);
  avcodec_free_context(&group.decoder);
  group = Group{};
}

// Decodes the packets of the file's video from index entry `from` to its end into `group`,
// which from a keyframe begins afresh: false where the file is not read as its index says.
bool decodeOn(AVFormatContext* file, int video, int from, int threads, Group& group,
              const AVIOInterruptCB& stop) {
  AVStream* stream = file->streams[video];
  if (group.decoder != nullptr && from == avformat_index_get_entries_count(stream)) return true;
  const AVIndexEntry* entry = avformat_index_get_entry(stream, from);
  if (entry == nullptr) return false;
  if (group.decoder == nullptr) {
    group.decoder = openCheckingDecoder(stream->codecpar, threads);
    group.frame = av_frame_alloc();
    group.first = from;
    if (group.decoder == nullptr || group.frame == nullptr) return false;
  }
  for (unsigned i = 0; i < file->nb_streams; ++i) {
    file->streams[i]->discard = static_cast<int>(i) == video ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  // A seek lands at or before the entry, the frames' times not being in the order of their
  // bytes: those before it are passed over by their place in the file.
  if (av_seek_frame(file, video, entry->timestamp, AVSEEK_FLAG_ANY | AVSEEK_FLAG_BACKWARD) < 0) {
    return false;
  }
  AVPacket* packet = av_packet_alloc();
  bool read = packet != nullptr;
  int at = from;
  while (read && group.whole && stop.callback(stop.opaque) == 0 &&
         av_read_frame(file, packet) >= 0) {
    if (packet->stream_index == video && packet->pos < entry->pos) {
      av_packet_unref(packet);
      continue;
    }
    // Packet for packet as the index lists them, or the reading is not of the group.
    const AVIndexEntry* listed = avformat_index_get_entry(stream, at++);
    read = packet->stream_index == video && listed != nullptr && packet->pos == listed->pos &&
           packet->size == listed->size;
    group.whole = !read || decodesAtSize(group.decoder, packet, group.frame,
                                         stream->codecpar->width, stream->codecpar->height);
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  group.next = at;
  return read;
}

}  // namespace

LastGroupDecoding::LastGroupDecoding(const std::string& name, int64_t wholeBytes, int threads,
                                     const std::atomic<bool>& cut, int64_t firstLastKey)
    : name_(name),
      threads_(std::max(threads, 1)),
      cut_(cut),
      firstLastKey_(std::max<int64_t>(firstLastKey, 0)),
      wholeBytes_(wholeBytes) {
  try {
    thread_ = std::thread([this] { run(); });
  } catch (const std::system_error&) {
  }
}

LastGroupDecoding::~LastGroupDecoding() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    abandoned_.store(true);
  }
  changed_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void LastGroupDecoding::grew(int64_t frames, int64_t wholeBytes) {
  // Each reading opens the file anew, which parses every fragment before: not for each frame.
  constexpr int64_t kFramesARead = 24;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (frames < wholeFrames_ + kFramesARead || wholeBytes <= wholeBytes_) return;
    wholeFrames_ = frames;
    wholeBytes_ = wholeBytes;
  }
  changed_.notify_all();
}

void LastGroupDecoding::fileFinished(int64_t frames) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    frames_ = frames;
  }
  changed_.notify_all();
}

bool LastGroupDecoding::result() {
  if (thread_.joinable()) {
    thread_.join();
  } else {
    run();
  }
  return decodes_;
}

bool LastGroupDecoding::stopped() const { return cut_.load() || abandoned_.load(); }

int LastGroupDecoding::stopReading(void* self) {
  return static_cast<const LastGroupDecoding*>(self)->stopped() ? 1 : 0;
}

void LastGroupDecoding::run() {
  const int fd = open(name_.c_str(), O_RDONLY | O_CLOEXEC);
  const AVIOInterruptCB stop{stopReading, this};
  Group group;
  int key = -1;
  int64_t read = 0;  // bytes read so far
  int64_t frames = -1;
  for (;;) {
    int64_t whole;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      changed_.wait(lock, [&] {
        return frames_ >= 0 || abandoned_.load() || (fd >= 0 && wholeBytes_ > read);
      });
      frames = frames_;
      whole = wholeBytes_;
    }
    if (frames >= 0 || abandoned_.load()) break;
    read = whole;
    // The fragments whole by now: the group that is last so far, carried on where it is the
    // one read before.
    Bounded sofar{fd, whole};
    AVFormatContext* file = stopped() ? nullptr : openBounded(name_, sofar, stop);
    const int video =
        file == nullptr ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
    if (video >= 0 && indexHolds(file->streams[video], 0, whole, key) && key >= firstLastKey_) {
      if (group.decoder != nullptr && key > group.first) endGroup(group);
      if (!decodeOn(file, video, group.decoder == nullptr ? key : group.next, threads_, group,
                    stop)) {
        endGroup(group);
      }
    }
    closeBounded(file);
  }
  if (frames < 0) {
    endGroup(group);
    if (fd >= 0) close(fd);
    return;
  }
  // The finished file, by its index: the same group carried on where no keyframe came since.
  struct stat info;
  Bounded whole{fd, fd >= 0 && fstat(fd, &info) == 0 ? info.st_size : 0};
  AVFormatContext* file = stopped() || whole.limit == 0 ? nullptr : openBounded(name_, whole, stop);
  const int stream =
      file == nullptr ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  bool usable = stream >= 0 && indexHolds(file->streams[stream], frames, whole.limit, key) &&
                key >= 0 && (group.decoder == nullptr || key >= group.first);
  if (usable && key > group.first) endGroup(group);
  usable = usable && decodeOn(file, stream, group.decoder == nullptr ? key : group.next, threads_,
                              group, stop);
  bool decodes =
      usable && group.whole && group.next == frames &&
      decodesAtSize(group.decoder, nullptr, group.frame, file->streams[stream]->codecpar->width,
                    file->streams[stream]->codecpar->height);
  endGroup(group);
  closeBounded(file);
  if (fd >= 0) close(fd);
  // What this reading cannot tell, or a decoder that could not have its threads (a limit on
  // them or on memory), is for the whole read-back of the group, on one thread, to decide.
  if (!decodes && !stopped()) {
    decodes = readBack(name_, cut_, 1, frames, Decoded::kLastGroup).decodes;
  }
  decodes_ = decodes;
}

}  // namespace cliptail
