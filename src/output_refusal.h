#pragma once

// Why an output cannot be had: a name refused before anything opens, and the lines that say so.

#include <string>

namespace cliptail {

// Why the output `name` may not be written, as a line to be ended by notStoredTail: over an
// input (its "file:" spelling too, and any image of the first input's series when `series`),
// into no container the program stores into (an image sequence, a stream no reader takes), or
// into what is no regular file. "" when it may.
std::string outputRefusal(const char* name, int argc, const char* const* argv, bool series);

// How a line that says the output is not had ends: without a window, nothing is shown either,
// and the next line says so.
const char* notStoredTail(bool windowed);

// The line that says why the output `name` was not had, `why` as OutputVideo::open and start
// give it, ended by `tail`. Another run's file is left whole: two runs' frames in one file would
// spoil both. Another program's file is someone's original, and the run stores nothing rather
// than replace it.
void sayOutputNotHad(const char* name, const std::string& why, const char* tail);

// The line that says the output `name` cannot be stored within what the process may use, as
// the budget's `refusal` says it.
void sayOutputOverBudget(const char* name, const std::string& refusal, bool windowed);

}  // namespace cliptail
