#include "image_library.h"

#include <dlfcn.h>

#include <cstdio>

// The reader's name below is the one this C++ ABI gives it; another ABI would not find it.
#if !defined(_GLIBCXX_USE_CXX11_ABI) || !_GLIBCXX_USE_CXX11_ABI
#error "cv::imread is looked up by its name in libstdc++'s C++11 ABI"
#endif

namespace cliptail {

std::string imageLibraryName() {
  // The version the program was built against, as Debian numbers it (4.6 is 406): another
  // would not match its headers.
  return "libopencv_imgcodecs.so." + std::to_string(CV_VERSION_MAJOR * 100 + CV_VERSION_MINOR);
}

ImageReader loadImageReader(const std::string& name) {
  void* library = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (library == nullptr) return nullptr;
  // cv::imread(const std::string&, int).
  void* found =
      dlsym(library, "_ZN2cv6imreadERKNSt7__cxx1112basic_stringIcSt11char_traitsIcESaIcEEEi");
  // Never closed, as the filters' library is not: the reader is used for the rest of the run.
  return reinterpret_cast<ImageReader>(found);
}

ImageReader imageReader() {
  static const ImageReader loaded = [] {
    const std::string name = imageLibraryName();
    const ImageReader reader = loadImageReader(name);
    if (reader == nullptr) {
      std::fprintf(stderr, "Cannot read images: OpenCV's image library (%s) could not be loaded.\n",
                   name.c_str());
    }
    return reader;
  }();
  return loaded;
}

}  // namespace cliptail
