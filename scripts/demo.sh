#!/usr/bin/env bash
# Builds Cliptail, makes two short sample clips of different sizes and rates, and joins them
# into sample/joined.avi: in a window when there is a display, else stored without one.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
cmake -S . -B build
cmake --build build -j "$(nproc)" --target cliptail make_clip

mkdir -p sample
# 2 s of orange at 640x360 and 24 fps beeping at 440 Hz each second, then 2 s of teal at
# 480x480 and 30 fps beeping at 660 Hz.
build/tests/make_clip sample/first.avi 640 360 24 48 0 140 255 440
build/tests/make_clip sample/second.avi 480 480 30 60 160 160 0 660

build/cliptail sample/first.avi sample/second.avi sample/joined.avi
echo "Joined into sample/joined.avi"
