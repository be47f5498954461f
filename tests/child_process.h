#pragma once

#include <sched.h>

#include <string>
#include <vector>

extern char** environ;

namespace cliptail::testing {

// This process's environment for a child. Without `display` the variables that lead the
// window toolkit to a display are left out, as on a server; a `runtimeDir` replaces
// XDG_RUNTIME_DIR, which Qt wants when a root session has none.
inline std::vector<std::string> childEnvironment(bool display, const std::string& runtimeDir = "") {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string key = entry.substr(0, entry.find('='));
    if (!runtimeDir.empty() && key == "XDG_RUNTIME_DIR") continue;
    if (!display && (key == "DISPLAY" || key == "WAYLAND_DISPLAY" || key == "QT_QPA_PLATFORM"))
      continue;
    env.push_back(entry);
  }
  if (!runtimeDir.empty()) env.push_back("XDG_RUNTIME_DIR=" + runtimeDir);
  return env;
}

// The first of `cores` alone, to run a process on one core as `taskset -c` would.
inline cpu_set_t firstCoreOf(const cpu_set_t& cores) {
  cpu_set_t one;
  CPU_ZERO(&one);
  for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
    if (CPU_ISSET(cpu, &cores)) {
      CPU_SET(cpu, &one);
      break;
    }
  }
  return one;
}

// The strings as the null-ended array of pointers that posix_spawn takes.
inline std::vector<char*> spawnArray(std::vector<std::string>& strings) {
  std::vector<char*> pointers;
  for (std::string& s : strings) pointers.push_back(s.data());
  pointers.push_back(nullptr);
  return pointers;
}

}  // namespace cliptail::testing
