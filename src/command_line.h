#pragma once

// What the command line says: the banner and usage, the positions, the options and the
// rates they set, and the lines that note an argument or refuse the run.

#include <cstdint>
#include <string>
#include <vector>

namespace cliptail {

// What the command line says: the positions, the options and the rates they set, help and
// version, and the lines for arguments that change nothing or that refuse the run.

// The banner and the usage line, printed on every run before anything is opened.
void printBannerAndUsage();
// The options, for "--help"; the program's version and OpenCV's, for "--version".
void printOptions();
void printVersion();

// An input's whole frames per second from its rate property: nearest, ties to even, and 25
// for anything that does not land in 1 to 200 (not a number included).
int32_t settleInputRate(double property);

// Leading blanks, an optional sign, then decimal digits up to the first other character;
// no digits read as 0. Saturates far outside the 32-bit range instead of overflowing.
int64_t readWholeNumber(const char* text);

// The larger input rate, then every "--FPS n" in the arguments (any letter case, last one
// wins), then 25 for anything outside 1 to 100.
int32_t settleOutputRate(int32_t inputRate1, int32_t inputRate2, int argc, const char* const* argv);

// With --keep-speed, an input's rate as it counts for the output rate: settleInputRate's, but
// any rate above 100 (its real one above 200 too) counts as 100, the most the output takes.
int32_t keptSpeedRate(double property);

// Frames are not resampled, so an input whose rate is not the output rate plays faster or
// slower than its own speed. The line that says so of input `number`, by how much and which
// "--FPS" or "--keep-speed" keeps its speed; "" when it plays at its own. `rateProperty` is the
// input's rate as its file gives it (24000/1001, say), named as it is above 200 (where
// settleInputRate takes it as 25), and taken as 25 where it is no rate.
std::string speedChangeLine(int number, const char* name, double rateProperty, int32_t outputRate);

// The output file name, or null when the arguments name none.
const char* outputName(int argc, const char* const* argv);

// Whether the inputs' sound is to be stored: unless "--no-audio" (any letter case) stands
// anywhere among the arguments.
bool soundWanted(int argc, const char* const* argv);

// Whether each input is to keep its own speed: when "--keep-speed" (any letter case) stands
// anywhere among the arguments.
bool keepSpeedWanted(int argc, const char* const* argv);

// Whether an existing output is to be replaced whoever wrote it: when "--overwrite" (any
// letter case) stands anywhere among the arguments.
bool overwriteWanted(int argc, const char* const* argv);

// "--help" or "-h" as the only argument: the banner and the usage are all there is to do.
bool isHelpRequest(int argc, const char* const* argv);

// "--version" as the only argument.
bool isVersionRequest(int argc, const char* const* argv);

// Lines for arguments that change nothing or not as the user may think: a "--FPS" with no
// value, a rate out of range or not a whole number, an output name that begins with '-', anything
// past position 3 that begins with '-' and is neither "--FPS" nor its value. The option scan itself
// reads them as it always does.
std::vector<std::string> argumentNotes(int argc, const char* const* argv);

// Blanks, an optional sign and decimal digits, and nothing else.
bool isWholeNumber(const char* text);

// The one line that refuses a run given a name past position 3 that is no option (one meant
// as a third input, say, while position 3 would be written over), or "" when there is none.
std::string surplusNamesLine(int argc, const char* const* argv);

// The notes on the arguments, then the refusal of a surplus name, on standard error; false
// when the run is refused.
bool argumentsAccepted(int argc, const char* const* argv);

}  // namespace cliptail
