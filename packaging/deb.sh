#!/usr/bin/env bash
# Builds the Debian package of Vorlane into build/: vorlane_VERSION_ARCH.deb.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
scripts/deps.sh package
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORLANE_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" --target vorlane vorlane-cli >/dev/null
(cd build && cpack -G DEB)
