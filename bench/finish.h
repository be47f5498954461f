// How long a run takes to end once the last byte of its file is written: the finish's read-back
// and, for an .mp4, what follows the copy with the index at the front, against the file's length.
#pragma once

namespace bench {

// Joins of 8 s and 30 s of noisy 1920x1080 into .avi and .mp4 without a display.
void finishRows(int rounds);

}  // namespace bench
