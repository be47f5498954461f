// Under limits: the noisy joins stored under ulimit -v, -d and -u, as a user of its own, in a
// window and in a cgroup of a few pids, each against the same join with no limit.
#pragma once

namespace bench {

void limitRows(int rounds);

}  // namespace bench
