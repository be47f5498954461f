// make_clip FILE WIDTH HEIGHT FPS FRAMES B G R: a one-colour sample clip.
#include <cstdio>
#include <cstdlib>

#include "clips.h"

int main(int argc, char** argv) {
  if (argc != 9) {
    std::fputs("usage: make_clip FILE WIDTH HEIGHT FPS FRAMES B G R\n", stderr);
    return 2;
  }
  const cv::Size size(std::atoi(argv[2]), std::atoi(argv[3]));
  const cv::Scalar colour(std::atof(argv[6]), std::atof(argv[7]), std::atof(argv[8]));
  if (!cliptail::testing::makeClip(argv[1], size, std::atof(argv[4]), std::atoi(argv[5]), colour)) {
    std::fprintf(stderr, "make_clip: could not write '%s'\n", argv[1]);
    return 1;
  }
  return 0;
}
