// The containers the program stores into: one table of a name's ending, its container, the
// codecs of its pictures and sound, and where the sound's priming goes.
#pragma once

namespace cliptail {

// How the pictures are encoded for a container: by which of libavcodec's encoders, and whether
// in groups side by side, a context for each (an encoder of one core), or by one context on
// threads of its own.
struct VideoCodec {
  const char* encoder = nullptr;  // null for a container that holds none of ours
  bool groups = false;
};

// How the sound is stored in a container: by which encoder, and how its priming (the samples
// an encoder puts before the sound) is placed so that a player presents the sound in time.
struct SoundFormat {
  const char* encoder = nullptr;  // null for a container that holds none
  // Whether the container records the priming without moving the pictures (an edit list),
  // so that players leave it out; elsewhere the sound is moved to make up for it.
  bool recordsPriming = false;
  // Where it does not: 1 where the decoder presents the priming, so that the sound must
  // start that many samples in; -1 where the decoder leaves out a frame's worth instead,
  // so that as much silence must come first.
  int primingShift = 0;
  // Where it records it as a delay that players take from the packets' times (WebM's codec
  // delay): the first packet is timed at the start of the file, priming included.
  bool primingTimed = false;
};
// However the priming is placed, the encoder is given its samples in the output's time (those
// left out or put first counted before 0) and its packets keep the times it gives them, so that
// a decoder's first frame carries the time of the sound it holds.

struct Container {
  const char* ending;  // of the output's name, as ".avi"
  const char* muxer;   // libavformat's, the one it takes for that ending
  VideoCodec video;
  SoundFormat sound;
  // An .mp4, written in fragments, its index moved to the front once it is finished.
  bool fragmented;
  // Written in pieces each whole in itself (an .mp4's fragments, Matroska's clusters), so
  // that a file cut at a piece's end plays.
  bool inPieces;
  // Whether the writing application also goes under "encoding_tool", the key the container
  // takes it from (MP4's (c)too, Matroska's WritingApp).
  bool toolKey;
};

// The container a name ends as, case aside; null for any other. Only the name's last part
// counts, and it must be more than the ending: "dir/F.AVI" is an .avi, "dir/.avi" (a hidden
// file with no name before its ending) and "a.avi/b" are none.
const Container* containerFor(const char* name);

// What containerFor says of the pictures and the sound of a name: nothing for no container.
VideoCodec videoCodecFor(const char* outputName);
SoundFormat soundFormatFor(const char* outputName);

// Whether the output's name ends as a container the program stores into: DIV3 in .avi, .mkv,
// .mov, .asf and .wmv, H.264 in .mp4 and .m4v, VP9 in .webm. Any other name would be written
// as something else (an image sequence over the user's files, a stream that no reader takes)
// or not at all.
bool holdsVideo(const char* name);

}  // namespace cliptail
