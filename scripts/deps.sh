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
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev
  libgmock-dev
  python3
  python3-mido
  libbenchmark-dev
)
# For bench/time_cli.sh, run by hand: /usr/bin/time reports the peak memory.
bench_packages=(
  "${test_packages[@]}"
  time
)
# For scripts/fuzz.sh: clang with libFuzzer, and the symbolizer for readable reports.
fuzz_packages=(
  "${run_packages[@]}"
  clang-14
  libclang-rt-14-dev
  llvm-14
)
# For packaging/deb.sh: dpkg-shlibdeps finds what the package depends on.
package_packages=(
  dpkg-dev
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
