/*
 * Opens an input with libavformat and shares one pass over its packets among several readers, each
 * asking for its own streams. A reader takes from its own queue first; when that is empty and no
 * read is under way, it reads the next packet itself and queues copies for the others that want
 * it. The mutex guards the queues and flags but is let go during the read, which reading_ marks.
 * Until settle() is called, packets of the kept streams are also stored, so that a reader joining
 * late still gets them from the start.
 */
#include "demuxer.h"

#include <algorithm>
#include <cmath>

extern "C" {
#include <libavformat/avformat.h>
}

namespace cliptail {

double statedRate(double averageRate, double timeBase) {
  constexpr double kNone = 1e-6;
  // An average rate of 0/0 comes out of av_q2d as NaN, which fails this test and falls through to
  // the time base.
  if (averageRate >= kNone) return averageRate;
  // A time base of 1/25 gives 25, but 1/90000 gives 90000, a clock's rate; rateAveraged tells
  // whether the average was used instead.
  return timeBase >= kNone ? 1.0 / timeBase : 0;
}

int64_t statedFrameCount(int64_t frames, double containerSeconds, double streamSeconds,
                         double rate) {
  constexpr double kNone = 1e-6;
  if (frames != 0) return frames;
  const double seconds = containerSeconds >= kNone ? containerSeconds : streamSeconds;
  return static_cast<int64_t>(std::floor(seconds * rate + 0.5));
}

std::unique_ptr<Demuxer> Demuxer::open(const char* name, bool sound) {
  std::unique_ptr<Demuxer> demuxer(new Demuxer);
  AVDictionary* options = nullptr;
  // A camera's stream over RTSP is asked for over TCP, which no firewall drops part-way.
  av_dict_set(&options, "rtsp_flags", "prefer_tcp", 0);
  av_dict_set(&options, "rtsp_transport", "tcp", 0);
  const int opened = avformat_open_input(&demuxer->format_, name, nullptr, &options);
  // The dictionary now holds the entries that were not used, for a plain file the RTSP ones, and
  // is the caller's to free even when opening failed.
  av_dict_free(&options);
  if (opened < 0) return nullptr;
  if (avformat_find_stream_info(demuxer->format_, nullptr) < 0) return nullptr;
  demuxer->streams_ = videoStreamsOf(demuxer->format_);
  // played() takes the front of streams_ untested, so a demuxer without a video stream must not be
  // handed out.
  if (demuxer->streams_.empty()) return nullptr;
  AVFormatContext* format = demuxer->format_;
  const int played = demuxer->streams_.front().index;
  // The first frames are read before the sound's readers join: what they will want is kept.
  // Where timestamps may start again, the sound follows its pictures' too.
  demuxer->keeping_ = sound;
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const int index = static_cast<int>(i);
    const bool audio = format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO;
    if (sound && (audio || (index == played && (format->iformat->flags & AVFMT_TS_DISCONT) != 0)))
      demuxer->kept_.push_back(index);
    // This code does not undo a discard: a reader that joins for such a stream later gets no new
    // packets of it.
    if (index != played && !(sound && audio)) format->streams[i]->discard = AVDISCARD_ALL;
  }
  return demuxer;
}

Demuxer::~Demuxer() {
  for (Reader& reader : readers_) clear(reader.queued);
  clear(start_);
  avformat_close_input(&format_);
}

void Demuxer::clear(std::deque<AVPacket*>& packets) {
  for (AVPacket*& packet : packets) av_packet_free(&packet);
  packets.clear();
}

bool Demuxer::queue(std::deque<AVPacket*>& into, const AVPacket& packet) {
  AVPacket* copy = av_packet_alloc();
  // The copy takes a reference to the packet's data, so readers of one stream share a buffer. On
  // failure the queue is left as it was.
  if (copy == nullptr || av_packet_ref(copy, &packet) < 0) {
    av_packet_free(&copy);
    return false;
  }
  into.push_back(copy);
  return true;
}

int Demuxer::join(const std::vector<int>& streams) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Reader reader;
  reader.streams = streams;
  for (const AVPacket* packet : start_) {
    if (std::find(streams.begin(), streams.end(), packet->stream_index) != streams.end())
      queue(reader.queued, *packet);
  }
  readers_.push_back(std::move(reader));
  // The number is an index, so leave() marks a reader as gone rather than erasing it, which would
  // shift the numbers of those after it.
  return static_cast<int>(readers_.size()) - 1;
}

void Demuxer::leave(int reader) {
  const std::lock_guard<std::mutex> lock(mutex_);
  Reader& left = readers_[static_cast<size_t>(reader)];
  left.left = true;
  clear(left.queued);
  skipUnread();
}

