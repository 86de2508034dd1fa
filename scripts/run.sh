#!/usr/bin/env bash
# Builds Vorlane and runs it: with INPUT OUTPUT (or any options) the command-line converter,
# with no arguments the window.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh run
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build --parallel "$(nproc)" >/dev/null
if [ $# -gt 0 ]; then
  exec build/vorlane-cli "$@"
elif [ -x build/vorlane ]; then
  exec build/vorlane
else
  exec build/vorlane-cli --help
fi
