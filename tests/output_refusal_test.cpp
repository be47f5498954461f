// Why an output cannot be had: the names refused before anything opens, and the lines that say so.
#include "output_refusal.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "clips.h"
#include "output_file.h"

namespace cliptail {
namespace {

using testing::TempDir;
using testing::writeBytes;

// Every name is set up in a scratch directory, and each row gives two inputs, an output and the
// exact refusal, where an empty refusal means the name may be used. Since whole lines are
// compared, a change of wording, or of which check answers first, fails here too.
TEST(OutputRefusal, RefusesAnInputAnythingButAContainerAndWhatIsNoRegularFile) {
  TempDir dir;
  const std::string a = dir.path("a.avi");
  const std::string b = dir.path("b.mp4");
  writeBytes(a, "a");
  writeBytes(b, "b");
  writeBytes(dir.path("old.avi"), "an earlier run's");
  // A second name for b: comparing the paths as text would miss it, and the output would then be
  // written into the input through the link.
  ASSERT_EQ(symlink(b.c_str(), dir.path("link.mp4").c_str()), 0);
  ASSERT_EQ(mkdir(dir.path("folder.avi").c_str(), 0700), 0);
  // Opening a FIFO for writing waits for a reader, and there is none here, so a check that opened
  // the name would hang.
  ASSERT_EQ(mkfifo(dir.path("pipe.mkv").c_str(), 0600), 0);
  // The images are named .avi so that the container check lets them pass and the refusal can come
  // only from their being inputs. With images 0 and 1 on disk, frame1.avi is an input, while
  // frame2.avi fits the pattern but is not one.
  const std::string series = dir.path("frame%d.avi");
  writeBytes(dir.path("frame0.avi"), "image 0");
  writeBytes(dir.path("frame1.avi"), "image 1");
  // The name quoted is the output as it was asked for, not the input it matches: for /./a.avi the
  // line keeps the /./ in it.
  const auto over = [](const std::string& name) {
    return "Will not write the output over the input '" + name + "'";
  };
  const struct Case {
    std::string first, second, output;
    bool series;
    std::string refusal;
  } cases[] = {
      {a, b, dir.path("out.avi"), false, ""},
      {a, b, dir.path("old.avi"), false, ""},  // whether it may be replaced is asked later
      {a, b, a, false, over(a)},
      {a, b, b, false, over(b)},
      {a, "file:" + b, b, false, over(b)},  // the reader's spelling of the same file
      {"file:" + a, b, dir.root() + "/./a.avi", false, over(dir.root() + "/./a.avi")},
      {a, b, dir.path("link.mp4"), false, over(dir.path("link.mp4"))},
      {a, "", b, false, ""},  // no second input
      {series, b, dir.path("frame1.avi"), true, over(dir.path("frame1.avi"))},
      {series, b, dir.path("frame2.avi"), true, ""},  // past the last image
      {a, b, dir.path("frame1.avi"), false, ""},      // a file like another, not an input
      {a, b, dir.path("out.png"), false,
       "Cannot store video in '" + dir.path("out.png") +
           "': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, .asf or .wmv"},
      {a, b, dir.path("out"), false,
       "Cannot store video in '" + dir.path("out") +
           "': name the output .mp4, .m4v, .webm, .avi, .mkv, .mov, .asf or .wmv"},
      {a, b, dir.path("folder.avi"), false,
       "Will not write the output into '" + dir.path("folder.avi") +
           "', which is not a regular file"},
      {a, b, dir.path("pipe.mkv"), false,
       "Will not write the output into '" + dir.path("pipe.mkv") +
           "', which is not a regular file"},
  };
  for (const Case& c : cases) {
    // The pointers lead into the strings of the case, which outlive the call because c is a
    // reference into the table.
    std::vector<const char*> argv = {"cliptail", c.first.c_str()};
    if (!c.second.empty()) argv.push_back(c.second.c_str());
    argv.push_back(c.output.c_str());
    // The output in position 3 with a second input, else as if the second were missing.
    const int argc = c.second.empty() ? 2 : static_cast<int>(argv.size());
    // With no second input argv is {cliptail, a, b} but argc is 2, so b lies past the count and
    // must not be taken for an input. Counted as 3, it would be refused as written over itself.
    EXPECT_EQ(outputRefusal(c.output.c_str(), argc, argv.data(), c.series), c.refusal)
        << c.first << " " << c.second << " " << c.output;
  }
}

// The reason picks the sentence, and the tail tells whether the frames are still shown. For
// kNotOurs the line is the same with and without a window, so the tail given there is left out;
// the other reasons put it before the full stop.
TEST(SayOutputNotHad, SaysWhoHoldsTheFileAndWhetherTheFramesAreStillShown) {
  const struct Case {
    std::string why;
    bool windowed;
    std::string line;
  } cases[] = {
      {OutputFile::kNotOurs, false,
       "'out.avi' exists and was not written by Cliptail: name another output, or add "
       "--overwrite to replace it.\n"},
      {OutputFile::kNotOurs, true,
       "'out.avi' exists and was not written by Cliptail: name another output, or add "
       "--overwrite to replace it.\n"},
      {OutputFile::kBusy, false, "Another run is storing into 'out.avi'.\n"},
      {OutputFile::kBusy, true,
       "Another run is storing into 'out.avi'; the frames are shown but not stored.\n"},
      {"Permission denied", false,
       "Could not open the output video 'out.avi' (Permission denied).\n"},
      {OutputFile::kRead, true,
       "Could not open the output video 'out.avi' (another run is reading it); the frames are "
       "shown but not stored.\n"},
  };
  for (const Case& c : cases) {
    ::testing::internal::CaptureStderr();
    // The tail is made from the flag by notStoredTail and handed over as text.
    sayOutputNotHad("out.avi", c.why, notStoredTail(c.windowed));
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), c.line) << c.why << " " << c.windowed;
  }
  // Here the flag itself is passed, and without a window the line still ends by saying that
  // nothing is stored, where the lines above just stop.
  for (const bool windowed : {false, true}) {
    ::testing::internal::CaptureStderr();
    sayOutputOverBudget("out.avi", "only 2 more threads can be started (ulimit -u)", windowed);
    EXPECT_EQ(
        ::testing::internal::GetCapturedStderr(),
        std::string("Cannot store into 'out.avi': only 2 more threads can be started "
                    "(ulimit -u)") +
            (windowed ? "; the frames are shown but not stored.\n" : "; nothing is stored.\n"));
  }
}

}  // namespace
}  // namespace cliptail
