// Reading a finished file back as a player reads it: its frames counted and their order
// checked by its index, its first and last pictures and its sound decoded.
#include "read_back.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "index_copy.h"
#include "output_file.h"

namespace cliptail {
namespace {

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
  AVCodecContext* decoder = openCheckingDecoder(stream, threads);
  AVFrame* frame = av_frame_alloc();
  bool whole = decoder != nullptr && frame != nullptr;
  for (size_t i = 0; whole && !cut.load() && i < packets.size(); ++i) {
    whole = decodesAtSize(decoder, packets[i], frame, stream->width, stream->height);
  }
  av_frame_free(&frame);
  avcodec_free_context(&decoder);
  return whole;
}

// Every packet read, counted.
FileContents scanned(const std::string& name, const std::atomic<bool>& cut, int threads,
                     Decoded decoded) {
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
      audio < 0 || !firstToo ? nullptr : openCheckingDecoder(file->streams[audio]->codecpar);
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

// The file opened as a player opens it, its reading given up on `cut`; null when it does not.
AVFormatContext* openFile(const std::string& name, const std::atomic<bool>& cut) {
  AVFormatContext* file = avformat_alloc_context();
  if (file == nullptr) return nullptr;
  file->interrupt_callback.callback = readingCut;
  file->interrupt_callback.opaque = const_cast<std::atomic<bool>*>(&cut);
  if (avformat_open_input(&file, fileUrl(name).c_str(), nullptr, nullptr) < 0) return nullptr;
  return file;
}

// The packets of stream `index` from where `file` reads now to its end, the other streams not
// read; false on a read that fails short of the end.
bool packetsToEnd(AVFormatContext* file, int index, std::vector<AVPacket*>& packets) {
  for (unsigned i = 0; i < file->nb_streams; ++i) {
    file->streams[i]->discard = static_cast<int>(i) == index ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  AVPacket* packet = av_packet_alloc();
  int read = packet == nullptr ? AVERROR(ENOMEM) : 0;
  while (read >= 0 && (read = av_read_frame(file, packet)) >= 0) {
    if (packet->stream_index == index) packets.push_back(av_packet_clone(packet));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return read == AVERROR_EOF;
}

void freeAll(std::vector<AVPacket*>& packets) {
  for (AVPacket*& p : packets) av_packet_free(&p);
  packets.clear();
}

// Whether the last group of pictures, from the index's last keyframe `key` of its `count`,
// reads whole to the end of the file and decodes at the size stated, on `threads` threads.
bool lastGroupDecodes(const std::string& name, const std::atomic<bool>& cut, int threads, int key,
                      int count) {
  AVFormatContext* file = openFile(name, cut);
  const int video =
      file == nullptr ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  std::vector<AVPacket*> last;
  bool whole = false;
  if (video >= 0) {
    AVStream* stream = file->streams[video];
    int ignored = 0;
    const AVIndexEntry* entry = indexHolds(stream, count, INT64_MAX, ignored)
                                    ? avformat_index_get_entry(stream, key)
                                    : nullptr;
    whole = entry != nullptr &&
            av_seek_frame(file, video, entry->timestamp, AVSEEK_FLAG_BACKWARD) >= 0 &&
            packetsToEnd(file, video, last) && static_cast<int>(last.size()) == count - key &&
            (last.front()->flags & AV_PKT_FLAG_KEY) != 0;
    // A decoder that could not have its threads (a limit on them or on memory) says nothing of
    // the file: one thread then decides.
    whole = whole && ((threads > 1 && decodesAtItsSize(stream->codecpar, last, cut, threads)) ||
                      decodesAtItsSize(stream->codecpar, last, cut));
  }
  freeAll(last);
  avformat_close_input(&file);
  return whole;
}

// The file's first picture and its sound, read with the pictures after the first left unread.
void firstAndSound(AVFormatContext* file, int video, int audio, const std::atomic<bool>& cut,
                   FileContents& contents) {
  std::vector<AVPacket*> first;
  AVPacket* packet = av_packet_alloc();
  while (packet != nullptr && first.empty() && av_read_frame(file, packet) >= 0) {
    if (packet->stream_index == video && packet->size > 0) first.push_back(av_packet_clone(packet));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  contents.decodes =
      first.size() == 1 && decodesAtItsSize(file->streams[video]->codecpar, first, cut);
  freeAll(first);
  if (audio < 0) return;
  std::vector<AVPacket*> sound;
  AVCodecContext* decoder = openCheckingDecoder(file->streams[audio]->codecpar);
  AVFrame* frame = av_frame_alloc();
  contents.soundDecodes = decoder != nullptr && frame != nullptr &&
                          avformat_seek_file(file, -1, INT64_MIN, 0, 0, 0) >= 0 &&
                          packetsToEnd(file, audio, sound);
  int64_t samples = 0;
  const auto countSamples = [&samples](const AVFrame& got) {
    samples += got.nb_samples;
    return got.decode_error_flags == 0;
  };
  for (size_t i = 0; contents.soundDecodes && i <= sound.size(); ++i) {
    contents.soundDecodes =
        decodeInto(decoder, i < sound.size() ? sound[i] : nullptr, frame, countSamples);
  }
  if (contents.soundDecodes)
    contents.soundSeconds = static_cast<double>(samples) / decoder->sample_rate;
  freeAll(sound);
  av_frame_free(&frame);
  avcodec_free_context(&decoder);
}

// The file read by its index; `usable` false where its index does not list the frames.
FileContents byIndex(const std::string& name, const std::atomic<bool>& cut, int threads,
                     int64_t expected, Decoded decoded, bool& usable) {
  FileContents contents;
  usable = false;
  struct stat info;
  AVFormatContext* file = stat(name.c_str(), &info) == 0 ? openFile(name, cut) : nullptr;
  const int video =
      file == nullptr ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
  const int audio =
      video < 0 ? -1 : av_find_best_stream(file, AVMEDIA_TYPE_AUDIO, -1, video, nullptr, 0);
  int key = -1;
  int ignored = 0;
  usable = video >= 0 && expected > 0 &&
           indexHolds(file->streams[video], expected, info.st_size, key) && key >= 0 &&
           (audio < 0 || indexHolds(file->streams[audio], 0, info.st_size, ignored));
  if (!usable) {
    avformat_close_input(&file);
    return contents;
  }
  contents.frames = expected;
  bool lastDecodes = true;
  std::thread aside;
  const bool lastToo = decoded != Decoded::kFirst;
  // The last group on the threads the encoder had, beside the first picture and the sound.
  const auto decodeLast = [&] {
    lastDecodes = lastGroupDecodes(name, cut, threads, key, static_cast<int>(expected));
  };
  if (lastToo) {
    try {
      aside = std::thread(decodeLast);
    } catch (const std::system_error&) {
      decodeLast();
    }
  }
  contents.decodes = true;
  if (decoded != Decoded::kLastGroup) firstAndSound(file, video, audio, cut, contents);
  if (aside.joinable()) aside.join();
  contents.decodes = contents.decodes && lastDecodes;
  contents.cut = cut.load();
  // What does not decode is for every packet read to tell: a seek into a file in fragments
  // may miss what a reading from its start finds.
  usable = contents.decodes || contents.cut;
  avformat_close_input(&file);
  return contents;
}

}  // namespace

AVCodecContext* openCheckingDecoder(const AVCodecParameters* stream, int threads) {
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

bool decodesAtSize(AVCodecContext* decoder, const AVPacket* packet, AVFrame* frame, int width,
                   int height) {
  return decodeInto(decoder, packet, frame, [width, height](const AVFrame& got) {
    return got.width == width && got.height == height && got.decode_error_flags == 0;
  });
}

bool indexHolds(AVStream* stream, int64_t expected, int64_t bytes, int& key) {
  const int count = avformat_index_get_entries_count(stream);
  if (count == 0 || (expected > 0 && count != expected)) return false;
  int64_t last = INT64_MIN;
  for (int i = 0; i < count; ++i) {
    const AVIndexEntry* entry = avformat_index_get_entry(stream, i);
    if (entry == nullptr || entry->size <= 0 || entry->timestamp <= last ||
        entry->pos + entry->size > bytes) {
      return false;
    }
    last = entry->timestamp;
    if ((entry->flags & AVINDEX_KEYFRAME) != 0) key = i;
  }
  return true;
}

FileContents readBack(const std::string& name, const std::atomic<bool>& cut, int threads,
                      int64_t expected, Decoded decoded) {
  bool usable = false;
  FileContents contents = byIndex(name, cut, threads, expected, decoded, usable);
  return usable ? contents : scanned(name, cut, threads, decoded);
}

}  // namespace cliptail
