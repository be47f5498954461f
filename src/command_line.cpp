/*
 * Turns the argument vector into rates, yes-or-no answers, an output name and lines of text. No
 * state is kept between calls: the functions scan argv afresh, so the order of calls does not
 * matter and what is printed must follow the same reading as what is done. For that, the notes
 * read a rate with the number reader that settles it, and share the option tests with the scans
 * for sound, speed and overwriting. Input rates are settled to whole numbers first, then the
 * output rate is chosen from them and from the options. argumentsAccepted gathers the notes and
 * the refusal, and its result decides whether the run goes on.
 */
#include "command_line.h"

#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <opencv2/core.hpp>
#include <opencv2/core/version.hpp>

namespace cliptail {

void printBannerAndUsage() {
  std::printf("Welcome to Cliptail, compiled with OpenCV version %s (%d.%d.%d)\n", CV_VERSION,
              CV_VERSION_MAJOR, CV_VERSION_MINOR, CV_VERSION_REVISION);
  std::fputs("Cliptail: Attach 2 videos one after the other.\n\n", stdout);
  std::fputs(
      "usage:  Cliptail <input_video1>|<image_folder1> [<input_video2>] [output_video] "
      "[--FPS <fps>]\n\n",
      stdout);
}

void printOptions() {
  std::fputs(
      "Options, after the output (or after the last input when there is none):\n"
      "  --FPS <fps>   the output frame rate, 1 to 100; else the larger of the inputs' rates\n"
      "  --no-audio    store the pictures only, without the inputs' sound\n"
      "  --keep-speed  each input lasts as long as it plays by its own timestamps: frames\n"
      "                repeated or left out to the output rate, the sound not stretched; a\n"
      "                120 fps slow-motion clip plays at 100 fps in slow motion, a screen\n"
      "                recording's still lasts its seconds\n"
      "  --overwrite   replace the output even when another program wrote it\n"
      "The output, by the end of its name:\n"
      "  .mp4 .m4v     H.264 video and AAC sound: plays in web browsers and on phones\n"
      "  .webm         VP9 video and Opus sound: plays in web browsers\n"
      "  .avi .mkv     DIV3 video and MP3 sound: plays in players built on FFmpeg, and Windows\n"
      "  .mov          DIV3 video and AAC sound\n"
      "  .asf .wmv     DIV3 video and WMA v2 sound\n",
      stdout);
}

void printVersion() {
  // The library linked at run time gives this version, while the banner's CV_VERSION is fixed by
  // the headers at compile time, so the two can differ.
  std::printf("cliptail %s (OpenCV %s)\n", CLIPTAIL_VERSION, cv::getVersionString().c_str());
}

int32_t settleInputRate(double property) {
  // 24000/1001 becomes 24 and 200.4 still passes as 200, but 0.5 is a tie that goes to 0 and so
  // ends as 25.
  const double rate = std::nearbyint(property);
  // Written so that a NaN fails the test too; the cast only ever sees 1 to 200.
  if (!(rate >= 1 && rate <= 200)) return 25;
  return static_cast<int32_t>(rate);
}

int64_t readWholeNumber(const char* text) {
  // Far beyond any 32-bit value, and far from overflowing 64 bits.
  constexpr int64_t kSaturated = int64_t{1} << 40;
  // The ctype functions take only the values of an unsigned char or EOF; a plain char may be
  // negative for a byte above 127.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  const bool negative = *p == '-';
  if (*p == '-' || *p == '+') ++p;
  int64_t value = 0;
  for (; std::isdigit(*p); ++p) {
    // The bound is tested before the multiplication, so the value stays below ten times
    // kSaturated. Further digits are stepped over without being added.
    if (value < kSaturated) value = value * 10 + (*p - '0');
  }
  return negative ? -value : value;
}

int32_t settleOutputRate(int32_t inputRate1, int32_t inputRate2, int argc,
                         const char* const* argv) {
  int64_t rate = std::max(inputRate1, inputRate2);
  for (int i = 1; i + 1 < argc; ++i) {
    if (strcasecmp(argv[i], "--FPS") == 0) rate = readWholeNumber(argv[i + 1]);
  }
  // Tested in 64 bits, before the cast, so that a huge number cannot wrap into the range. The
  // inputs' own rates are held to it too: 120 and 30 with no option give 120, and so 25, not 100.
  if (rate < 1 || rate > 100) return 25;
  return static_cast<int32_t>(rate);
}

namespace {

// A rate or a factor as a person writes it: no more decimals than it needs, up to `decimals`.
std::string readable(double value, int decimals) {
  // Needs at least one decimal: 30.000 loses its zeros and then its point to read 30, but a text
  // without a point, such as 100, would be cut down to 1.
  std::string text = cv::format("%.*f", decimals, value);
  while (text.back() == '0') text.pop_back();
  if (text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

int32_t keptSpeedRate(double property) {
  // Must come before settleInputRate, which would make 25 of 240. Infinity is let through to it
  // and becomes 25.
  if (property > 100 && std::isfinite(property)) return 100;
  return settleInputRate(property);
}

std::string speedChangeLine(int number, const char* name, double rateProperty, int32_t outputRate) {
  // A rate above 200 is one all the same where the file gives it: a high-speed camera's.
  const bool real = rateProperty > 200 && std::isfinite(rateProperty);
  const int32_t settled = settleInputRate(rateProperty);
  // A rate of 240 settles at 25, so at an output of 25 fps the comparison alone would say that it
  // plays at its own speed.
  if (settled == outputRate && !real) return "";
  // 23.976 rounds to its settled 24 and is named as it is. A property of 0 or NaN does not round
  // to the 25 it settles at, so 25 is named.
  const double own = real || std::nearbyint(rateProperty) == settled ? rateProperty : settled;
  const bool faster = outputRate > own;
  // The larger over the smaller, so the factor is not below 1 and the word after it tells the
  // direction: 23.976 at 30 fps is 1.25 times faster, 50 at 25 fps is 2 times slower.
  const double factor = faster ? outputRate / own : own / outputRate;
  // --FPS is advised only with a value that settleOutputRate accepts. For an input of 120 fps,
  // "--FPS 120" would end as 25.
  const std::string keep =
      !real && settled <= 100
          ? "--FPS " + std::to_string(settled) + " or --keep-speed keeps its speed"
          : std::string(
                "--keep-speed keeps its speed; --FPS 100 comes nearest, as the "
                "output rate is at most 100");
  return "Input " + std::to_string(number) + " ('" + name + "', " + readable(own, 3) +
         " fps) plays " + readable(factor, 2) + (faster ? " times faster" : " times slower") +
         " at " + std::to_string(outputRate) + " fps; " + keep + ".";
}

// Index 1 is the first input, 2 the second and 3 the output. The result points into argv and is no
// copy.
const char* outputName(int argc, const char* const* argv) {
  // Position 3 is refused like position 2: "a b --FPS 30" must not write a file "--FPS".
  if (argc < 4 || argv[2][0] == '-' || argv[3][0] == '-') return nullptr;
  return argv[3];
}

namespace {

bool isSoundOption(const char* argument) { return strcasecmp(argument, "--no-audio") == 0; }

bool isOverwriteOption(const char* argument) { return strcasecmp(argument, "--overwrite") == 0; }

bool isKeepSpeedOption(const char* argument) { return strcasecmp(argument, "--keep-speed") == 0; }

}  // namespace

bool soundWanted(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (isSoundOption(argv[i])) return false;
  }
  return true;
}

bool keepSpeedWanted(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (isKeepSpeedOption(argv[i])) return true;
  }
  return false;
}

bool overwriteWanted(int argc, const char* const* argv) {
  for (int i = 1; i < argc; ++i) {
    if (isOverwriteOption(argv[i])) return true;
  }
  return false;
}

bool isHelpRequest(int argc, const char* const* argv) {
  // Compared with case, unlike the other options, and only as the sole argument: beside others,
  // "--help" is just one more argument that begins with '-'.
  return argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0);
}

bool isVersionRequest(int argc, const char* const* argv) {
  return argc == 2 && std::strcmp(argv[1], "--version") == 0;
}

namespace {

bool isRateOption(const char* argument) { return strcasecmp(argument, "--FPS") == 0; }

// An argument the user meant as a file: neither an option nor the value of "--FPS".
bool isName(int i, const char* const* argv) {
  // The argument before index 1 is the program's own name, which must not be taken for an option.
  return argv[i][0] != '-' && !(i > 1 && isRateOption(argv[i - 1]));
}

}  // namespace

bool isWholeNumber(const char* text) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(text);
  while (std::isspace(*p)) ++p;
  if (*p == '-' || *p == '+') ++p;
  // Without this an empty text or a lone sign would pass, which readWholeNumber reads as 0.
  // Together with the test of the end it tells "30" from "30fps", which reads as 30 too.
  if (!std::isdigit(*p)) return false;
  while (std::isdigit(*p)) ++p;
  return *p == '\0';
}

