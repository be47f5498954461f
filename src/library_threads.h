#pragma once

namespace cliptail {

// The threads that the libraries start on their own, and the knob that bounds each, as
// measured with OpenCV 4.6 and FFmpeg 5.1: none of them copes with a thread it cannot start
// (OpenCV's pool aborts the process, FFmpeg refuses to open the input, the window toolkit
// hangs or aborts), so each is given no more than the run can start.

// Each input's decoder: OpenCV opens it with as many threads as the machine has processors
// online, whatever this process may run on or start, and has no setting for it. The decoders
// opened from now on are given `threads` at most (0: as OpenCV asks); one decodes in the
// reading thread itself. The bound is applied where FFmpeg opens a decoder.
void boundDecoderThreads(int threads);
// What OpenCV asks for each decoder.
int decoderThreadsAsked();
// The threads a decoder of `threads` starts besides the thread that reads.
int decoderThreadsStarted(int threads);

// OpenCV's pool of threads for its own functions (converting and scaling frames), which it
// starts on first use: cv::setNumThreads(n) gives n - 1 threads beside the caller's; 0 gives
// as many as OpenCV starts of its own.
void boundPoolThreads(int threads);

// The window toolkit (Qt 5) starts its X event reader and its D-Bus thread as it opens the
// window, and more for a dialog of its toolbar; it has no setting for them: they are counted
// with the window's (display_probe.h).

}  // namespace cliptail
