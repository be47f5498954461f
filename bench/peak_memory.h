// Peak memory: how it grows with the length of a run, and what the encoders hold at 1920x1080.
#pragma once

namespace bench {

void memoryRows(int rounds);

}  // namespace bench
