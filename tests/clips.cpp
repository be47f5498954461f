/*
 * Makes the videos that tests feed to the program and reads back what comes out. Clips are written
 * through OpenCV's FFmpeg writer, copied packet by packet with libavformat or produced by the
 * ffmpeg command, and some are then joined or damaged as plain bytes. Counting frames tie writing
 * to reading: countingFrame and frameNumber both take their layout from bitSquare, so a number
 * drawn into a frame can be recovered after lossy coding. Paths go into shell commands between
 * single quotes, so they must not contain one.
 */
#include "clips.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <opencv2/videoio.hpp>
#include <sstream>

#include "demuxer.h"
#include "inputs.h"
#include "run_plan.h"
#include "video_decoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/display.h>
}

namespace cliptail::testing {

std::unique_ptr<OutputVideo> startedOutput(const std::string& path, int32_t rate, cv::Size size) {
  std::unique_ptr<OutputVideo> output =
      OutputVideo::open(path, rate, size, coloursStoredIn({}, size, path.c_str()));
  std::string why;
  // The reason for a failed start is dropped; the caller learns of it only by the null.
  if (!output || !output->start(why)) return nullptr;
  return output;
}

bool makeClip(const std::string& path, cv::Size size, double fps, int frames, cv::Scalar colour) {
  return makePictureClip(path, cv::Mat(size, CV_8UC3, colour), fps, frames);
}

bool makePictureClip(const std::string& path, const cv::Mat& picture, double fps, int frames) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         picture.size(), true);
  if (!writer.isOpened()) return false;
  for (int i = 0; i < frames; ++i) writer.write(picture);
  writer.release();
  // VideoWriter::write returns nothing, so decoding the file again is what shows that every frame
  // was stored.
  return readAllFrames(path).size() == static_cast<size_t>(frames);
}

cv::Mat quadrantsPicture(cv::Size size) {
  cv::Mat picture(size, CV_8UC3);
  const int w = size.width / 2;
  const int h = size.height / 2;
  // The right and bottom quadrants take the odd pixel: a width of 17 splits into 8 and 9. Colours
  // are in BGR order.
  picture(cv::Rect(0, 0, w, h)).setTo(kRed);
  picture(cv::Rect(w, 0, size.width - w, h)).setTo(kGreen);
  picture(cv::Rect(0, h, w, size.height - h)).setTo(kBlue);
  picture(cv::Rect(w, h, size.width - w, size.height - h)).setTo(cv::Scalar::all(230));
  // The mark sits off centre within its quadrant: at 160x96 it covers 26x12 pixels from (10, 6).
  picture(cv::Rect(w / 8, h / 8, w / 3, h / 4)).setTo(cv::Scalar(0, 255, 255));
  return picture;
}

namespace {
// Ten bits tell 0 to 1023 apart; a frame numbered 1024 would show 0 again.
constexpr int kBits = 10;
cv::Rect bitSquare(cv::Size size, int bit) {
  // The squares must fit ten in a row and within the height: 320x96 gives a side of 32, the row
  // starting at y = 32.
  const int side = std::min(size.width / kBits, size.height);
  return {bit * side, (size.height - side) / 2, side, side};
}
}  // namespace

cv::Mat countingFrame(cv::Size size, int number) {
  // The grey around the squares falls between the levels that frameNumber takes for black and
  // white, so a part of the picture without squares is not read as digits.
  cv::Mat frame(size, CV_8UC3, cv::Scalar::all(128));
  for (int bit = 0; bit < kBits; ++bit) {
    // Number 5 is 101 in binary, so squares 0 and 2 are white and the other eight black.
    frame(bitSquare(size, bit)).setTo(cv::Scalar::all((number >> bit) & 1 ? 255 : 0));
  }
  return frame;
}