void Demuxer::stopWaiting(int reader) {
  const std::lock_guard<std::mutex> lock(mutex_);
  readers_[static_cast<size_t>(reader)].waits = false;
  // A reader asleep in read() wakes, finds its queue empty and another's read still under way, and
  // returns kEnd instead of sleeping again.
  readDone_.notify_all();
}

void Demuxer::settle() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // Must be cleared before skipUnread, which drops no stream while packets are being kept.
  keeping_ = false;
  clear(start_);
  skipUnread();
}

void Demuxer::skipUnread() {
  // Not under a read, which libavformat does with the mutex let go.
  reskip_ = reading_;
  // With a read under way the work is put off: read() finds reskip_ set and calls this again once
  // av_read_frame is back.
  if (keeping_ || reading_) return;
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    const int index = static_cast<int>(i);
    const bool read = std::any_of(readers_.begin(), readers_.end(), [index](const Reader& r) {
      return !r.left && std::find(r.streams.begin(), r.streams.end(), index) != r.streams.end();
    });
    if (!read) format_->streams[i]->discard = AVDISCARD_ALL;
  }
}

void Demuxer::keepStatedTimestamps() {
  std::unique_lock<std::mutex> lock(mutex_);
  // The read uses the context without the mutex. Waiting it out, and holding the mutex afterwards,
  // keeps the flag from changing under it.
  readDone_.wait(lock, [this] { return !reading_; });
  format_->flags |= AVFMT_FLAG_NOFILLIN;
}

const AVStream* Demuxer::played() const { return format_->streams[streams_.front().index]; }

double Demuxer::rate() const {
  const AVStream* stream = played();
  return statedRate(av_q2d(stream->avg_frame_rate), av_q2d(stream->time_base));
}

bool Demuxer::rateAveraged() const { return av_q2d(played()->avg_frame_rate) >= 1e-6; }

int64_t Demuxer::frameCount() const {
  const AVStream* stream = played();
  const double streamSeconds =
      stream->duration == AV_NOPTS_VALUE
          ? 0
          : static_cast<double>(stream->duration) * av_q2d(stream->time_base);
  // An unknown container duration is a huge negative number, which fails the bound in
  // statedFrameCount and leaves the stream's seconds to count.
  return statedFrameCount(stream->nb_frames, static_cast<double>(format_->duration) / AV_TIME_BASE,
                          streamSeconds, rate());
}

Demuxer::Read Demuxer::read(int reader, AVPacket* packet) {
  std::unique_lock<std::mutex> lock(mutex_);
  Reader& own = readers_[static_cast<size_t>(reader)];
  for (;;) {
    if (!own.queued.empty()) {
      av_packet_move_ref(packet, own.queued.front());
      av_packet_free(&own.queued.front());
      own.queued.pop_front();
      return Read::kPacket;
    }
    // kPacket here means that the input goes on. An end or an error holds for all readers, but
    // each first gets what is left in its queue.
    if (ended_ != Read::kPacket) return ended_;
    if (reading_) {
      // Another reader's read may bring this one's packets.
      if (!own.waits) return Read::kEnd;
      readDone_.wait(lock);
      continue;
    }
    // A blocking read (a network, a FIFO) does not hold up the readers that have their packets.
    reading_ = true;
    lock.unlock();
    const int read = av_read_frame(format_, packet);
    lock.lock();
    reading_ = false;
    if (reskip_) skipUnread();
    // The mutex stays held until the packet has been handed round, so a reader woken here finds
    // its copy already queued.
    readDone_.notify_all();
    if (read == AVERROR(EAGAIN)) continue;
    if (read < 0) {
      ended_ = read == AVERROR_EOF ? Read::kEnd : Read::kError;
      return ended_;
    }
    const int index = packet->stream_index;
    bool wanted = false;
    for (size_t r = 0; r < readers_.size(); ++r) {
      Reader& other = readers_[r];
      if (other.left ||
          std::find(other.streams.begin(), other.streams.end(), index) == other.streams.end()) {
        continue;
      }
      // A copy that cannot be had is a packet lost to that reader, whose decoder takes it as
      // damage in the stream.
      if (r == static_cast<size_t>(reader)) {
        wanted = true;
      } else {
        queue(other.queued, *packet);
      }
    }
    if (keeping_ && std::find(kept_.begin(), kept_.end(), index) != kept_.end())
      queue(start_, *packet);
    if (wanted) return Read::kPacket;
    // The packet was for others or for nobody; its reference is dropped before the next read fills
    // the same packet.
    av_packet_unref(packet);
  }
}

}  // namespace cliptail
