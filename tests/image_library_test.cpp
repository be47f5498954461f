#include "image_library.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <string>

#include "clips.h"

namespace cliptail {
namespace {

using testing::shell;
using testing::TempDir;

TEST(ImageLibrary, IsLoadedOnceAndReadsWhatWasWritten) {
  const ImageReader read = imageReader();
  ASSERT_NE(read, nullptr);
  EXPECT_EQ(imageReader(), read);
  TempDir dir;
  cv::Mat noise(24, 32, CV_8UC3);
  cv::randu(noise, 0, 256);
  struct Case {
    const char* file;
    cv::Mat picture;
    double most;  // the largest difference in any sample
  } cases[] = {
      {"noise.png", noise, 0},
      {"flat.jpg", cv::Mat(24, 32, CV_8UC3, cv::Scalar(40, 120, 200)), 2},
  };
  for (const Case& c : cases) {
    const std::string path = dir.path(c.file);
    ASSERT_TRUE(cv::imwrite(path, c.picture)) << c.file;
    const cv::Mat image = read(path, cv::IMREAD_COLOR);
    ASSERT_EQ(image.size(), c.picture.size()) << c.file;
    ASSERT_EQ(image.type(), CV_8UC3) << c.file;
    EXPECT_LE(cv::norm(image, c.picture, cv::NORM_INF), c.most) << c.file;
  }
  EXPECT_TRUE(read(dir.path("missing.png"), cv::IMREAD_COLOR).empty());
}

TEST(ImageLibrary, IsNamedAsDebianNumbersOpenCvAndOtherFilesGiveNoReader) {
  const std::string name = imageLibraryName();
  EXPECT_EQ(name,
            "libopencv_imgcodecs.so." + std::to_string(CV_VERSION_MAJOR * 100 + CV_VERSION_MINOR));
  std::string core = name;
  core.replace(core.find("imgcodecs"), 9, "core");
  struct Case {
    std::string file;
    bool reads;
  } cases[] = {
      {name, true},
      {"libopencv_imgcodecs.so.1", false},  // no such library
      {core, false},                        // loads, but holds no image reader
  };
  for (const Case& c : cases) {
    const ImageReader read = loadImageReader(c.file);
    EXPECT_EQ(read != nullptr, c.reads) << c.file;
  }
}

// The program starts without the image library, neither linked itself nor through another
// library: linking it costs every run the time to load what it needs.
TEST(ImageLibrary, IsNotLoadedWithTheProgram) {
  const std::string binary = CLIPTAIL_BINARY;
  struct Case {
    const char* what;
    std::string command;
  } cases[] = {
      {"linked", "LC_ALL=C readelf -d '" + binary + "'"},
      {"loaded at start", "LC_ALL=C ldd '" + binary + "'"},
  };
  for (const Case& c : cases) {
    const std::string libraries = shell(c.command);
    // The tool read the program: OpenCV's own core is there.
    ASSERT_NE(libraries.find("libopencv_core.so"), std::string::npos) << c.what << "\n"
                                                                      << libraries;
    EXPECT_EQ(libraries.find("libopencv_imgcodecs"), std::string::npos) << c.what << "\n"
                                                                        << libraries;
  }
}

}  // namespace
}  // namespace cliptail
