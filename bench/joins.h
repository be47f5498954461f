// The joins without a display: two noisy halves at 1280x720, 1920x1080 and 3840x2160 against
// ffmpeg's concat and against reading them alone, their quality and size against one writer
// and against the program before its writers ran in parallel; two 1280x720 inputs against
// ffmpeg, and at their own speed against a plain join as long; the noisy joins against the
// program before it sized itself to its limits, and against it before it read its inputs itself.
#pragma once

namespace bench {

// The bench's mode that prints the mean PSNR of files against their sources.
int psnrMain(int argc, char** argv);

void joinRows(int rounds);
void lightJoinRows(int rounds);
void keepSpeedRows(int rounds);
void previousRows(int rounds);
void readerRows(int rounds);

}  // namespace bench
