#pragma once

#include <sys/resource.h>

namespace cliptail {

// The soft limit of open files the program takes at start: the hard one, which it may, as the
// window toolkit, the library and the writers open files of their own that a small soft limit
// lets them abort or fail on; an unlimited hard limit leaves the soft one as it is.
rlim_t raisedFileLimit(rlim_t soft, rlim_t hard);
void raiseFileLimit();

// Descriptors that can still be opened under the soft limit.
int freeDescriptors();

// How many of `wanted` threads can run at once, by starting them. A thread limit (ulimit -u)
// counts every thread of the user, so this is known only by trying.
int startableThreads(int wanted);

}  // namespace cliptail
