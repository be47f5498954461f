// make_clip FILE WIDTH HEIGHT FPS FRAMES B G R [HZ]: a one-colour sample clip; with HZ, a
// tone of that pitch beeps at each of its seconds.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "clips.h"

namespace {

constexpr int kRate = 48000;

// `pictures` again as `path`, with a 16-bit PCM track of a beep of `hz` for the first fifth of
// every second, as long as the pictures last.
bool addBeeps(const std::string& pictures, const std::string& path, double hz, double seconds) {
  // Each later step folds its result into `ok`, so the frees at the end run whichever step failed.
  // Only a failed open returns early, as it leaves nothing to free.
  AVFormatContext* in = nullptr;
  if (avformat_open_input(&in, pictures.c_str(), nullptr, nullptr) < 0) return false;
  AVFormatContext* out = nullptr;
  bool ok = avformat_find_stream_info(in, nullptr) >= 0 &&
            avformat_alloc_output_context2(&out, nullptr, nullptr, path.c_str()) >= 0;
  AVStream* video = ok ? avformat_new_stream(out, nullptr) : nullptr;
  AVStream* audio = ok ? avformat_new_stream(out, nullptr) : nullptr;
  ok = video != nullptr && audio != nullptr &&
       avcodec_parameters_copy(video->codecpar, in->streams[0]->codecpar) >= 0;
  if (ok) {
    // The tag belongs to the container it was read from; 0 lets the muxer of `path` pick its own.
    video->codecpar->codec_tag = 0;
    // A request only: avformat_write_header may put another time base in the stream. That is why
    // each packet is rescaled to the stream's own value after the header is written.
    video->time_base = in->streams[0]->time_base;
    AVCodecParameters& sound = *audio->codecpar;
    sound.codec_type = AVMEDIA_TYPE_AUDIO;
    sound.codec_id = AV_CODEC_ID_PCM_S16LE;
    sound.sample_rate = kRate;
    sound.format = AV_SAMPLE_FMT_S16;
    av_channel_layout_default(&sound.ch_layout, 2);
    sound.bits_per_coded_sample = 16;
    // Two channels of 2 bytes make 4 bytes a sample, and so the 32 bits a sample in the rate
    // below: 1,536,000 bits a second.
    sound.block_align = 4;
    sound.bit_rate = int64_t{kRate} * 32;
    audio->time_base = AVRational{1, kRate};
    ok = avio_open(&out->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(out, nullptr) >= 0;
  }
  AVPacket* packet = av_packet_alloc();
  // The pictures first, then the sound a second at a time, interleaved by the muxer.
  while (ok && packet != nullptr && av_read_frame(in, packet) >= 0) {
    av_packet_rescale_ts(packet, in->streams[0]->time_base, video->time_base);
    packet->stream_index = 0;
    ok = av_interleaved_write_frame(out, packet) >= 0;
  }
  const int64_t total = std::llround(seconds * kRate);
  // A tenth of a second of interleaved stereo: 4800 samples for each channel, 9600 values.
  std::vector<int16_t> samples(2 * kRate / 10);
  for (int64_t at = 0; ok && packet != nullptr && at < total;) {
    // The last packet takes what is left: 0.25 seconds are 12000 samples, sent as 4800, 4800 and
    // 2400.
    const int64_t n = std::min<int64_t>(kRate / 10, total - at);
    for (int64_t i = 0; i < n; ++i) {
      // Time counts from the start of the track, not of the packet, so the wave runs on unbroken
      // from one packet to the next.
      const double t = static_cast<double>(at + i) / kRate;
      const bool on = std::fmod(t, 1.0) < 0.2;
      const auto value = static_cast<int16_t>(on ? 8000 * std::sin(2 * M_PI * hz * t) : 0);
      samples[static_cast<size_t>(2 * i)] = samples[static_cast<size_t>(2 * i + 1)] = value;
    }
    // av_interleaved_write_frame takes the packet's data over and leaves the packet blank, so each
    // round needs a new buffer.
    ok = av_new_packet(packet, static_cast<int>(n * 4)) >= 0;
    if (!ok) break;
    std::copy_n(reinterpret_cast<const uint8_t*>(samples.data()), n * 4, packet->data);
    packet->pts = packet->dts = at;
    packet->duration = n;
    packet->stream_index = 1;
    av_packet_rescale_ts(packet, AVRational{1, kRate}, audio->time_base);
    ok = av_interleaved_write_frame(out, packet) >= 0;
    at += n;
  }
  ok = ok && packet != nullptr && av_write_trailer(out) >= 0;
  av_packet_free(&packet);
  // avformat_free_context does not close the file, so this comes before it.
  if (out != nullptr && out->pb != nullptr) avio_closep(&out->pb);
  avformat_free_context(out);
  avformat_close_input(&in);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 9 && argc != 10) {
    std::fputs("usage: make_clip FILE WIDTH HEIGHT FPS FRAMES B G R [HZ]\n", stderr);
    return 2;
  }
  const cv::Size size(std::atoi(argv[2]), std::atoi(argv[3]));
  const cv::Scalar colour(std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8]));
  const double fps = std::atof(argv[4]);
  const int frames = std::atoi(argv[5]);
  const std::string path = argv[1];
  // The beeps are added by reading one file while writing another, so the pictures first go to a
  // file beside `path`, which is removed whether or not that works.
  const std::string pictures = argc == 10 ? path + ".pictures.avi" : path;
  if (!cliptail::testing::makeClip(pictures, size, fps, frames, colour)) {
    std::fprintf(stderr, "make_clip: could not write '%s'\n", pictures.c_str());
    return 1;
  }
  if (argc == 10) {
    // The rate is tested first because it divides: 50 frames at 25 fps ask for 2 seconds of sound.
    const bool added = fps > 0 && addBeeps(pictures, path, std::atof(argv[9]), frames / fps);
    std::remove(pictures.c_str());
    if (!added) {
      std::fprintf(stderr, "make_clip: could not write '%s'\n", path.c_str());
      return 1;
    }
  }
  return 0;
}
