/*
 * Checks the sound taken from an input: which stream is carried, what is said when none can be,
 * and where the sound lies in time after it is fitted to the output's frame rate. ffmpeg makes
 * clips with beeps at known times; openSound() opens them as a demuxer with a sound on top,
 * readAll() drains the sound, and the beeps found in the samples are compared with the times
 * worked out by hand. Without ffmpeg the tests are skipped.
 */
#include "input_sound.h"

#include <gtest/gtest.h>

#include "clips.h"
#include "sounds.h"

extern "C" {
#include <libavutil/audio_fifo.h>
#include <libavutil/avutil.h>
}

namespace cliptail {
namespace {

using testing::beeps;
using testing::ffmpeg;
using testing::onsets;
using testing::TempDir;

// Every sample of the sound, the first channel of `channels`.
std::vector<float> readAll(InputSound& sound, int channels) {
  // The samples are planar floats, one plane for each channel; 48000 is only the first allocation,
  // as FFmpeg's fifo grows when more is written.
  AVAudioFifo* fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, channels, 48000);
  while (sound.read(fifo, channels, 48000) > 0) {
  }
  std::vector<float> first(static_cast<size_t>(av_audio_fifo_size(fifo)));
  // Reading a planar fifo needs a buffer for every channel, so the others get planes of the same
  // length that are then dropped. At least one channel is required, or the count here would go
  // below zero.
  std::vector<std::vector<float>> rest(static_cast<size_t>(channels - 1), first);
  std::vector<void*> planes{first.data()};
  // The pointers stay good because neither the planes nor the list of them is resized before the
  // read.
  for (auto& plane : rest) planes.push_back(plane.data());
  av_audio_fifo_read(fifo, planes.data(), static_cast<int>(first.size()));
  av_audio_fifo_free(fifo);
  return first;
}

// An input's sound with the demuxer it reads from, which outlives it.
struct OpenedSound {
  // Declared before the sound, so it is destroyed after it: members go in reverse order.
  std::unique_ptr<Demuxer> demuxer;
  std::unique_ptr<InputSound> sound;
};
// Opens the demuxer and the sound on it; either may be null in the result, so callers check before
// use. What there is to say about the sound is added to lines.
OpenedSound openSound(int number, const std::string& name, const std::string& path,
                      int32_t outputRate, std::vector<std::string>& lines) {
  OpenedSound opened;
  opened.demuxer = Demuxer::open(path.c_str(), true);
  if (opened.demuxer) {
    opened.sound = InputSound::open(number, name.c_str(), *opened.demuxer, outputRate, lines);
    // Called once the sound has had its chance to open on the demuxer, and also when there turned
    // out to be no sound.
    opened.demuxer->settle();
  }
  return opened;
}

// The rate is text so that a fraction such as 24000/1001 can be given exactly.
std::string videoOf(double seconds, const char* rate = "25") {
  return cv::format("-f lavfi -i color=c=gray:s=64x48:r=%s:d=%g", rate, seconds);
}

// The arguments for a sound with beeps at the given seconds, counted from the start of the sound
// and not from the first frame of the video.
std::string soundOf(const std::vector<double>& at, double seconds, int rate = 48000,
                    const char* layout = "stereo") {
  return cv::format("-f lavfi -i \"aevalsrc=exprs='%s':s=%d:d=%g:c=%s\"", beeps(at).c_str(), rate,
                    seconds, layout);
}

TEST(InputSound, IsNoneWithALineWhereItCannotBeCarried) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  ASSERT_TRUE(ffmpeg(videoOf(1) + " -c:v mjpeg " + dir.path("pictures.avi")));
  ASSERT_TRUE(ffmpeg(videoOf(1) + " " + soundOf({0.2}, 1) + " -c:v mjpeg -c:a pcm_s16le " +
                     dir.path("unknown.avi")));
  // The audio stream's format tag, the second stream format of the header, made one that no
  // decoder knows.
  std::string bytes = testing::readBytes(dir.path("unknown.avi"));
  // The first strf chunk describes the video, so the search for the audio's goes on from past its
  // four letters.
  const size_t format = bytes.find("strf", bytes.find("strf") + 4);
  ASSERT_NE(format, std::string::npos);
  // Eight bytes on, after the chunk's name and its 4-byte size, stands the 2-byte format tag. Two
  // bytes replace two, so the rest of the file keeps its place.
  bytes.replace(format + 8, 2, "\x77\x77");
  testing::writeBytes(dir.path("unknown.avi"), bytes);
  struct Case {
    std::string name;
    std::string why;  // empty: no line
  } cases[] = {
      {"pictures.avi", ""},
      {"unknown.avi", "its codec is not one FFmpeg knows"},
  };
  for (const Case& c : cases) {
    std::vector<std::string> lines;
    const OpenedSound opened = openSound(2, c.name, dir.path(c.name), 25, lines);
    // The file itself must open, so that the lack of a sound comes from its streams.
    ASSERT_TRUE(opened.demuxer) << c.name;
    EXPECT_FALSE(opened.sound) << c.name;
    std::vector<std::string> expected;
    if (!c.why.empty()) expected.push_back(silentPartLine(2, c.name.c_str(), c.why));
    EXPECT_EQ(lines, expected) << c.name;
  }
}

