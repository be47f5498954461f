#!/usr/bin/env bash
# Builds Cliptail for speed, makes its own inputs with ffmpeg (kept in bench-work/), runs every
# measurement in one go and prints one table. Under a private Xvfb when there is no display.
#   bash bench/run.sh [rounds] [only the measures whose names hold this text]
# Rows compare with Cliptail as built from a git ref: the start-up with the program as it was
# before its writers ran in parallel (CLIPTAIL_BASELINE_REF names another), the joins without
# limits with the program before it sized itself to them (CLIPTAIL_PREVIOUS_REF), the DIV3 file
# with the program before its encoders were its own (CLIPTAIL_LANDED_REF), and the joins against
# the program before it read its inputs itself, through OpenCV's reader (CLIPTAIL_OPENCV_REF).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests ffmpeg
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIPTAIL_BENCH=ON
cmake --build build-bench -j "$(nproc)" --target cliptail_bench

# Built once per commit, from the ref's own tree, so that work in this tree does not leak in.
build_ref() {
  local commit
  commit=$(git rev-parse --short=12 "$1^{commit}")
  local tree=bench-work/baseline-$commit
  if [ ! -x "$tree/build/cliptail" ]; then
    rm -rf "$tree"
    mkdir -p "$tree/src"
    git archive "$commit" | tar -x -C "$tree/src"
    cmake -S "$tree/src" -B "$tree/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF >&2
    cmake --build "$tree/build" -j "$(nproc)" --target cliptail >&2
  fi
  echo "$PWD/$tree/build/cliptail $commit"
}
ref=${CLIPTAIL_BASELINE_REF:-ca557b2}
read -r CLIPTAIL_BASELINE commit < <(build_ref "$ref")
export CLIPTAIL_BASELINE CLIPTAIL_BASELINE_NAME="$ref ($commit)"
previous=${CLIPTAIL_PREVIOUS_REF:-49d7f72}
read -r CLIPTAIL_PREVIOUS commit < <(build_ref "$previous")
export CLIPTAIL_PREVIOUS CLIPTAIL_PREVIOUS_NAME="$previous ($commit)"
landed=${CLIPTAIL_LANDED_REF:-ac250ea}
read -r CLIPTAIL_LANDED commit < <(build_ref "$landed")
export CLIPTAIL_LANDED CLIPTAIL_LANDED_NAME="$landed ($commit)"
opencv=${CLIPTAIL_OPENCV_REF:-977457f}
read -r CLIPTAIL_OPENCV commit < <(build_ref "$opencv")
export CLIPTAIL_OPENCV CLIPTAIL_OPENCV_NAME="$opencv ($commit)"

# Qt complains on the console when a session has no runtime folder (as root, say).
if [ -z "${XDG_RUNTIME_DIR:-}" ]; then
  XDG_RUNTIME_DIR=$(mktemp -d)
  export XDG_RUNTIME_DIR
fi
bench=(build-bench/bench/cliptail_bench bench-work "${1:-5}" ${2:+"$2"})
if [ -n "${DISPLAY:-}" ]; then
  "${bench[@]}"
else
  xvfb-run -a -s "-screen 0 1920x1080x24" "${bench[@]}"
fi
