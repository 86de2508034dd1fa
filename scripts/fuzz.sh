#!/usr/bin/env bash
# Builds the libFuzzer target with clang and fuzzes the core for a bounded time, seeded from
# fuzz/corpus and examples/. Fails on any finding and leaves it in build-fuzz/findings/.
#   scripts/fuzz.sh [SECONDS]   (default 120)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds="${1:-120}"
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLANE_BUILD_FUZZERS=ON -DVORLANE_BUILD_TESTS=OFF -DVORLANE_WARNINGS_AS_ERRORS=$werror >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target vorlane_fuzz_convert

# New inputs go to a scratch folder, so the committed corpus only changes on purpose.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
findings=build-fuzz/findings
rm -rf "$findings" && mkdir -p "$findings"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
command -v llvm-symbolizer-14 >/dev/null && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-14)"

# No input of 8 KiB inflates or translates to more than a few MiB, so any single allocation
# above 256 MiB is a finding: it means a size was trusted before the bytes were there.
if ! build-fuzz/vorlane_fuzz_convert -max_total_time="$seconds" -max_len=8192 -timeout=10 \
       -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 -dict=fuzz/gym.dict \
       -artifact_prefix="$findings/" "$scratch" fuzz/corpus examples; then
  echo "fuzz: finding(s) in $findings:" >&2
  ls -l "$findings" >&2
  echo "Replay one with build/vorlane_fuzz_replay FILE; then add it to fuzz/make_corpus.py and a test." >&2
  exit 1
fi
