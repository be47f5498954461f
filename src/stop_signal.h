#pragma once

namespace cliptail {

// SIGINT and SIGTERM end the run after the frame in hand, as Escape does, so that the
// clean-up still finishes the output file. A second one ends the process at once.
void installStopHandlers();

// The signal that asked the run to stop, or 0.
int stopSignal();

// What the handlers do on a first signal; also lets the passes be tested without signals.
void requestStop(int signal);
void clearStopRequest();

}  // namespace cliptail
