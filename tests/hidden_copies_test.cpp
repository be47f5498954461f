/*
 * Checks the naming of the hidden copies kept beside a file: the template they are made from, and
 * the function that recognises such a name again.
 */
#include "hidden_copies.h"

#include <gtest/gtest.h>

namespace cliptail {
namespace {

TEST(HiddenCopies, AreNamedAsMkostempMakesThemBesideTheirFile) {
  // A copy's name is a dot, the file's name, a dot and six letters or digits, so the copy of
  // '.mp4' starts with two dots.
  EXPECT_EQ(hiddenCopyTemplate("out.mp4"), ".out.mp4.XXXXXX");
  const struct {
    const char* entry;
    const char* file;
    bool copy;
  } cases[] = {
      {".out.mp4.a1B2c3", "out.mp4", true},
      {".out.mp4.XXXXXX", "out.mp4", true},
      {".out.mp4.a1B2c", "out.mp4", false},    // too short
      {".out.mp4.a1B2c3d", "out.mp4", false},  // too long
      {".out.mp4.a1-2c3", "out.mp4", false},   // not mkostemp's
      {".out.mp4.a1.2c3", "out.mp4", false},
      {"out.mp4.a1B2c3", "out.mp4", false},  // not hidden
      {".out.mp4a1B2c3", "out.mp4", false},
      {".other.mp4.a1B2c3", "out.mp4", false},
      {".x.out.mp4.a1B2c3", "out.mp4", false},
      {"..mp4.a1B2c3", ".mp4", true},
      {"..a1B2c3", "", false},
      {"out.mp4", "out.mp4", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isHiddenCopyOf(c.entry, c.file), c.copy) << c.entry << " of " << c.file;
  }
}

}  // namespace
}  // namespace cliptail
