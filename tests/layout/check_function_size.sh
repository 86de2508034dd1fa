#!/usr/bin/env bash
# No function of the core or the front ends is longer than a screen (120 lines) unless a comment
# beside it says why (and NOLINT(readability-function-size) lets it be). Reads the build's
# compile_commands.json, so the code is parsed as it is built.
# Usage: check_function_size.sh SOURCE_DIR BUILD_DIR
set -euo pipefail
source_dir=$1
build_dir=$2
if ! command -v clang-tidy >/dev/null; then
  echo "clang-tidy is missing (Debian package: clang-tidy; scripts/deps.sh test installs it)" >&2
  exit 1
fi
if [ ! -f "$build_dir/compile_commands.json" ]; then
  echo "$build_dir/compile_commands.json is missing: configure with CMake first" >&2
  exit 1
fi
config='{Checks: "-*,readability-function-size", WarningsAsErrors: "*",
  CheckOptions: [{key: readability-function-size.LineThreshold, value: 120}]}'
cd "$source_dir"
found=$(find core cli ui -name '*.cpp' -print0 |
  xargs -0 -P "$(nproc)" -n 4 clang-tidy -p "$build_dir" --quiet --config="$config" 2>/dev/null |
  grep -E 'readability-function-size' || true)
if [ -n "$found" ]; then
  echo "$found"
  echo "functions longer than 120 lines, above" >&2
  exit 1
fi
echo "no function is longer than 120 lines without a reason"