TEST(InputSound, OfSeveralStreamsIsTheDefaultOneNamedInALine) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  const std::string two = dir.path("two.mkv");
  // The default mark is taken from the first audio stream and put on the second, so taking the
  // first one, or ignoring the mark, would show. The streams differ in codec, rate and channels,
  // so that the line has to describe each one properly.
  ASSERT_TRUE(ffmpeg(videoOf(2) + " " + soundOf({0.5}, 2, 44100, "mono") + " " + soundOf({1.2}, 2) +
                     " -map 0 -map 1 -map 2 -c:v mjpeg -c:a:0 mp3 -c:a:1 aac -disposition:a:0 0 "
                     "-disposition:a:1 default " +
                     two));
  std::vector<std::string> lines;
  const OpenedSound opened = openSound(1, "two.mkv", two, 25, lines);
  InputSound* sound = opened.sound.get();
  ASSERT_TRUE(sound);
  EXPECT_EQ(lines, std::vector<std::string>{
                       "Input 1 ('two.mkv') holds 2 audio streams, and the sound of stream 2 is "
                       "carried: stream 1, mp3 44100 Hz mono; stream 2, aac 48000 Hz stereo, the "
                       "default."});
  EXPECT_EQ(sound->channels(), 2);
  const std::vector<double> found = onsets(readAll(*sound, 2));
  ASSERT_EQ(found.size(), 1u);
  // Only the second stream beeps at 1.2 s, the first at 0.5 s, so the place of the beep tells
  // which one was really decoded.
  EXPECT_NEAR(found[0], 1.2, 0.002);
}