// Expects the frame at the extent it was drawn for, as the squares are located from its size; a
// clip centred in a larger output must be cropped first.
int frameNumber(const cv::Mat& frame) {
  int number = 0;
  for (int bit = 0; bit < kBits; ++bit) {
    cv::Rect square = bitSquare(frame.size(), bit);
    // The middle of each square, away from the edges that coding blurs.
    square = {square.x + square.width / 4, square.y + square.height / 4, square.width / 2,
              square.height / 2};
    // Only the green channel is measured, so a plain red or blue frame reads as 0 and not as -1.
    const double level = cv::mean(frame(square))[1];
    if (level > 200) {
      number |= 1 << bit;
    } else if (level > 55) {
      // A level from above 55 to 200 is neither digit, and one such square rejects the whole
      // frame.
      return -1;
    }
  }
  return number;
}

bool makeCountingClip(const std::string& path, cv::Size size, double fps, int frames) {
  cv::VideoWriter writer(path, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('M', 'J', 'P', 'G'), fps,
                         size, true);
  if (!writer.isOpened()) return false;
  for (int i = 0; i < frames; ++i) writer.write(countingFrame(size, i));
  writer.release();
  // This compares the frame count the reader reports, without decoding the pictures as
  // makePictureClip does.
  return cv::VideoCapture(path, cv::CAP_FFMPEG).get(cv::CAP_PROP_FRAME_COUNT) == frames;
}

bool makeSizeChangingStream(const std::string& path, cv::Size first, cv::Size second, int frames) {
  std::string joined;
  for (const cv::Size size : {first, second}) {
    const std::string part = path + ".part.ts";
    {
      // The inner block makes the writer's destructor finish the part before it is read; bytes
      // still buffered would otherwise be missing from the join.
      cv::VideoWriter writer(part, cv::CAP_FFMPEG, cv::VideoWriter::fourcc('a', 'v', 'c', '1'), 25,
                             size, true);
      if (!writer.isOpened()) return false;
      // The numbers start from 0 again in the second part.
      for (int i = 0; i < frames; ++i) writer.write(countingFrame(size, i));
    }
    joined += readBytes(part);
    std::filesystem::remove(part);
  }
  writeBytes(path, joined);
  return true;
}

