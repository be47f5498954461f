#include "last_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "clips.h"

namespace cliptail {
namespace {

using testing::TempDir;

constexpr int kFrames = 60;

// A fragmented .mp4 of kFrames frames in groups of 20, one fragment a frame, as the program's
// muxer writes them.
std::string fragmentedClip(const TempDir& dir) {
  const std::string path = dir.path("fragments.mp4");
  testing::shell("ffmpeg -v error -f lavfi -i testsrc2=size=160x96:rate=25 -frames:v " +
                 std::to_string(kFrames) +
                 " -c:v libx264 -g 20 -bf 2 -pix_fmt yuv420p "
                 "-movflags +frag_every_frame+empty_moov+default_base_moof -y '" +
                 path + "'");
  return path;
}

// Where each fragment ends: the file is whole up to each of these.
std::vector<size_t> fragmentEnds(const std::string& bytes) {
  std::vector<size_t> ends;
  for (size_t at = 0; at + 8 <= bytes.size();) {
    const auto byte = [&](size_t i) {
      return static_cast<uint64_t>(static_cast<uint8_t>(bytes[i]));
    };
    const uint64_t size = byte(at) << 24 | byte(at + 1) << 16 | byte(at + 2) << 8 | byte(at + 3);
    if (size < 8) break;
    at += size;
    if (bytes.compare(at - size + 4, 4, "mdat") == 0) ends.push_back(at);
  }
  return ends;
}

// Writes `bytes` into `path` fragment by fragment, the decoding begun after the first `begun`
// fragments, told where the last group can begin, and told of every fragment after; its answer
// once the file is finished.
bool decodedAsItGrows(const std::string& path, const std::string& bytes, int begun,
                      int firstLastKey) {
  const std::vector<size_t> ends = fragmentEnds(bytes);
  EXPECT_EQ(static_cast<int>(ends.size()), kFrames);
  if (static_cast<int>(ends.size()) != kFrames) return false;
  const std::atomic<bool> cut{false};
  testing::writeBytes(path, bytes.substr(0, ends[begun - 1]));
  LastGroupDecoding decoding(path, static_cast<int64_t>(ends[begun - 1]), 2, cut, firstLastKey);
  // Appended, never rewritten: the decoding reads what is whole while the rest is written.
  std::ofstream file(path, std::ios::binary | std::ios::app);
  for (int frames = begun + 1; frames <= kFrames; ++frames) {
    file.write(bytes.data() + ends[frames - 2],
               static_cast<std::streamsize>(ends[frames - 1] - ends[frames - 2]));
    file.flush();
    decoding.grew(frames, static_cast<int64_t>(ends[frames - 1]));
  }
  file.close();
  decoding.fileFinished(kFrames);
  return decoding.result();
}

TEST(LastGroupDecoding, FollowsTheFileAsItGrowsAndCatchesADamagedLastGroup) {
  TempDir dir;
  const std::string clean = fragmentedClip(dir);
  ASSERT_TRUE(testing::exists(clean));
  const struct {
    const char* what;
    int damagedPacket;  // counted from 1; 0 for none
    bool decodes;
  } cases[] = {
      {"whole", 0, true},
      {"a packet of the last group damaged", 50, false},
      {"the last packet damaged", kFrames, false},
      {"a packet of an earlier group damaged", 10, true},
  };
  for (const auto& c : cases) {
    const std::string source = dir.path("source.mp4");
    if (c.damagedPacket > 0) {
      ASSERT_TRUE(testing::damageVideoPacket(clean, source, c.damagedPacket)) << c.what;
    } else {
      testing::writeBytes(source, testing::readBytes(clean));
    }
    const std::string bytes = testing::readBytes(source);
    // Begun at the first fragment, in the last group, and only once the file is finished;
    // told nothing of the end, told that the last group begins at frame 40, where it does, and
    // told wrongly that it begins at 55, so that it is left for the finish.
    for (int begun : {1, 45, kFrames}) {
      for (int firstLastKey : {0, 40, 55}) {
        SCOPED_TRACE(std::string(c.what) + ", begun after " + std::to_string(begun) +
                     " frames, the last group from " + std::to_string(firstLastKey));
        EXPECT_EQ(decodedAsItGrows(dir.path("growing.mp4"), bytes, begun, firstLastKey), c.decodes);
      }
    }
  }
}

}  // namespace
}  // namespace cliptail
