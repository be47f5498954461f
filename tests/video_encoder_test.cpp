#include "video_encoder.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdio>
#include <cstring>
#include <opencv2/imgproc.hpp>
#include <opencv2/videoio.hpp>
#include <thread>

#include "child_process.h"
#include "clips.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

using testing::countingFrame;
using testing::TempDir;

TEST(WriterCount, FollowsTheCoresWithinTheMemoryBudget) {
  struct Case {
    int cores;
    cv::Size frame;
    int writers;
  } cases[] = {
      {15, {1920, 1080}, 9},   // the budget, not the cores
      {15, {3840, 2160}, 6},   // larger frames, fewer writers
      {15, {7680, 4320}, 4},   //
      {15, {1280, 720}, 11},   //
      {15, {320, 240}, 13},    // small frames: every core but the two for reading and showing
      {64, {320, 240}, 22},    // the budget again
      {4, {1920, 1080}, 2},    //
      {2, {1920, 1080}, 1},    // at least one, however few the cores
      {1, {1920, 1080}, 1},    //
      {0, {64, 48}, 1},        //
      {15, {0, 0}, 13},        // an empty frame costs as one pixel
      {15, {65536, 65536}, 1}  // too large for any budget still gets its one writer
  };
  for (const Case& c : cases) {
    EXPECT_EQ(writerCount(c.cores, c.frame), c.writers) << c.cores << " cores, " << c.frame;
  }
  // Frames in flight are YUV 4:2:0: half the bytes of the BGR frames they were made from.
  EXPECT_EQ(workerBytes({1920, 1080}), (kGroupFrames + 3) * 1920 * 1080 * 3 / 2);
}

TEST(EncoderThreads, AreTheWritersButForX264WhichTakesTheCoresLessTwoBesideAWindow) {
  struct Case {
    const char* output;
    int cores;
    cv::Size frame;
    bool window;
    int threads;
  } cases[] = {
      {"a.avi", 15, {1920, 1080}, true, 9},   {"a.avi", 15, {1920, 1080}, false, 9},
      {"a.avi", 15, {320, 240}, true, 13},    {"a.mp4", 15, {1920, 1080}, true, 13},
      {"a.mp4", 15, {1920, 1080}, false, 15}, {"a.m4v", 15, {3840, 2160}, true, 13},
      {"a.m4v", 15, {3840, 2160}, false, 15}, {"a.mp4", 2, {1920, 1080}, true, 1},
      {"a.mp4", 1, {1920, 1080}, false, 1},   {"a.webm", 15, {1920, 1080}, false, 9},
      {"a.webm", 15, {3840, 2160}, true, 6},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(encoderThreads(videoCodecFor(c.output), c.cores, c.frame, c.window), c.threads)
        << c.output << ", " << c.cores << " cores, " << c.frame << (c.window ? ", a window" : "");
  }
}

TEST(Div3Settings, AreOpenCvsWritersBitRateAndOddSidesOnePixelShorter) {
  EXPECT_EQ(div3BitRate(25, {160, 48}), 288000);
  EXPECT_EQ(div3BitRate(30, {1920, 1080}), 93312000);
  // Bounded as OpenCV bounds it, below INT_MAX.
  EXPECT_EQ(div3BitRate(100, {7680, 4320}), INT_MAX / 2 + INT_MAX / 4);
  EXPECT_EQ(encodedSize({161, 49}), cv::Size(160, 48));
  EXPECT_EQ(encodedSize({17, 16}), cv::Size(16, 16));
  EXPECT_EQ(encodedSize({1920, 1080}), cv::Size(1920, 1080));
}

// A packet as handed over: its time, whether it is a keyframe, and its bytes.
struct Handed {
  int64_t pts;
  bool key;
  std::string bytes;
};

