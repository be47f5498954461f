#include "read_back.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "clips.h"
#include "output_video.h"

namespace cliptail {
namespace {

using testing::countingFrame;
using testing::TempDir;

constexpr int kFrames = 30;

// A finished file of kFrames frames of 160x48, at `path`.
void store(const std::string& path) {
  const cv::Size size(160, 48);
  std::unique_ptr<OutputVideo> output = testing::startedOutput(path, 25, size);
  ASSERT_TRUE(output) << path;
  for (int i = 0; i < kFrames; ++i)
    ASSERT_TRUE(output->write(testing::planesOf(countingFrame(size, i))));
  ASSERT_TRUE(output->finish()) << path;
}

std::string bytesOf(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void put(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// The width the header states, made twice what the stream holds: AVI's in its stream format,
// MP4's in its sample description, where the demuxers take it from.
void doubleStatedWidth(const std::string& path) {
  std::string bytes = bytesOf(path);
  const bool avi = path.substr(path.size() - 4) == ".avi";
  const size_t at = bytes.find(avi ? "strf" : "avc1", avi ? 0 : bytes.find("stsd"));
  ASSERT_NE(at, std::string::npos) << path;
  if (avi) {
    bytes[at + 12] = static_cast<char>(320 & 0xff);
    bytes[at + 13] = static_cast<char>(320 >> 8);
  } else {
    bytes[at + 28] = static_cast<char>(320 >> 8);
    bytes[at + 29] = static_cast<char>(320 & 0xff);
  }
  put(path, bytes);
}

TEST(ReadBack, CountsAWholeFileByItsIndexAndCatchesOneDamaged) {
  TempDir dir;
  const std::atomic<bool> cut{false};
  for (const char* name : {"a.avi", "b.mp4", "c.mkv"}) {
    const std::string path = dir.path(name);
    store(path);
    const FileContents whole = readBack(path, cut, 2, kFrames);
    EXPECT_EQ(whole.frames, kFrames) << name;
    EXPECT_TRUE(whole.decodes) << name;
    EXPECT_FALSE(whole.cut) << name;
    // A count that differs from the index: every packet is read, and the file's own counted.
    EXPECT_EQ(readBack(path, cut, 2, kFrames + 1).frames, kFrames) << name;
    EXPECT_EQ(readBack(path, cut, 2, kFrames - 1).frames, kFrames) << name;
    // A torn end: the last frames are missing or do not decode.
    const std::string bytes = bytesOf(path);
    put(path, bytes.substr(0, bytes.size() - 700));
    const FileContents torn = readBack(path, cut, 2, kFrames);
    EXPECT_TRUE(torn.frames < kFrames || !torn.decodes) << name << " " << torn.frames;
  }
  // A header that differs from the stream.
  for (const char* name : {"d.avi", "e.mp4"}) {
    const std::string path = dir.path(name);
    store(path);
    doubleStatedWidth(path);
    const FileContents read = readBack(path, cut, 2, kFrames);
    EXPECT_FALSE(read.decodes && read.frames == kFrames) << name;
  }
}

}  // namespace
}  // namespace cliptail
