#pragma once

// Stop signals as a request to stop, and the watch that finishes the file when the run cannot.

#include <csignal>
#include <cstdint>
#include <functional>

namespace cliptail {

// Every signal whose default action ends the process and that a user, a terminal, a timer or
// a resource limit may send: each would otherwise leave the output unfinished.
inline constexpr int kStopSignals[] = {SIGINT,  SIGTERM, SIGHUP,    SIGQUIT, SIGUSR1,
                                       SIGUSR2, SIGALRM, SIGVTALRM, SIGPROF, SIGXCPU};

// The stop signals, but for any that was ignored when the program started (nohup, a script's
// background job), which stays ignored as shells and daemons leave it. Until the run has something
// to keep they end the process at once, by the signal. Once armed, the first one asks the run to
// stop after the frame in hand, as Escape does, so that the clean-up finishes the output file;
// should the run not get there soon (its thread held in a dialog, a stalled display), `keep` is
// called from another thread to finish the file, and the process ends with 128 plus the signal. A
// second signal ends the process at once (SIGXCPU repeating itself does not count). SIGPIPE and
// SIGXFSZ are ignored, so that a closed pipe or a file-size limit shows up as a failed write
// instead of ending the run unfinished.
void installStopHandlers();
// Starts the watch that finishes the file, before the file is started (a thread limit then
// leaves the file as it was); false when it cannot be started. `cut` is called at once on a
// stop signal, so that the encoding ends with what is done (but not when the run stops by
// itself, as on Escape); `keep` finishes the file and gives the status of a run that ended
// without a signal.
bool startStopWatch(std::function<void()> cut, std::function<int()> keep);
// The output is started, or the window plays without one: from now on a stop signal stops the
// run rather than the process. Does nothing without the watch.
void armStopHandlers();
// The run is stopping without a signal and has stored every frame shown, but a thread of it may
// be held where it cannot be stopped (a read that does not return): the watch finishes the file
// at once and ends the process with what `keep` gives, or 128 plus a signal that came.
void watchStop();
// The clean-up is over: nothing is left to keep.
void disarmStopHandlers();

// The run stored a frame. Frames shown but not yet written are still stored while the writer
// moves: the run is left to stop by itself until it has gone kStopGraceMs without storing
// one, a frame and its key wait at any rate but the slowest ones.
void noteProgress();
constexpr int64_t kStopGraceMs = 300;
bool stillStopping(int64_t postedMs, int64_t progressedMs, int64_t nowMs);

// The signal that asked the run to stop, or 0.
int stopSignal();

// What the handlers do on a first signal; also lets the passes be tested without signals.
void requestStop(int signal);
void clearStopRequest();

}  // namespace cliptail