// The numbers the counting frames of `packets`, decoded in order, show.
std::vector<int> decodedNumbers(const AVCodecParameters* stream,
                                const std::vector<Handed>& packets) {
  std::vector<int> numbers;
  const AVCodec* codec = avcodec_find_decoder(stream->codec_id);
  AVCodecContext* decoder = avcodec_alloc_context3(codec);
  AVFrame* frame = av_frame_alloc();
  AVPacket* packet = av_packet_alloc();
  if (avcodec_parameters_to_context(decoder, stream) < 0 ||
      avcodec_open2(decoder, codec, nullptr) < 0) {
    ADD_FAILURE() << "no decoder";
  }
  const auto take = [&] {
    while (avcodec_receive_frame(decoder, frame) >= 0) {
      cv::Mat yuv(frame->height * 3 / 2, frame->width, CV_8UC1);
      for (int y = 0; y < frame->height; ++y) {
        std::memcpy(yuv.ptr(y), frame->data[0] + y * frame->linesize[0], frame->width);
      }
      uint8_t* chroma = yuv.ptr(frame->height);
      for (int plane = 1; plane <= 2; ++plane) {
        for (int y = 0; y < frame->height / 2; ++y) {
          std::memcpy(chroma, frame->data[plane] + y * frame->linesize[plane], frame->width / 2);
          chroma += frame->width / 2;
        }
      }
      cv::Mat bgr;
      cv::cvtColor(yuv, bgr, cv::COLOR_YUV2BGR_I420);
      numbers.push_back(testing::frameNumber(bgr));
      av_frame_unref(frame);
    }
  };
  for (const Handed& handed : packets) {
    av_new_packet(packet, static_cast<int>(handed.bytes.size()));
    std::memcpy(packet->data, handed.bytes.data(), handed.bytes.size());
    avcodec_send_packet(decoder, packet);
    av_packet_unref(packet);
    take();
  }
  avcodec_send_packet(decoder, nullptr);
  take();
  av_packet_free(&packet);
  av_frame_free(&frame);
  avcodec_free_context(&decoder);
  return numbers;
}

std::vector<int> upTo(int count) {
  std::vector<int> numbers;
  for (int i = 0; i < count; ++i) numbers.push_back(i);
  return numbers;
}

class Encoder : public ::testing::Test {
 protected:
  const cv::Size kSize{160, 48};

  // Encodes `frames` counting frames of `size` as DIV3 with `workers` workers; the sink refuses
  // the packet of frame `refuse`. Gives finish's answer.
  bool encode(int workers, int frames, int64_t refuse = -1, cv::Size size = {160, 48}) {
    handed.clear();
    std::string failure;
    std::unique_ptr<VideoEncoder> encoder = VideoEncoder::start(
        videoCodecFor("out.avi"), size, 25, workers, false,
        [&](AVPacket* packet) {
          if (packet->pts == refuse) return false;
          handed.push_back({packet->pts, (packet->flags & AV_PKT_FLAG_KEY) != 0,
                            std::string(reinterpret_cast<char*>(packet->data),
                                        static_cast<size_t>(packet->size))});
          return true;
        },
        failure);
    EXPECT_TRUE(encoder) << failure;
    if (!encoder) return false;
    EXPECT_EQ(encoder->workers(), workers);
    stream = avcodec_parameters_alloc();
    avcodec_parameters_copy(stream, encoder->stream());
    for (int i = 0; i < frames; ++i) {
      if (!encoder->add(testing::planesOf(countingFrame(size, i)))) break;
    }
    const bool whole = encoder->finish(failure);
    EXPECT_EQ(whole, failure.empty());
    EXPECT_EQ(encoder->written(), static_cast<int64_t>(handed.size()));
    if (whole) {
      EXPECT_EQ(encoder->given(), frames);
    }
    return whole;
  }
  void TearDown() override { avcodec_parameters_free(&stream); }

  std::vector<Handed> handed;
  AVCodecParameters* stream = nullptr;
};

