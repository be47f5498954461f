/*
 * Stands in for three FFmpeg functions under their own names: each passes its call on to the next
 * definition of that name and returns the result unchanged. On the way the result is tallied in
 * the record that recordEvents has set for the current thread, if there is one. noFrameMeans then
 * judges the filled record.
 */
#include "reader_events.h"

#include <dlfcn.h>

#include <cerrno>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

// Null outside recordEvents, so that every other caller (the sound, the read-back) passes
// straight through.
thread_local ReadEvents* recording = nullptr;

// RTLD_NEXT searches past the object making the call; an ordinary lookup could find the wrapper
// itself and recurse without end.
template <typename Function>
Function ffmpegs(const char* name) {
  return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

void noteDecoder(int result, bool receiving) {
  // EAGAIN is no refusal: the decoder wants more input, or its output taken first.
  if (recording == nullptr || result >= 0 || result == AVERROR(EAGAIN)) return;
  // Sending after the end says only that the decoder is being emptied.
  if (result == AVERROR_EOF) {
    recording->decoderEnded = recording->decoderEnded || receiving;
  } else {
    ++recording->refused;
  }
}

}  // namespace

// Counts add to what `events` already holds, so one read's tally needs a fresh record. In a nested
// call only the inner record is filled.
bool recordEvents(const std::function<bool()>& read, ReadEvents& events) {
  ReadEvents* const outer = recording;
  recording = &events;
  // Restored whatever `read` does, a throw included.
  struct Restore {
    ReadEvents* outer;
    ~Restore() { recording = outer; }
  } restore{outer};
  return read();
}

// The decoder's end is tested first, as packets may have been counted in the same read. With 512
// packets and no end the answer is kReadOn; with the decoder ended and the file's end met in
// neither this read nor an earlier one, kCannotGoOn.
NoFrame noFrameMeans(const ReadEvents& read, bool fileEndedBefore) {
  if (read.decoderEnded) {
    return read.fileEnded || fileEndedBefore ? NoFrame::kEnd : NoFrame::kCannotGoOn;
  }
  return read.packets > 0 || read.refused > 0 ? NoFrame::kReadOn : NoFrame::kCannotGoOn;
}

}  // namespace cliptail

extern "C" int av_read_frame(AVFormatContext* context, AVPacket* packet) {
  using Read = int (*)(AVFormatContext*, AVPacket*);
  static const Read read = cliptail::ffmpegs<Read>("av_read_frame");
  if (read == nullptr) return AVERROR(ENOSYS);
  const int result = read(context, packet);
  if (cliptail::ReadEvents* events = cliptail::recording) {
    if (result >= 0) ++events->packets;
    // Other errors leave no mark here.
    if (result == AVERROR_EOF) events->fileEnded = true;
  }
  return result;
}

extern "C" int avcodec_send_packet(AVCodecContext* context, const AVPacket* packet) {
  using Send = int (*)(AVCodecContext*, const AVPacket*);
  static const Send send = cliptail::ffmpegs<Send>("avcodec_send_packet");
  if (send == nullptr) return AVERROR(ENOSYS);
  const int result = send(context, packet);
  cliptail::noteDecoder(result, false);
  return result;
}

extern "C" int avcodec_receive_frame(AVCodecContext* context, AVFrame* frame) {
  using Receive = int (*)(AVCodecContext*, AVFrame*);
  static const Receive receive = cliptail::ffmpegs<Receive>("avcodec_receive_frame");
  if (receive == nullptr) return AVERROR(ENOSYS);
  const int result = receive(context, frame);
  cliptail::noteDecoder(result, true);
  return result;
}
