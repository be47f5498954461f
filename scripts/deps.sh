#!/usr/bin/env bash
# Installs, on Debian, what building and running Cliptail need and is not there yet; with
# --tests also what the tests need, and any further packages named as arguments.
#   bash scripts/deps.sh [--tests] [package ...]
set -euo pipefail

# dpkg-dev and file make the Debian package (dpkg-shlibdeps finds its Depends).
packages=(build-essential cmake pkg-config libopencv-dev libxcb1-dev libavformat-dev
  libavcodec-dev libavfilter-dev libswresample-dev libpulse-dev qtbase5-dev dpkg-dev file)
if [ "${1:-}" = "--tests" ]; then
  shift
  # ffmpeg makes the inputs with sound and the HDR ones (Debian's links libx265 and zimg), mpv plays the outputs' sound as a player does, and
  # chromium plays a .webm as a browser does; the window's sound is played to a PulseAudio
  # server that the tests start of their own.
  packages+=(clang clang-format libclang-rt-14-dev libgtest-dev xvfb xauth xdotool imagemagick
    ffmpeg mpv chromium pulseaudio pulseaudio-utils)
fi
packages+=("$@")

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
if [ "$(id -u)" -ne 0 ]; then
  if ! command -v sudo > /dev/null; then
    echo "Missing packages, and no sudo to install them; as root, run: apt-get install -y ${missing[*]}" >&2
    exit 1
  fi
  sudo=(sudo)
fi
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