// The sound as the output takes it: from the first frame, stretched by the output's rate
// over the input's own with its pitch kept, at 48 kHz whatever its rate and channels.
TEST(InputSound, StartsAtTheFirstFrameAndIsStretchedToTheOutputsRate) {
  if (!testing::haveSoundTools()) GTEST_SKIP() << "needs ffmpeg";
  TempDir dir;
  struct Case {
    std::string name;
    std::string arguments;  // for ffmpeg, the two inputs
    int32_t outputRate;
    std::vector<double> beeps;  // where they are heard, from the first frame
    double seconds;             // how long the sound lasts from there
    double within;              // how near the beeps and the length are to that
  } cases[] = {
      {"same.mkv", videoOf(2) + " " + soundOf({0.5, 1.5}, 2), 25, {0.5, 1.5}, 2, 0.001},
      {"late.mkv",
       videoOf(2) + " -itsoffset 0.3 " + soundOf({0.2, 1.0}, 1.5),
       25,
       {0.5, 1.3},
       1.8,
       0.001},
      {"early.mkv",
       "-itsoffset 0.4 " + videoOf(2) + " " + soundOf({0.5, 1.5}, 2),
       25,
       {0.1, 1.1},
       1.6,
       0.001},
      {"mono8k.mkv",
       videoOf(2) + " " + soundOf({0.5, 1.5}, 2, 8000, "mono"),
       25,
       {0.5, 1.5},
       2,
       0.001},
      {"surround96k.mkv",
       videoOf(2) + " " + soundOf({0.5, 1.5}, 2, 96000, "5.1"),
       25,
       {0.5, 1.5},
       2,
       0.001},
      {"cd.avi", videoOf(2) + " " + soundOf({0.5, 1.5}, 2, 44100), 25, {0.5, 1.5}, 2, 0.001},
      {"ntsc.mp4",
       videoOf(3, "24000/1001") + " " + soundOf({0.5, 1.5, 2.5}, 3),
       30,
       {0.5 / 1.25125, 1.5 / 1.25125, 2.5 / 1.25125},
       3 / 1.25125,
       0.012},
      {"slow.mkv", videoOf(1, "60") + " " + soundOf({0.5}, 1), 30, {1.0}, 2, 0.02},
      // Far from 1, atempo smears the beeps, but keeps their places.
      {"quarter.mkv", videoOf(1, "100") + " " + soundOf({0.3, 0.7}, 1), 25, {1.2, 2.8}, 4, 0.06},
      {"fourfold.mkv", videoOf(4, "25") + " " + soundOf({1, 3}, 4), 100, {0.25, 0.75}, 1, 0.01},
  };
  // Times are first moved to the first frame, then divided by output rate over input rate. In
  // late.mkv the sound starts 0.3 s after the pictures, so its beep at 0.2 is heard at 0.5. In
  // early.mkv the pictures start at 0.4, so the beep at 0.5 is heard at 0.1 and 1.6 of the 2
  // seconds remain. From 60 to 30 fps the divisor is 0.5, and a beep at 0.5 moves to 1.0; from
  // 24000/1001 to 30 it is 1.25125.
  for (const Case& c : cases) {
    const std::string path = dir.path(c.name);
    // The MP4 file gets AAC, and the Matroska and AVI files plain PCM.
    ASSERT_TRUE(ffmpeg(c.arguments + " -c:v mjpeg -c:a " +
                       (c.name.find(".mp4") != std::string::npos ? "aac " : "pcm_s16le ") + path));
    std::vector<std::string> lines;
    const OpenedSound opened = openSound(1, c.name, path, c.outputRate, lines);
    InputSound* sound = opened.sound.get();
    ASSERT_TRUE(sound) << c.name;
    EXPECT_EQ(lines, std::vector<std::string>{}) << c.name;
    const std::vector<float> samples = readAll(*sound, 2);
    // readAll() returns one channel, so the sample count over 48000 is the length in seconds.
    EXPECT_NEAR(static_cast<double>(samples.size()) / 48000, c.seconds, c.within) << c.name;
    const std::vector<double> found = onsets(samples);
    // Stops the test on a wrong count, as the loop below uses the same index for both lists.
    ASSERT_EQ(found.size(), c.beeps.size()) << c.name;
    for (size_t i = 0; i < found.size(); ++i) {
      EXPECT_NEAR(found[i], c.beeps[i], c.within) << c.name << ", beep " << i;
      // The pitch is kept wherever the stretch keeps the beep long enough to hear it.
      if (sound->stretch() >= 0.5 && sound->stretch() <= 2) {
        // Measured 10 ms after the onset, to be inside the beep. Slowing the sound to half speed
        // without keeping its pitch would give 500 Hz here.
        EXPECT_NEAR(testing::toneAt(samples, found[i] + 0.01), 1000, 20) << c.name;
      }
    }
    // Asked after the whole sound was read, so that a failure on the way shows too.
    EXPECT_EQ(sound->failure(), "") << c.name;
  }
}

}  // namespace
}  // namespace cliptail
