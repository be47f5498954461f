// Peak memory: how it grows with the length of a run, and what x264 holds against DIV3's groups.
#pragma once

namespace bench {

void memoryRows(int rounds);

}  // namespace bench
