#!/usr/bin/env bash
# Builds and runs every test, the window's sound again beside a busy core for each other one,
# then every test under AddressSanitizer and UndefinedBehaviorSanitizer, then fuzzes the frame
# pattern for a minute.
# The window tests need an X display; without one they run under a private Xvfb.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests

jobs=$(nproc)
with_display() {
  if [ -n "${DISPLAY:-}" ]; then "$@"; else xvfb-run -a -s "-screen 0 1280x1024x24" "$@"; fi
}

echo "== format"
clang-format --dry-run --Werror src/*.cpp src/*.h tests/*.cpp tests/*.h bench/*.cpp bench/*.h fuzz/*.cpp

echo "== build and test"
cmake -S . -B build -DCLIPTAIL_BENCH=ON -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build -j "$jobs"
with_display ctest --test-dir build -j "$jobs" --output-on-failure

# The machine CI runs on may be busy: what a viewer sees and hears must hold there too.
echo "== the window's sound beside busy cores"
busy=()
for _ in $(seq 2 "$jobs"); do
  (while :; do :; done) &
  busy+=($!)
done
trap 'kill "${busy[@]}" 2> /dev/null || true' EXIT
with_display ctest --test-dir build -R '^WindowSound\.' --output-on-failure
if [ ${#busy[@]} -gt 0 ]; then
  kill "${busy[@]}"
  wait "${busy[@]}" 2> /dev/null || true
fi
trap - EXIT

echo "== build and test with AddressSanitizer and UndefinedBehaviorSanitizer"
cmake -S . -B build-sanitize -DCLIPTAIL_SANITIZE=ON \
  -DCMAKE_COMPILE_WARNING_AS_ERROR=ON
cmake --build build-sanitize -j "$jobs"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
# Instrumented, each test takes two to three times the CPU: half as many side by side keeps
# the machine as busy as the plain run did.
with_display ctest --test-dir build-sanitize -j "$(((jobs + 1) / 2))" --output-on-failure

echo "== fuzz the frame pattern (${FUZZ_SECONDS:=60} s)"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DBUILD_TESTING=OFF -DCLIPTAIL_FUZZ=ON
cmake --build build-fuzz -j "$jobs" --target frame_pattern_fuzz
mkdir -p build-fuzz/corpus
if ! build-fuzz/fuzz/frame_pattern_fuzz -max_total_time="$FUZZ_SECONDS" -dict=fuzz/pattern.dict \
  -artifact_prefix=build-fuzz/ build-fuzz/corpus > build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "The fuzzer found a fault; the input is in build-fuzz/"
  exit 1
fi
tail -n 1 build-fuzz/fuzz.log

echo "Every stage passed: format, build and tests, the tests under the sanitizers, fuzzing."
