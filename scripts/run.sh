#!/usr/bin/env bash
# Builds Vorlane and runs it: with INPUT OUTPUT (or any options) the command-line converter,
# with no arguments the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
# Without the tests: their packages (GoogleTest) are not among the ones installed for running.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DVORLANE_BUILD_TESTS=OFF >/dev/null
cmake --build build --parallel "$(nproc)" >/dev/null
if [ $# -gt 0 ]; then
  exec build/vorlane-cli "$@"
elif [ -x build/vorlane ]; then
  exec build/vorlane
else
  exec build/vorlane-cli --help
fi
