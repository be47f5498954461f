#pragma once

namespace cliptail {

// FFmpeg's own lines ("[matroska,webm @ 0x...] File ended prematurely", a decoder's damage, a
// demuxer's "partial file" as a stop cuts its reading short) would reach standard error beside
// the program's, which says in one line of its own what it makes of each file. They are
// dropped, from every thread, for the whole run.
void silenceLibraryLog();

}  // namespace cliptail
