#!/usr/bin/env bash
# Installs the Debian packages that a task needs: deps.sh run | test | bench | fuzz | package | screenshot.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

# One package a line, so that additions don't collide.
run_packages=(
  g++
  cmake
  make
  pkg-config
  zlib1g-dev
  qt6-base-dev
  libxcb1-dev
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev
  libgmock-dev
  python3
  python3-mido
  libbenchmark-dev
  bash-completion
  desktop-file-utils
  appstream
  shared-mime-info
  libglib2.0-bin
  man-db
  libgme-dev
  xvfb
  openbox
  xdotool
  x11-utils
  time
  clang-tidy
  python3-numpy
)
# For bench/time_cli.sh, run by hand (/usr/bin/time, which reports the peak memory, is a test
# package too: the end-to-end tests measure memory with it); for bench/listening.py, the chip
# emulator (libgme-dev, a test package), a MIDI synthesizer with the General MIDI soundfont, and
# numpy for the analysis (a test package too: a test checks the analysis); for bench/notation.py,
# MuseScore 3, whose MIDI import reads our files as a notation program does.
bench_packages=(
  "${test_packages[@]}"
  fluidsynth
  fluid-soundfont-gm
  musescore3
)
# For scripts/fuzz.sh: clang with libFuzzer, and the symbolizer for readable reports.
fuzz_packages=(
  "${run_packages[@]}"
  clang-14
  libclang-rt-14-dev
  llvm-14
)
# For packaging/deb.sh and packaging/check-deb.sh: Debian's build tools (debian/control's
# Build-Depends are the run packages), and the checks of what the package installs.
package_packages=(
  "${run_packages[@]}"
  dpkg-dev
  debhelper
  lintian
  bash-completion
  desktop-file-utils
  appstream
  man-db
)
# For packaging/screenshot.sh, run by hand: a virtual X server and a tool to grab a window.
screenshot_packages=(
  xvfb
  xauth
  x11-utils
  imagemagick
)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  bench) wanted=("${bench_packages[@]}") ;;
  fuzz) wanted=("${fuzz_packages[@]}") ;;
  package) wanted=("${package_packages[@]}") ;;
  screenshot) wanted=("${screenshot_packages[@]}") ;;
  *) echo "usage: $0 run|test|bench|fuzz|package|screenshot" >&2; exit 2 ;;
esac

missing=()
for package in "${wanted[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$package")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "Missing packages. Run this as root, then try again:" >&2
  echo "  apt-get update && apt-get install -y --no-install-recommends ${missing[*]}" >&2
  exit 1
fi
echo "Installing: ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq
apt-get install -y --no-install-recommends "${missing[@]}"
