#!/usr/bin/env bash
# Installs the Debian packages that a task needs: deps.sh run | test.
# As root it runs apt-get; otherwise it prints the command to run and fails.
set -euo pipefail

# One package a line, so that additions don't collide.
run_packages=(
  g++
  cmake
  make
  pkg-config
  zlib1g-dev
)
test_packages=(
  "${run_packages[@]}"
  libgtest-dev
  libgmock-dev
  python3
  python3-mido
)

case "${1:-}" in
  run) wanted=("${run_packages[@]}") ;;
  test) wanted=("${test_packages[@]}") ;;
  *) echo "usage: $0 run|test" >&2; exit 2 ;;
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
