/*
 * Checks how the command line is read: which rates are used, which options are on, what the user
 * is told, and which argument names the output. Arguments are positional, with the inputs at 1 and
 * 2 and the output at 3, while options are matched as whole words regardless of case. A file's
 * rate passes through settleInputRate() or keptSpeedRate() before settleOutputRate() weighs it
 * against --FPS. Most tests are tables of argument lists, each turned into an argv before the
 * call.
 */
#include "command_line.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cliptail {
namespace {

// Halves go to the even neighbour (24.5 to 24, 1.5 to 2), and the limits of 1 and 200 apply after
// rounding: 200.5 becomes 200 and stays, 200.6 becomes 201 and falls back to 25. Huge and infinite
// values must be caught while still a double, since converting them to int32_t is undefined.
TEST(SettleInputRate, RoundsToEvenAndReplacesWhatIsOutOfRange) {
  const double inf = std::numeric_limits<double>::infinity();
  // NaN compares false with everything, so a test that only rejects values below or above the
  // limits would let it through.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    double property;
    int32_t rate;
  } cases[] = {
      {29.97, 30}, {23.5, 24},  {24.5, 24}, {25, 25},   {1.5, 2},     {0.5, 25},
      {0, 25},     {-30, 25},   {150, 150}, {200, 200}, {200.5, 200}, {200.6, 25},
      {201, 25},   {1e300, 25}, {inf, 25},  {-inf, 25}, {nan, 25},
  };
  for (const Case& c : cases) EXPECT_EQ(settleInputRate(c.property), c.rate) << c.property;
}

// Skips blanks, takes at most one sign, then stops at the first character that is no digit. So
// "+-3" gives 0 because the second sign ends the number before it starts, and "0x1f" gives its
// leading 0. Text without digits is 0 too, which callers cannot tell from a real 0.
TEST(ReadWholeNumber, ReadsTheLeadingDigits) {
  struct Case {
    const char* text;
    int64_t value;
  } cases[] = {
      {"12", 12},
      {"  +15", 15},
      {"\t-7x", -7},
      {"12.9", 12},
      {"abc", 0},
      {"", 0},
      {"-", 0},
      {"+-3", 0},
      {"1 2", 1},
      {"007", 7},
      {"0x1f", 0},
      {"2147483647", 2147483647},
      {"4294967326", 4294967326},
  };
  for (const Case& c : cases) EXPECT_EQ(readWholeNumber(c.text), c.value) << c.text;
  // Digits without end saturate instead of overflowing.
  EXPECT_GT(readWholeNumber(std::string(400, '9').c_str()), int64_t{1} << 32);
  // The exact limit is left open; it only has to lie beyond 32 bits on the matching side, so that
  // a later range check still sees a value out of range.
  EXPECT_LT(readWholeNumber(("-" + std::string(400, '9')).c_str()), -(int64_t{1} << 32));
}