TEST_F(Encoder, HandsOverEveryFrameInOrderWhateverTheNumberOfWorkers) {
  std::vector<Handed> byOne;
  for (int workers : {1, 4}) {
    avcodec_parameters_free(&stream);
    ASSERT_TRUE(encode(workers, 30));
    ASSERT_EQ(handed.size(), 30u) << workers << " workers";
    for (size_t i = 0; i < handed.size(); ++i) {
      EXPECT_EQ(handed[i].pts, static_cast<int64_t>(i));
      // Each group begins with a keyframe, and only there.
      EXPECT_EQ(handed[i].key, i % kGroupFrames == 0) << i;
    }
    EXPECT_EQ(stream->codec_id, AV_CODEC_ID_MSMPEG4V3);
    EXPECT_EQ(decodedNumbers(stream, handed), upTo(30)) << workers << " workers";
    if (workers == 1) {
      byOne = handed;
    } else {
      for (size_t i = 0; i < handed.size(); ++i) {
        EXPECT_TRUE(handed[i].bytes == byOne[i].bytes) << "frame " << i << " differs";
      }
    }
  }
}

TEST_F(Encoder, EndsAtAGroupsEdgeOrWithNoFramesAtAll) {
  for (int frames : {24, 1, 0}) {
    avcodec_parameters_free(&stream);
    ASSERT_TRUE(encode(3, frames));
    EXPECT_EQ(decodedNumbers(stream, handed), upTo(frames));
  }
}

TEST_F(Encoder, StatesTheSizeItEncodesAnOddFrameAtAndDecodesAtIt) {
  ASSERT_TRUE(encode(2, 13, -1, {161, 49}));
  EXPECT_EQ(stream->width, 160);
  EXPECT_EQ(stream->height, 48);
  EXPECT_EQ(decodedNumbers(stream, handed), upTo(13));
}

TEST_F(Encoder, APacketRefusedStopsTheEncodingThereSoThatAPrefixWasHandedOver) {
  EXPECT_FALSE(encode(4, 100, 13));
  ASSERT_EQ(handed.size(), 13u);
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i].pts, static_cast<int64_t>(i));
}

// The group of OpenCV's own writer, whose settings it follows: its keyframe where that writer
// has it and its pictures as large. Not its bytes: the writer's conversion to YUV (swscale's
// fast path) takes every grey a level low and its chroma to 127, which ours does not.
TEST_F(Encoder, MakesTheGroupOpenCvsWriterMakesButForTheConversion) {
  TempDir dir;
  const std::string path = dir.path("opencv.avi");
  const cv::Size size(320, 240);
  {
    cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('D', 'I', 'V', '3'), 25,
                           size, true);
    ASSERT_TRUE(writer.isOpened());
    for (int i = 0; i < 12; ++i) writer.write(countingFrame(size, i));
  }
  ASSERT_TRUE(encode(1, 12, -1, size));
  AVFormatContext* file = nullptr;
  ASSERT_EQ(avformat_open_input(&file, path.c_str(), nullptr, nullptr), 0);
  AVPacket* packet = av_packet_alloc();
  size_t i = 0;
  for (; av_read_frame(file, packet) >= 0; ++i) {
    ASSERT_LT(i, handed.size());
    EXPECT_EQ((packet->flags & AV_PKT_FLAG_KEY) != 0, handed[i].key) << "frame " << i;
    EXPECT_NEAR(static_cast<double>(handed[i].bytes.size()), packet->size, 0.1 * packet->size)
        << "frame " << i;
    av_packet_unref(packet);
  }
  EXPECT_EQ(i, 12u);
  av_packet_free(&packet);
  avformat_close_input(&file);
}

