#!/usr/bin/env bash
# Builds Cliptail for speed, makes its own inputs with ffmpeg (kept in bench-work/), runs every
# measurement in one go and prints one table. Under a private Xvfb when there is no display.
#   bash bench/run.sh [rounds] [only the measures whose names hold this text]
# The start-up row compares with Cliptail as built from a git ref, by default the program as it
# was before its writers ran in parallel; CLIPTAIL_BASELINE_REF names another.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh --tests ffmpeg
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DCLIPTAIL_BENCH=ON
cmake --build build-bench -j "$(nproc)" --target cliptail_bench

# Built once per commit, from the ref's own tree, so that work in this tree does not leak in.
ref=${CLIPTAIL_BASELINE_REF:-ca557b2}
commit=$(git rev-parse --short=12 "$ref^{commit}")
baseline=bench-work/baseline-$commit
if [ ! -x "$baseline/build/cliptail" ]; then
  rm -rf "$baseline"
  mkdir -p "$baseline/src"
  git archive "$commit" | tar -x -C "$baseline/src"
  cmake -S "$baseline/src" -B "$baseline/build" -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF
  cmake --build "$baseline/build" -j "$(nproc)" --target cliptail
fi
export CLIPTAIL_BASELINE="$PWD/$baseline/build/cliptail" CLIPTAIL_BASELINE_NAME="$ref ($commit)"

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