namespace {

// The names in quotes, joined as a sentence would: 'a', 'b' and 'c'.
std::string quotedList(const std::vector<std::string>& names) {
  std::string list;
  for (size_t i = 0; i < names.size(); ++i) {
    // The first entry is tested before the last, as a single name is both and must get no "and".
    list += (i == 0 ? "'" : i + 1 == names.size() ? " and '" : ", '") + names[i] + "'";
  }
  return list;
}

// When no more names were given than there are places for, a name past the output was pushed
// there by an option standing in a name's place: the line says which, where it stands and
// where it goes.
std::string displacedNamesLine(int argc, const char* const* argv) {
  // The caller has found a name at index 4 or later and at most three names in all, so one of the
  // places 1 to 3 holds none. When 1 and 2 hold names it must be 3, so the loop can stop there
  // untested.
  int at = 1;
  while (at < 3 && isName(at, argv)) ++at;
  std::vector<std::string> pushed;
  for (int i = 4; i < argc; ++i) {
    if (isName(i, argv)) pushed.emplace_back(argv[i]);
  }
  // The argument found begins with '-' and is not a rate's value: the "--FPS" before such a value
  // would have stopped the loop earlier.
  const bool rate = isRateOption(argv[at]);
  const bool withValue = rate && at + 1 < argc;
  const std::string option = withValue ? std::string(argv[at]) + " " + argv[at + 1] : argv[at];
  static const char* const kPlaces[] = {"", "the first input", "the second input", "the output"};
  // An option with its value takes up two places. In "a --FPS 30 b out" it stands where the second
  // input and the output go, pushing 'b' and 'out'. At index 3 only the output's place is left to
  // name.
  const std::string place = withValue && at < 3
                                ? std::string(kPlaces[at]) + " and " + kPlaces[at + 1] + " go"
                                : std::string(kPlaces[at]) + " goes";
  const std::string advice =
      rate ? "put --FPS " + std::string(withValue ? argv[at + 1] : "n") + " after the output"
           : "put options after the output, and write a name that "
             "begins with '-' as ./" +
                 std::string(argv[at]);
  return "'" + option + "' stands where " + place + ", pushing " + quotedList(pushed) +
         " past the output's place: " + advice + "; nothing was opened.";
}

}  // namespace

