#pragma once

// The threads that OpenCV and the window toolkit start on their own, and the knob that bounds
// each: neither copes with a thread it cannot start (OpenCV's pool aborts the process, the
// toolkit hangs or aborts), so each is given no more than the run can start.

namespace cliptail {

// OpenCV's pool of threads for its own functions (converting and scaling frames), which it
// starts on first use: cv::setNumThreads(n) gives n - 1 threads beside the caller's; 0 gives
// as many as OpenCV starts of its own.
void boundPoolThreads(int threads);

// The window toolkit (Qt 5) starts its X event reader and its D-Bus thread as it opens the
// window, and more for a dialog of its toolbar; it has no setting for them: they are counted
// with the window's (display_probe.h).

}  // namespace cliptail
