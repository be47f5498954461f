#pragma once

// A run's budget for the tests of its sizing: nothing binds but for what a case sets.

#include "process_limits.h"
#include "run_sizing.h"

namespace cliptail::testing {

// No limit on threads, address space or memory, each named as its limit would be.
inline Budget unboundedBudget() {
  Budget budget;
  budget.threads = kNoLimit;
  budget.threadLimit = "ulimit -u";
  budget.address = kNoLimit;
  budget.addressLimit = "ulimit -v";
  budget.resident = kNoLimit;
  budget.residentLimit = "the cgroup's memory limit";
  return budget;
}

}  // namespace cliptail::testing