// A usable --FPS lies within 1 to 100 and beats both inputs; the last one that has a value counts.
// A value out of range gives 25 and not the larger input rate, which is why the inputs are 30 and
// 25 here: a result of 30 would show the option had been ignored. A trailing --FPS without a value
// counts as absent, leaving 30. Without the option, a larger input rate above 100 also gives 25,
// as with 150.
TEST(SettleOutputRate, TakesTheLargerInputRateUnlessTheOptionSaysOtherwise) {
  struct Case {
    int32_t rate1;
    int32_t rate2;
    std::vector<const char*> args;
    int32_t rate;
  } cases[] = {
      {30, 24, {"a", "b"}, 30},
      {15, 25, {"a"}, 25},
      {150, 150, {"a", "b"}, 25},
      {30, 25, {"a", "b", "--fps", "12"}, 12},
      {30, 25, {"--Fps", "12", "a"}, 12},
      {30, 25, {"a", "--FPS", "30"}, 30},
      {30, 25, {"a", "b", "--FPS", "0"}, 25},
      {30, 25, {"a", "b", "--FPS", "abc"}, 25},
      {30, 25, {"a", "b", "--FPS", "101"}, 25},
      {30, 25, {"a", "b", "--FPS", "100"}, 100},
      {30, 25, {"a", "b", "--FPS", "1"}, 1},
      {30, 25, {"a", "b", "--FPS", "-5"}, 25},
      {30, 25, {"a", "b", "--FPS", "12.9"}, 12},
      {30, 25, {"a", "--FPS", "10", "b", "--FPS", "20"}, 20},
      {30, 25, {"a", "b", "--FPS", "10", "--FPS"}, 10},  // nothing after the last one
      {30, 25, {"a", "b", "--FPS"}, 30},
      {30, 25, {"a", "b", "--FPS", "4294967326"}, 25},  // would wrap to 30 in 32 bits
      {30, 25, {"a", "b", "--FPS", "99999999999999999999999"}, 25},
      {30, 25, {"a", "b", "-FPS", "12"}, 30},
      {30, 25, {"a", "b", "--FPSX", "12"}, 30},
  };
  for (const Case& c : cases) {
    // Stands in for the program's name at argv[0], so that the first listed argument lands at
    // position 1.
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(settleOutputRate(c.rate1, c.rate2, static_cast<int>(argv.size()), argv.data()),
              c.rate)
        << ::testing::PrintToString(c.args);
  }
}

TEST(SpeedChangeLine, SaysByHowMuchAnInputPlaysFasterOrSlowerAndWhatKeepsItsSpeed) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  struct Case {
    int number;
    // The rate as the file states it, not yet settled; otherwise 29.97 could not be shown and 240
    // would look like 25.
    double rate;
    int32_t output;
    std::string line;
  } cases[] = {
      {1, 24, 30,
       "Input 1 ('in.avi', 24 fps) plays 1.25 times faster at 30 fps; --FPS 24 or --keep-speed "
       "keeps its speed."},
      {2, 15, 25,
       "Input 2 ('in.avi', 15 fps) plays 1.67 times faster at 25 fps; --FPS 15 or --keep-speed "
       "keeps its speed."},
      {1, 24000.0 / 1001, 30,
       "Input 1 ('in.avi', 23.976 fps) plays 1.25 times faster at 30 fps; --FPS 24 or --keep-speed "
       "keeps its "
       "speed."},
      {1, 60, 30,
       "Input 1 ('in.avi', 60 fps) plays 2 times slower at 30 fps; --FPS 60 or --keep-speed keeps "
       "its speed."},
      {2, 30000.0 / 1001, 25,
       "Input 2 ('in.avi', 29.97 fps) plays 1.2 times slower at 25 fps; --FPS 30 or --keep-speed "
       "keeps its speed."},
      {1, 150, 25,
       "Input 1 ('in.avi', 150 fps) plays 6 times slower at 25 fps; --keep-speed keeps its speed; "
       "--FPS 100 comes nearest, as the output rate is at most 100."},
      // A rate above 200 is named as the file gives it, where the run takes it as 25.
      {1, 240, 30,
       "Input 1 ('in.avi', 240 fps) plays 8 times slower at 30 fps; --keep-speed keeps its speed; "
       "--FPS 100 comes nearest, as the output rate is at most 100."},
      {1, 240, 25,
       "Input 1 ('in.avi', 240 fps) plays 9.6 times slower at 25 fps; --keep-speed keeps its "
       "speed; "
       "--FPS 100 comes nearest, as the output rate is at most 100."},
      // Taken as 25, as the run takes it: a series, a rate the file does not give.
      {1, 0, 30,
       "Input 1 ('in.avi', 25 fps) plays 1.2 times faster at 30 fps; --FPS 25 or --keep-speed "
       "keeps its speed."},
      {1, nan, 50,
       "Input 1 ('in.avi', 25 fps) plays 2 times faster at 50 fps; --FPS 25 or --keep-speed keeps "
       "its speed."},
      // At its own rate, as near as a whole rate comes.
      {1, 30, 30, ""},
      {2, 30000.0 / 1001, 30, ""},
      {1, 24.5, 24, ""},
      {1, 0, 25, ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(speedChangeLine(c.number, "in.avi", c.rate, c.output), c.line) << c.rate;
  }
}

