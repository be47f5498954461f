#pragma once

// FFmpeg's own words: its log lines, dropped, and what it calls an error code.

#include <string>

namespace cliptail {

// FFmpeg's own lines ("[matroska,webm @ 0x...] File ended prematurely", a decoder's damage, a
// demuxer's "partial file" as a stop cuts its reading short) would reach standard error beside
// the program's, which says in one line of its own what it makes of each file. They are
// dropped, from every thread, for the whole run.
void silenceLibraryLog();

// FFmpeg's words for an error code, as av_err2str gives them in C.
std::string errorText(int error);

}  // namespace cliptail
