/*
 * Checks the lookups from an output's name to its muxer, video encoder and sound encoder, each
 * against a table of names. The first test compares the whole container and then asks libavformat
 * and libavcodec about the same strings, so they must be names the linked FFmpeg knows. The other
 * two cover what the first leaves out: the groups flag of the video codec and the priming fields
 * of the sound format.
 */
#include "containers.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

namespace cliptail {
namespace {

// The ending's case does not matter, and only the last ending of the last path part counts:
// dir.avi/out.wmv is asf and a.avi.ts is nothing. In x..avi the name before the ending is "x.", so
// it is accepted.
TEST(ContainerFor, IsTheTableOfEndingsContainersAndCodecs) {
  struct Case {
    const char* name;
    const char* muxer;  // null for none
    const char* video;
    const char* sound;
    bool fragmented;
    bool inPieces;
  } cases[] = {
      {"a.avi", "avi", "msmpeg4", "libmp3lame", false, false},
      {"dir/F.AVI", "avi", "msmpeg4", "libmp3lame", false, false},
      {"b.mkv", "matroska", "msmpeg4", "libmp3lame", false, true},
      {"c.mov", "mov", "msmpeg4", "aac", false, false},
      {"d.asf", "asf", "msmpeg4", "wmav2", false, false},
      {"e.wmv", "asf", "msmpeg4", "wmav2", false, false},
      {"dir.avi/out.wmv", "asf", "msmpeg4", "wmav2", false, false},
      {"f.mp4", "mp4", "libx264", "aac", true, true},
      {"g.M4V", "ipod", "libx264", "aac", true, true},
      {"h.webm", "webm", "libvpx-vp9", "libopus", false, true},
      {"x..avi", "avi", "msmpeg4", "libmp3lame", false, false},
      // No name before the ending, no ending, or an ending that is not the last part's.
      {".avi", nullptr, nullptr, nullptr, false, false},
      {"dir/.avi", nullptr, nullptr, nullptr, false, false},
      {"dir/.mp4", nullptr, nullptr, nullptr, false, false},
      {".mp4", nullptr, nullptr, nullptr, false, false},
      {"avi", nullptr, nullptr, nullptr, false, false},
      {"a.avi/b", nullptr, nullptr, nullptr, false, false},
      {"a.avi/", nullptr, nullptr, nullptr, false, false},
      {"a", nullptr, nullptr, nullptr, false, false},
      {"a.mpg", nullptr, nullptr, nullptr, false, false},
      {"shots/frame%03d.png", nullptr, nullptr, nullptr, false, false},
      {"a.avi.ts", nullptr, nullptr, nullptr, false, false},
  };
  for (const Case& c : cases) {
    const Container* container = containerFor(c.name);
    // The yes-or-no question must agree with containerFor on every row, refused names included.
    EXPECT_EQ(holdsVideo(c.name), c.muxer != nullptr) << c.name;
    if (c.muxer == nullptr) {
      EXPECT_EQ(container, nullptr) << c.name;
      EXPECT_EQ(videoCodecFor(c.name).encoder, nullptr) << c.name;
      EXPECT_EQ(soundFormatFor(c.name).encoder, nullptr) << c.name;
      // A refused name has nothing more to compare; going on would hit the assertion below, which
      // ends the whole test and leaves the later rows unchecked.
      continue;
    }
    ASSERT_NE(container, nullptr) << c.name;
    EXPECT_STREQ(container->muxer, c.muxer) << c.name;
    EXPECT_STREQ(container->video.encoder, c.video) << c.name;
    EXPECT_STREQ(container->sound.encoder, c.sound) << c.name;
    EXPECT_EQ(container->fragmented, c.fragmented) << c.name;
    EXPECT_EQ(container->inPieces, c.inPieces) << c.name;
    // The lookups by name are held to the same strings as the container's own fields, so the two
    // routes cannot drift apart.
    EXPECT_STREQ(videoCodecFor(c.name).encoder, c.video) << c.name;
    EXPECT_STREQ(soundFormatFor(c.name).encoder, c.sound) << c.name;
    // The muxer libavformat itself takes for the name, so that the file is the one it made.
    const AVOutputFormat* guessed = av_guess_format(nullptr, c.name, nullptr);
    ASSERT_NE(guessed, nullptr) << c.name;
    EXPECT_STREQ(guessed->name, c.muxer) << c.name;
    // And whose codecs it takes.
    for (const char* encoder : {c.video, c.sound}) {
      const AVCodec* codec = avcodec_find_encoder_by_name(encoder);
      // Null here means that FFmpeg was built without this encoder, libx264 for instance, and
      // codec->id could not be read.
      ASSERT_NE(codec, nullptr) << encoder;
      // The query gives 1 for a codec the muxer takes, 0 for one it does not and a negative value
      // when it cannot tell, so comparing with 1 turns down both of the others.
      EXPECT_EQ(avformat_query_codec(guessed, codec->id, FF_COMPLIANCE_NORMAL), 1)
          << c.name << " " << encoder;
    }
  }
}

TEST(VideoCodecFor, NamesTheEncoderOfEachContainer) {
  for (const char* name : {"a.avi", "b.mkv", "c.mov", "d.asf", "e.wmv", "dir/F.AVI"}) {
    const VideoCodec codec = videoCodecFor(name);
    ASSERT_NE(codec.encoder, nullptr) << name;
    EXPECT_STREQ(codec.encoder, "msmpeg4") << name;
    EXPECT_TRUE(codec.groups) << name;
  }
  // The first pair is spelled out to give the list its element type; the braced ones convert to
  // it.
  for (const auto& [name, encoder] :
       {std::pair{"a.mp4", "libx264"}, {"b.M4V", "libx264"}, {"c.webm", "libvpx-vp9"}}) {
    const VideoCodec codec = videoCodecFor(name);
    ASSERT_NE(codec.encoder, nullptr) << name;
    EXPECT_STREQ(codec.encoder, encoder) << name;
    EXPECT_FALSE(codec.groups) << name;
  }
  for (const char* name : {"a.mpg", "avi", ".avi", "dir/.avi", "a.avi/b", "a", ".mp4"}) {
    // The codec comes back by value, so a null encoder is the sign of a refused name.
    EXPECT_EQ(videoCodecFor(name).encoder, nullptr) << name;
  }
}

TEST(SoundFormatFor, IsTheCodecEachContainerTakesAndWhereItsPrimingGoes) {
  struct Case {
    const char* name;
    const char* encoder;  // null: none
    bool recordsPriming;
    // Nonzero only in rows where recordsPriming is false.
    int primingShift;
    // Defaulted so that only the webm row has to state it.
    bool primingTimed = false;
  } cases[] = {
      {"out.avi", "libmp3lame", false, 1},
      {"OUT.AVI", "libmp3lame", false, 1},
      {"out.mkv", "libmp3lame", false, 1},
      {"out.mov", "aac", true, 0},
      {"out.asf", "wmav2", false, -1},
      {"dir.avi/out.wmv", "wmav2", false, -1},
      {"out.mp4", "aac", true, 0},
      {"out.M4V", "aac", true, 0},
      {"out.webm", "libopus", true, 0, true},
      {"out.mpg", nullptr, false, 0},
      {"avi", nullptr, false, 0},
  };
  for (const Case& c : cases) {
    const SoundFormat format = soundFormatFor(c.name);
    if (c.encoder == nullptr) {
      EXPECT_EQ(format.encoder, nullptr) << c.name;
    } else {
      ASSERT_NE(format.encoder, nullptr) << c.name;
      EXPECT_STREQ(format.encoder, c.encoder) << c.name;
    }
    // Checked for refused names too, whose fields must come back as false, 0 and false.
    EXPECT_EQ(format.recordsPriming, c.recordsPriming) << c.name;
    EXPECT_EQ(format.primingShift, c.primingShift) << c.name;
    EXPECT_EQ(format.primingTimed, c.primingTimed) << c.name;
  }
}

}  // namespace
}  // namespace cliptail