// Stricter than readWholeNumber(), which reads "30abc" as 30 and "12.5" as 12. Even a trailing
// blank fails, and so does a sign without digits.
TEST(IsWholeNumber, IsDigitsWithAtMostASignAndLeadingBlanks) {
  struct Case {
    const char* text;
    bool whole;
  } cases[] = {
      {"30", true},    {" +30", true},   {"-5", true},   {"007", true}, {"12.5", false},
      {"1e9", false},  {"30abc", false}, {"30 ", false}, {"", false},   {"-", false},
      {"0x1f", false}, {"12.0", false},  {"abc", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isWholeNumber(c.text), c.whole) << c.text;
}

// The rate named in a note has to agree with what settleOutputRate() uses: '1e9' is read up to the
// 'e' and gives 1. A value that is both fractional and out of range gets a single note, the one
// about the range, as '0.5' reads as 0 and ends up as 25. Lists are compared whole, so an extra
// note fails as much as a missing one.
TEST(ArgumentNotes, NameWhatChangesNothingOrNotAsTheUserMayThink) {
  struct Case {
    std::vector<const char*> args;
    std::vector<std::string> notes;
  } cases[] = {
      {{"a", "b", "o.avi", "--FPS", "30"}, {}},
      {{"a", "b", "o.avi", "--FPS", "12.5"},
       {"The output rate '12.5' is not a whole number; 12 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "1e9"},
       {"The output rate '1e9' is not a whole number; 1 fps is used instead."}},
      {{"a", "b", "o.avi", "--fps", "30abc"},
       {"The output rate '30abc' is not a whole number; 30 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "500"},
       {"The output rate '500' is not within 1 to 100; 25 fps is used instead."}},
      {{"a", "b", "o.avi", "--FPS", "0.5"},
       {"The output rate '0.5' is not within 1 to 100; 25 fps is used instead."}},
      // Only the last one counts, and only it is named.
      {{"a", "b", "o.avi", "--FPS", "2.5", "--FPS", "20"}, {}},
      {{"a", "b", "o.avi", "--FPS"}, {"'--FPS' has no value after it; it changes nothing."}},
      {{"a", "b", "o.avi", "--FPS=10"},
       {"Ignoring '--FPS=10', which is neither --FPS nor its value."}},
      // A surplus name is refused as a whole, not noted.
      {{"a", "b", "c", "o.avi"}, {}},
      // The other option is known wherever it stands; at position 3 it names no output, as
      // --FPS does there.
      {{"a", "b", "o.avi", "--no-audio"}, {}},
      {{"a", "b", "o.avi", "--FPS", "30", "--No-Audio"}, {}},
      {{"a", "b", "--no-audio"}, {}},
      {{"a", "b", "o.avi", "--no-sound"},
       {"Ignoring '--no-sound', which is neither --FPS nor its value."}},
      {{"a", "b", "o.avi", "--Overwrite", "--no-audio"}, {}},
      {{"a", "b", "--overwrite"}, {}},
      {{"a", "b", "o.avi", "--overwrite=yes"},
       {"Ignoring '--overwrite=yes', which is neither --FPS nor its value."}},
      {{"a", "b", "o.avi", "--Keep-Speed", "--FPS", "50"}, {}},
      {{"a", "b", "--keep-speed"}, {}},
      {{"a", "b", "o.avi", "--keepspeed"},
       {"Ignoring '--keepspeed', which is neither --FPS nor its value."}},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(argumentNotes(static_cast<int>(argv.size()), argv.data()), c.notes)
        << ::testing::PrintToString(c.args);
  }
}

// Sound is on by default, and only the exact word turns it off, in upper or lower case;
// "--no-audio=1" and "--noaudio" leave it on. The empty list leaves just argv[0].
TEST(SoundWanted, UnlessNoAudioStandsAnywhere) {
  struct Case {
    std::vector<const char*> args;
    bool wanted;
  } cases[] = {
      {{"a", "b", "o.avi"}, true},
      {{"a", "b", "o.avi", "--no-audio"}, false},
      {{"a", "b", "o.avi", "--NO-AUDIO", "--FPS", "30"}, false},
      {{"a", "--no-audio", "o.avi"}, false},  // tried as the second input too, as --FPS is
      {{"a", "b", "o.avi", "--no-audio=1"}, true},
      {{"a", "b", "o.avi", "--noaudio"}, true},
      {{}, true},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(soundWanted(static_cast<int>(argv.size()), argv.data()), c.wanted)
        << ::testing::PrintToString(c.args);
  }
}

// The default is the opposite of soundWanted(): near misses such as "--overwrite=1" or "-f" leave
// it false, so an existing file is not given up for a mistyped option.
TEST(OverwriteWanted, WhenOverwriteStandsAnywhere) {
  struct Case {
    std::vector<const char*> args;
    bool wanted;
  } cases[] = {
      {{"a", "b", "o.avi"}, false},
      {{"a", "b", "o.avi", "--overwrite"}, true},
      {{"a", "b", "o.avi", "--FPS", "30", "--OVERWRITE", "--no-audio"}, true},
      {{"a", "b", "o.avi", "--overwrite=1"}, false},
      {{"a", "b", "o.avi", "-f"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(overwriteWanted(static_cast<int>(argv.size()), argv.data()), c.wanted)
        << ::testing::PrintToString(c.args);
  }
}

// The option counts even at position 3, where the output's name would otherwise stand.
TEST(KeepSpeedWanted, WhenKeepSpeedStandsAnywhere) {
  struct Case {
    std::vector<const char*> args;
    bool wanted;
  } cases[] = {
      {{"a", "b", "o.avi"}, false},
      {{"a", "b", "o.avi", "--keep-speed"}, true},
      {{"a", "b", "o.avi", "--FPS", "30", "--KEEP-SPEED"}, true},
      {{"a", "b", "--keep-speed"}, true},
      {{"a", "b", "o.avi", "--keep-speed=1"}, false},
      {{}, false},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(keepSpeedWanted(static_cast<int>(argv.size()), argv.data()), c.wanted)
        << ::testing::PrintToString(c.args);
  }
}

// At their own speed, a faster input gives the most the output takes rather than 25; --FPS
// still chooses.
TEST(KeptSpeedRate, IsTheInputRateUpTo100) {
  // Runs both functions together, as the cap matters only in the final choice. 120 becomes 100 and
  // wins over 30, where settleInputRate() would pass 120 on and settleOutputRate() would turn it
  // into 25. 1000 is capped as well, but 0 and infinity are no usable rates and count as 25, so
  // infinity with 24 gives 25.
  const struct {
    double property1;
    double property2;
    std::vector<const char*> args;
    int32_t rate;
  } cases[] = {
      {120, 30, {"a", "b"}, 100},  {24, 30, {"a", "b"}, 30},
      {240, 30, {"a", "b"}, 100},  {30000.0 / 1001, 0, {"a"}, 30},
      {0, 0, {"a"}, 25},           {120, 30, {"a", "b", "o.avi", "--FPS", "50"}, 50},
      {1000, 24, {"a", "b"}, 100}, {std::numeric_limits<double>::infinity(), 24, {"a", "b"}, 25},
  };
  for (const auto& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(settleOutputRate(keptSpeedRate(c.property1), keptSpeedRate(c.property2),
                               static_cast<int>(argv.size()), argv.data()),
              c.rate)
        << c.property1 << ", " << c.property2;
  }
}

// A name is refused when it stands past position 3. With more than three names the line counts and
// lists them, leaving out --FPS and its value. Otherwise an option has taken a name's place: in a,
// b, --FPS, 30, o.avi the option sits at 3 and its value at 4, which pushes o.avi to 5. The option
// is quoted as typed, but the advice spells it --FPS. Words past the output that begin with '-'
// are not names, so "--fsp" is left to argumentNotes().
TEST(SurplusNamesLine, RefusesANamePastTheOutputThatIsNoOption) {
  struct Case {
    std::vector<const char*> args;
    // Empty when there is nothing to refuse.
    std::string line;
  } cases[] = {
      {{"a.mp4", "b.mkv", "third.avi", "joined.avi"},
       "Cliptail joins two inputs into one output, but was given 4 names ('a.mp4', 'b.mkv', "
       "'third.avi', 'joined.avi'); nothing was opened."},
      {{"a", "--FPS", "30", "b", "c", "o.avi"},
       "Cliptail joins two inputs into one output, but was given 4 names ('a', 'b', 'c', "
       "'o.avi'); nothing was opened."},
      // No more names than places: an option stands in a name's place.
      {{"camera.avi", "--FPS", "30", "phone.mp4", "out.avi"},
       "'--FPS 30' stands where the second input and the output go, pushing 'phone.mp4' and "
       "'out.avi' past the output's place: put --FPS 30 after the output; nothing was opened."},
      {{"one.avi", "--FPS", "10", "x", "--fPs", "20"},
       "'--FPS 10' stands where the second input and the output go, pushing 'x' past the "
       "output's place: put --FPS 10 after the output; nothing was opened."},
      {{"a", "b", "--FPS", "30", "o.avi"},
       "'--FPS 30' stands where the output goes, pushing 'o.avi' past the output's place: put "
       "--FPS 30 after the output; nothing was opened."},
      {{"--fps", "30", "a", "b", "o.avi"},
       "'--fps 30' stands where the first input and the second input go, pushing 'b' and "
       "'o.avi' past the output's place: put --FPS 30 after the output; nothing was opened."},
      {{"a", "-x", "b", "o.avi"},
       "'-x' stands where the second input goes, pushing 'o.avi' past the output's place: put "
       "options after the output, and write a name that begins with '-' as ./-x; nothing was "
       "opened."},
      {{"a", "b", "o.avi", "--FPS", "30"}, ""},
      {{"a", "b", "o.avi", "--FPS", "30", "--fps", "12"}, ""},
      {{"a", "b", "o.avi", "--FPS=10", "--fsp"}, ""},
      {{"a", "b", "o.avi", "--no-audio"}, ""},
      {{"a", "b", "o.avi", "--overwrite"}, ""},
      {{"a", "--FPS", "30"}, ""},
      {{"a", "b", "o.avi"}, ""},
      {{"a"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    EXPECT_EQ(surplusNamesLine(static_cast<int>(argv.size()), argv.data()), c.line)
        << ::testing::PrintToString(c.args);
  }
}

// The position is fixed and options are not skipped over. In a, --FPS, 30, out.avi position 3
// holds 30, the option's value, so there is no output name and out.avi at 4 is not taken instead.
// A lone "-" counts as an option here.
TEST(OutputName, IsPositionThreeUnlessAnOptionStandsThere) {
  struct Case {
    std::vector<const char*> args;
    const char* name;
  } cases[] = {
      {{"a", "b", "out.avi"}, "out.avi"},
      {{"a", "b", "out.avi", "--FPS", "5"}, "out.avi"},
      {{"a", "b"}, nullptr},
      {{"a", "--FPS", "30"}, nullptr},
      {{"a", "--FPS", "30", "out.avi"}, nullptr},
      {{"a", "b", "--FPS", "30"}, nullptr},
      {{"a", "b", "--no-audio", "out.avi"}, nullptr},
      {{"a", "b", "out.avi", "--no-audio"}, "out.avi"},
      {{"a", "b", "--overwrite", "out.avi"}, nullptr},
      {{"a", "b", "-"}, nullptr},
  };
  for (const Case& c : cases) {
    std::vector<const char*> argv{"cliptail"};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    const char* name = outputName(static_cast<int>(argv.size()), argv.data());
    // Compares text, not addresses, and puts a word in place of null, because building a
    // std::string from a null pointer is undefined.
    EXPECT_EQ(name == nullptr ? std::string("none") : name,
              c.name == nullptr ? std::string("none") : c.name)
        << ::testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace cliptail