// The planes are encoded as they come: a flat picture of BT.601's samples at limited range,
// rounded once from an image, which the encoder keeps exactly at its lowest quantiser, decodes
// to them.
TEST(EncoderColour, ConvertsEachSampleRoundedAndAveragesTheChromaOfEachBlock) {
  struct Case {
    cv::Scalar bgr;
    double y, u, v;  // BT.601's, unrounded
  } cases[] = {
      {cv::Scalar(0, 0, 0), 16, 128, 128},
      {cv::Scalar(255, 255, 255), 235, 128, 128},
      {cv::Scalar(128, 128, 128), 125.929, 128, 128},
      {cv::Scalar(192, 192, 192), 180.894, 128, 128},
      {cv::Scalar(0, 0, 255), 81.481, 90.203, 240},
      {cv::Scalar(0, 255, 0), 144.553, 53.797, 34.214},
      {cv::Scalar(40, 90, 200), 116.646, 89.735, 179.885},
  };
  const cv::Size size(64, 32);
  for (const Case& c : cases) {
    std::vector<AVPacket*> packets;
    std::string failure;
    std::unique_ptr<VideoEncoder> encoder = VideoEncoder::start(
        videoCodecFor("out.avi"), size, 25, 1, false,
        [&](AVPacket* packet) {
          packets.push_back(av_packet_clone(packet));
          return true;
        },
        failure);
    ASSERT_TRUE(encoder) << failure;
    ASSERT_TRUE(encoder->add(testing::planesOf(cv::Mat(size, CV_8UC3, c.bgr))));
    ASSERT_TRUE(encoder->finish(failure)) << failure;
    ASSERT_EQ(packets.size(), 1u);
    const AVCodec* codec = avcodec_find_decoder(encoder->stream()->codec_id);
    AVCodecContext* decoder = avcodec_alloc_context3(codec);
    ASSERT_GE(avcodec_parameters_to_context(decoder, encoder->stream()), 0);
    ASSERT_GE(avcodec_open2(decoder, codec, nullptr), 0);
    AVFrame* frame = av_frame_alloc();
    avcodec_send_packet(decoder, packets[0]);
    avcodec_send_packet(decoder, nullptr);
    ASSERT_GE(avcodec_receive_frame(decoder, frame), 0);
    // A sample in the middle of each plane.
    EXPECT_NEAR(frame->data[0][16 * frame->linesize[0] + 32], c.y, 0.6) << c.bgr;
    EXPECT_NEAR(frame->data[1][8 * frame->linesize[1] + 16], c.u, 0.6) << c.bgr;
    EXPECT_NEAR(frame->data[2][8 * frame->linesize[2] + 16], c.v, 0.6) << c.bgr;
    av_frame_free(&frame);
    avcodec_free_context(&decoder);
    for (AVPacket*& packet : packets) av_packet_free(&packet);
  }
}

// A stop signal: the frames still waiting are left, each worker ends its group where it is,
// and what is handed over ends at the first group cut short.
TEST_F(Encoder, ACutHandsOverAPrefixEndingAtTheFirstGroupCutShort) {
  const cv::Size size(1920, 1080);
  std::string failure;
  std::unique_ptr<VideoEncoder> encoder = VideoEncoder::start(
      videoCodecFor("out.avi"), size, 25, 4, false,
      [&](AVPacket* packet) {
        handed.push_back({packet->pts, (packet->flags & AV_PKT_FLAG_KEY) != 0, ""});
        return true;
      },
      failure);
  ASSERT_TRUE(encoder) << failure;
  // As many as the frames in flight may be: none is waited for, and far more than the
  // workers encode in the time it takes to add them.
  constexpr int kAdded = 4 * kGroupFrames;
  const Planes frame = testing::planesOf(countingFrame(size, 0));
  for (int i = 0; i < kAdded; ++i) ASSERT_TRUE(encoder->add(frame));
  encoder->cut();
  EXPECT_FALSE(encoder->add(frame)) << "taken after the cut";
  EXPECT_TRUE(encoder->finish(failure)) << failure;
  for (size_t i = 0; i < handed.size(); ++i) EXPECT_EQ(handed[i].pts, static_cast<int64_t>(i));
  EXPECT_GE(handed.size(), 1u) << "the first frame, taken before the cut, is kept";
  EXPECT_LT(handed.size(), static_cast<size_t>(kAdded)) << "every frame was encoded after all";
}

