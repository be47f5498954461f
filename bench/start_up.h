// What starting up and finishing cost: a join of one-frame inputs against the program before its
// writers ran in parallel.
#pragma once

namespace bench {

void startUpRows(int rounds);

}  // namespace bench
