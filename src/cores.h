// The cores this process may run on.
#pragma once

namespace cliptail {

// Those of its CPU affinity (`taskset -c 0` gives one), else those the machine has.
int usableCores();

}  // namespace cliptail