// Memory that runs out part-way is named as what it is.
TEST(EncoderLimits, MemoryThatRunsOutIsNamed) {
#ifdef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "the sanitizers' shadow memory takes no address-space limit";
#endif
  // A group of these in flight is far more than the memory left, whatever the heap kept.
  const cv::Size size(3840, 2160);
  const Planes frame = testing::planesOf(countingFrame(size, 0));
  std::string failure;
  std::unique_ptr<VideoEncoder> encoder = VideoEncoder::start(
      videoCodecFor("out.avi"), size, 25, 1, false, [](AVPacket*) { return true; }, failure);
  ASSERT_TRUE(encoder) << failure;
  // The first frame encoded before the limit: the encoder has its own pictures then, as a run
  // sizes it to its limits.
  ASSERT_TRUE(encoder->add(frame));
  for (int i = 0; i < 10000 && encoder->written() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ASSERT_EQ(encoder->written(), 1);
  rlimit saved{};
  ASSERT_EQ(getrlimit(RLIMIT_AS, &saved), 0);
  rlimit limited = saved;
  const long pageKib = sysconf(_SC_PAGESIZE) / 1024;
  long sizeKib = 0;
  if (FILE* statm = std::fopen("/proc/self/statm", "r")) {
    if (std::fscanf(statm, "%ld", &sizeKib) == 1) sizeKib *= pageKib;
    std::fclose(statm);
  }
  limited.rlim_cur = static_cast<rlim_t>(sizeKib + 60 * 1024) * 1024;
  ASSERT_EQ(setrlimit(RLIMIT_AS, &limited), 0);
  bool added = true;
  for (int i = 1; added && i < 24; ++i) added = encoder->add(frame);
  const bool whole = encoder->finish(failure);
  setrlimit(RLIMIT_AS, &saved);
  EXPECT_FALSE(whole);
  EXPECT_EQ(failure.rfind("no memory for ", 0), 0u) << failure;
}

// Threads of this process, as the thread limit counts them.
int threadsRunning() {
  int threads = 0;
  if (DIR* tasks = opendir("/proc/self/task")) {
    while (const dirent* entry = readdir(tasks)) threads += entry->d_name[0] != '.' ? 1 : 0;
    closedir(tasks);
  }
  return threads;
}

// Last, as the heap it leaves would lend the memory tests above what their limits keep.
// What the sizing counts for an encoder is what the real one starts, its libraries' own threads
// included: x264 runs half as many again as it is given, which once had an .mp4 refused under
// thread limits where the other containers were stored.
TEST(EncoderThreadsTaken, AreWhatTheEncoderRunsInAllOnceItEncodes) {
  const cv::Size hd(1920, 1080);
  const Planes frame = testing::planesOf(countingFrame(hd, 0));
  // OpenCV's pool, which converts the frames, is counted apart.
  const int pool = cv::getNumThreads();
  cv::setNumThreads(1);
  for (const char* output : {"a.avi", "a.mp4", "a.webm"}) {
    const VideoCodec codec = videoCodecFor(output);
    for (int threads : {1, 2, 5, 6, 13}) {
      const int before = threadsRunning();
      std::string failure;
      std::unique_ptr<VideoEncoder> encoder = VideoEncoder::start(
          codec, hd, 25, threads, false, [](AVPacket*) { return true; }, failure);
      ASSERT_TRUE(encoder) << failure;
      // Past the frames one group holds in flight, the encoder has taken some: libvpx starts
      // its threads as it first encodes.
      int most = 0;
      for (int i = 0; i < 3 * static_cast<int>(kGroupFrames); ++i) {
        ASSERT_TRUE(encoder->add(frame));
        most = std::max(most, threadsRunning() - before);
      }
      const std::string row = std::string(output) + " on " + std::to_string(threads);
      EXPECT_LE(most, encoderThreadsTaken(codec, threads)) << row;
      // x264 starts them all as it opens, counted exactly: too many would cost cores under a
      // limit. libvpx starts as many as its rows of tiles keep busy, up to its count.
      if (std::strcmp(codec.encoder, "libx264") == 0) {
        EXPECT_EQ(most, encoderThreadsTaken(codec, threads)) << row;
      }
      EXPECT_TRUE(encoder->finish(failure)) << failure;
    }
  }
  cv::setNumThreads(pool);
}

}  // namespace
}  // namespace cliptail