bool makeTwoStreamFile(const std::string& path, const std::string& first,
                       const std::string& second) {
  AVFormatContext* inputs[2] = {nullptr, nullptr};
  AVFormatContext* output = nullptr;
  // Once a step fails, `made` makes the later ones skip, and control still reaches the clean-up at
  // the end.
  bool made = avformat_alloc_output_context2(&output, nullptr, "matroska", path.c_str()) >= 0;
  const std::string names[2] = {first, second};
  for (int i = 0; i < 2 && made; ++i) {
    made = avformat_open_input(&inputs[i], names[i].c_str(), nullptr, nullptr) == 0 &&
           avformat_find_stream_info(inputs[i], nullptr) >= 0 && inputs[i]->nb_streams == 1;
    AVStream* stream = made ? avformat_new_stream(output, nullptr) : nullptr;
    made = stream != nullptr &&
           avcodec_parameters_copy(stream->codecpar, inputs[i]->streams[0]->codecpar) >= 0;
    if (made) {
      // A tag from the source container may not suit the new one; zero lets the muxer choose its
      // own.
      stream->codecpar->codec_tag = 0;
      // This is only a hint: writing the header may replace it, which is why packets are rescaled
      // below to the base the output stream then holds.
      stream->time_base = inputs[i]->streams[0]->time_base;
    }
  }
  made = made && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(output, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  for (int i = 0; i < 2 && made; ++i) {
    while (made && av_read_frame(inputs[i], packet) >= 0) {
      // Tick 3 of a 1/25 s base becomes 120 in Matroska's milliseconds.
      av_packet_rescale_ts(packet, inputs[i]->streams[0]->time_base, output->streams[i]->time_base);
      packet->stream_index = i;
      // The muxer takes over the packet's data and leaves the packet blank for the next read. It
      // also orders packets by time, so the second input can be read after the whole of the first.
      made = av_interleaved_write_frame(output, packet) >= 0;
    }
  }
  av_packet_free(&packet);
  if (made) made = av_write_trailer(output) >= 0;
  for (AVFormatContext*& input : inputs) {
    if (input != nullptr) avformat_close_input(&input);
  }
  if (output != nullptr) {
    // Freeing the context does not close its file, so that comes first.
    if (output->pb != nullptr) avio_closep(&output->pb);
    avformat_free_context(output);
  }
  return made;
}

bool makeStillWithSound(const std::string& path, const char* rate, double seconds, int sampleRate) {
  const std::string command = cv::format(
      "ffmpeg -v error -nostdin -y -f lavfi -i color=c=navy:s=320x240:r=%s:d=%g -f lavfi -i "
      "sine=f=440:r=%d:d=%g -c:v libx264 -tune stillimage -pix_fmt yuv420p -c:a aac '%s' "
      "< /dev/null",
      rate, seconds, sampleRate, seconds, path.c_str());
  return std::system(command.c_str()) == 0;
}

bool damageVideoPacket(const std::string& clean, const std::string& damaged, int packet) {
  std::istringstream places(
      shell("ffprobe -v error -select_streams v:0 -show_entries packet=pos "
            "-of csv=p=0 '" +
            clean + "'"));
  std::string place;
  for (int i = 0; i < packet && std::getline(places, place);) ++i;
  std::string bytes = readBytes(clean);
  // No place found counts as the end of the file, which the check below refuses.
  const size_t at = place.empty() ? bytes.size() : std::stoul(place);
  if (packet < 1 || at + 4 > bytes.size()) return false;
  // Inverting changes a byte whatever it held, and the length stays the same, so offsets stored
  // elsewhere in the file still hold.
  for (size_t i = at; i < at + 4; ++i) bytes[i] = static_cast<char>(~bytes[i]);
  writeBytes(damaged, bytes);
  return true;
}

int64_t framesFfmpegDecodes(const std::string& path) {
  const std::string count = shell(
      "ffprobe -v quiet -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
      "-of csv=p=0 '" +
      path + "'");
  // Anything that does not start with a digit gives -1 here, as std::stoll would throw on it.
  return count.empty() || std::isdigit(static_cast<unsigned char>(count[0])) == 0
             ? -1
             : std::stoll(count);
}

bool makeOrientedCopy(const std::string& path, const std::string& source, double degrees,
                      bool leftToRight, bool topToBottom) {
  AVFormatContext* input = nullptr;
  AVFormatContext* output = nullptr;
  bool made = avformat_open_input(&input, source.c_str(), nullptr, nullptr) == 0 &&
              avformat_find_stream_info(input, nullptr) >= 0 && input->nb_streams == 1 &&
              avformat_alloc_output_context2(&output, nullptr, nullptr, path.c_str()) >= 0;
  AVStream* stream = made ? avformat_new_stream(output, nullptr) : nullptr;
  made = stream != nullptr &&
         avcodec_parameters_copy(stream->codecpar, input->streams[0]->codecpar) >= 0;
  int32_t matrix[9];
  // This fills the whole matrix, so it must come before the flip, which alters the matrix in
  // place.
  av_display_rotation_set(matrix, degrees);
  av_display_matrix_flip(matrix, leftToRight, topToBottom);
  // The stream owns this buffer. It has to be filled before the header is written, since that is
  // where the matrix is stored.
  uint8_t* side =
      made ? av_stream_new_side_data(stream, AV_PKT_DATA_DISPLAYMATRIX, sizeof matrix) : nullptr;
  made = side != nullptr;
  if (made) {
    std::memcpy(side, matrix, sizeof matrix);
    stream->codecpar->codec_tag = 0;
    stream->time_base = input->streams[0]->time_base;
  }
  made = made && avio_open(&output->pb, path.c_str(), AVIO_FLAG_WRITE) >= 0 &&
         avformat_write_header(output, nullptr) >= 0;
  AVPacket* packet = av_packet_alloc();
  while (made && av_read_frame(input, packet) >= 0) {
    av_packet_rescale_ts(packet, input->streams[0]->time_base, stream->time_base);
    packet->stream_index = 0;
    made = av_interleaved_write_frame(output, packet) >= 0;
  }
  av_packet_free(&packet);
  if (made) made = av_write_trailer(output) >= 0;
  if (input != nullptr) avformat_close_input(&input);
  if (output != nullptr) {
    if (output->pb != nullptr) avio_closep(&output->pb);
    avformat_free_context(output);
  }
  return made;
}

std::vector<cv::Mat> readAllFrames(const std::string& path) {
  std::vector<cv::Mat> frames;
  cv::VideoCapture capture(path, cv::CAP_FFMPEG);
  capture.set(cv::CAP_PROP_ORIENTATION_AUTO, 0);
  cv::Mat frame;
  while (capture.isOpened() && capture.read(frame) && !frame.empty()) {
    // read() may reuse the same buffer, and copying a Mat shares its pixels; without the clone,
    // earlier entries could change to show a later frame.
    frames.push_back(frame.clone());
  }
  return frames;
}

std::vector<int> frameNumbersIn(const std::string& path) {
  std::vector<int> numbers;
  for (const cv::Mat& frame : readAllFrames(path)) numbers.push_back(frameNumber(frame));
  return numbers;
}

bool looksLike(const cv::Mat& image, cv::Rect area, cv::Scalar colour, double tolerance) {
  // An area reaching past the image gives false instead of an OpenCV exception: {0, 0, 64, 48} on
  // a 32x24 image is clipped and no longer equal.
  if ((area & cv::Rect(0, 0, image.cols, image.rows)) != area) return false;
  const cv::Scalar mean = cv::mean(image(area));
  for (int c = 0; c < image.channels(); ++c) {
    // Only the mean is compared, so an area half too bright and half too dark can pass.
    if (std::abs(mean[c] - colour[c]) > tolerance) return false;
  }
  return true;
}

bool openVideoInto(RunState& state, int number, const std::string& path, Planes& first,
                   Colours* colours) {
  std::unique_ptr<Demuxer>& demuxer = number == 1 ? state.demuxer1 : state.demuxer2;
  std::unique_ptr<VideoDecoder>& decoder = number == 1 ? state.decoder1 : state.decoder2;
  decoder.reset();  // it reads from the demuxer replaced here
  demuxer = Demuxer::open(path.c_str());
  if (demuxer) decoder = VideoDecoder::open(*demuxer, 2);
  // The decoder was reset above, so it is null here also when the demuxer did not open.
  if (!decoder || !decoder->next(first)) return false;
  // The expected colours depend on the frame size, known once a frame is decoded; the first frame
  // is therefore converted afterwards.
  const Colours expected = expectedColours(first.size());
  convertFirstFrame(*decoder, expected, false, first);
  if (colours != nullptr) *colours = expected;
  return true;
}

Planes planesOf(const cv::Mat& bgr, const Colours& colours) {
  Planes planes;
  bgrToPlanes(bgr, colours, planes);
  return planes;
}

cv::Mat bgrOf(const Planes& frame, const Colours& colours) {
  cv::Mat bgr;
  Planes scaled;
  planesToBgr(frame, colours, frame.size(), bgr, scaled);
  return bgr;
}

// The exit status is not reported: a failing command gives whatever it printed, perhaps nothing.
// Standard error is captured only if the command redirects it, and all trailing newlines are
// removed.
std::string shell(const std::string& command) {
  std::string text;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    pclose(pipe);
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// A file that cannot be opened gives an empty string, just as an empty file does.
std::string readBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void writeBytes(const std::string& path, const std::string& bytes) {
  // The temporary stream closes at the end of the statement, so the bytes can be read back on
  // return. Existing content is replaced, and a failed write is not reported.
  std::ofstream(path, std::ios::binary) << bytes;
}

bool exists(const std::string& path) { return std::filesystem::exists(path); }

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cliptail-XXXXXX").string();
  // mkdtemp replaces the X's in place, hence the writable string.
  root_ = mkdtemp(pattern.data());
}

TempDir::~TempDir() {
  std::error_code ignored;
  // With an error code the removal reports failure without throwing, which a destructor must not
  // do.
  std::filesystem::remove_all(root_, ignored);
}

}  // namespace cliptail::testing
