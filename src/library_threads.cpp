/*
 * Sets the thread count OpenCV uses across the process.
 */
#include "library_threads.h"

#include <opencv2/core/utility.hpp>

namespace cliptail {

// Zero or less becomes -1, OpenCV's default count, because passing 0 would turn its threading off.
void boundPoolThreads(int threads) { cv::setNumThreads(threads > 0 ? threads : -1); }

}  // namespace cliptail