std::string surplusNamesLine(int argc, const char* const* argv) {
  bool surplus = false;
  for (int i = 4; i < argc; ++i) surplus = surplus || isName(i, argv);
  if (!surplus) return "";
  std::vector<std::string> names;
  for (int i = 1; i < argc; ++i) {
    if (isName(i, argv)) names.emplace_back(argv[i]);
  }
  // Three names or fewer would fit if the options were moved, so the line says how; more cannot
  // fit in any order.
  if (names.size() <= 3) return displacedNamesLine(argc, argv);
  std::string list;
  for (const std::string& name : names) list += (list.empty() ? "'" : ", '") + name + "'";
  return "Cliptail joins two inputs into one output, but was given " +
         std::to_string(names.size()) + " names (" + list + "); nothing was opened.";
}

std::vector<std::string> argumentNotes(int argc, const char* const* argv) {
  std::vector<std::string> notes;
  // The option scan reads "--FPS n" anywhere; the value of the last one is what counts.
  int lastValue = 0;
  for (int i = 1; i < argc; ++i) {
    if (!isRateOption(argv[i])) continue;
    if (i + 1 < argc) {
      lastValue = i + 1;
    } else {
      notes.push_back("'" + std::string(argv[i]) + "' has no value after it; it changes nothing.");
    }
  }
  // Index 0 is the program's name and cannot be a value, so 0 stands for no value found.
  if (lastValue != 0) {
    const int64_t rate = readWholeNumber(argv[lastValue]);
    // The range comes first: "abc" reads as 0 and "0.5" as 0, and both are noted with 25 fps.
    // "29.97" reads as 29, is in range, and is noted as not whole.
    if (rate < 1 || rate > 100) {
      notes.push_back("The output rate '" + std::string(argv[lastValue]) +
                      "' is not within 1 to 100; 25 fps is used instead.");
    } else if (!isWholeNumber(argv[lastValue])) {
      notes.push_back("The output rate '" + std::string(argv[lastValue]) +
                      "' is not a whole number; " + std::to_string(rate) + " fps is used instead.");
    }
  }
  // A known option may stand here when no output is wanted, as in "a b --FPS 30". Anything else
  // with a '-' may have been meant as a name, which outputName turns down.
  if (argc >= 4 && argv[2][0] != '-' && argv[3][0] == '-' && !isRateOption(argv[3]) &&
      !isSoundOption(argv[3]) && !isOverwriteOption(argv[3]) && !isKeepSpeedOption(argv[3])) {
    notes.push_back("'" + std::string(argv[3]) +
                    "' at the output's position begins with '-', so no output video is stored; "
                    "write it as ./" +
                    argv[3] + " to store into it.");
  }
  // A surplus name is refused as a whole (surplusNamesLine); options are only noted.
  for (int i = 4; i < argc; ++i) {
    // The argument after "--FPS" is passed over even when it begins with '-', such as "-5": the
    // rate's own note has dealt with it.
    if (isRateOption(argv[i]) || isRateOption(argv[i - 1]) || isSoundOption(argv[i]) ||
        isOverwriteOption(argv[i]) || isKeepSpeedOption(argv[i]) || argv[i][0] != '-') {
      continue;
    }
    notes.push_back("Ignoring '" + std::string(argv[i]) +
                    "', which is neither --FPS nor its value.");
  }
  return notes;
}

bool argumentsAccepted(int argc, const char* const* argv) {
  for (const std::string& note : argumentNotes(argc, argv)) {
    std::fprintf(stderr, "%s\n", note.c_str());
  }
  // A third name that was meant as an input would otherwise be written over.
  const std::string surplus = surplusNamesLine(argc, argv);
  if (!surplus.empty()) std::fprintf(stderr, "%s\n", surplus.c_str());
  // Notes do not refuse a run: a rate of 500 is noted and the run goes on at 25 fps.
  return surplus.empty();
}

}  // namespace cliptail
