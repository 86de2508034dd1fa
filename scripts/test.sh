#!/usr/bin/env bash
# Builds Vorlane with its tests and runs every one of them. The benchmarks are built too, so they
# keep compiling, but not run: docs/speed.md says how.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORLANE_BUILD_TESTS=ON \
  -DVORLANE_BUILD_BENCHMARKS=ON -DVORLANE_WARNINGS_AS_ERRORS=$werror
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
