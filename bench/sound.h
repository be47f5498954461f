// What the sound costs: a join with sound against the same without it, and the start of a
// window that plays it.
#pragma once

namespace bench {

void soundCostRows(int rounds);
// To be run while the bench's runs are given a sound server.
void windowSoundStartUp(int rounds);

}  // namespace bench
