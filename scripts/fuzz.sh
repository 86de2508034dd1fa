#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and fuzzes each for a bounded time, side by side,
# seeded from fuzz/corpus and examples/. Fails on any finding and leaves it in
# build-fuzz/findings/TARGET/.
#   scripts/fuzz.sh [SECONDS]   (default 120, for each target)
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh fuzz
seconds="${1:-120}"
targets=(convert faithful vgm)
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++-14 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DVORLANE_BUILD_FUZZERS=ON -DVORLANE_BUILD_TESTS=OFF -DVORLANE_WARNINGS_AS_ERRORS=$werror >/dev/null
cmake --build build-fuzz --parallel "$(nproc)" --target "${targets[@]/#/vorlane_fuzz_}"

export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:quarantine_size_mb=64}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
command -v llvm-symbolizer-14 >/dev/null && export ASAN_SYMBOLIZER_PATH="$(command -v llvm-symbolizer-14)"

# New inputs go to scratch folders, so the committed corpus only changes on purpose.
scratch="$(mktemp -d)"
trap 'rm -rf "$scratch"' EXIT
rm -rf build-fuzz/findings
pids=()
for target in "${targets[@]}"; do
  mkdir -p "$scratch/$target" "build-fuzz/findings/$target"
  # No input of 8 KiB inflates or translates to more than a few MiB, so any single allocation
  # above 256 MiB is a finding: it means a size was trusted before the bytes were there.
  build-fuzz/vorlane_fuzz_$target -max_total_time="$seconds" -max_len=8192 -timeout=10 \
    -rss_limit_mb=1024 -malloc_limit_mb=256 -print_final_stats=1 -dict=fuzz/gym.dict \
    -artifact_prefix="build-fuzz/findings/$target/" "$scratch/$target" fuzz/corpus examples \
    > "build-fuzz/fuzz-$target.log" 2>&1 &
  pids+=($!)
done
failed=0
for i in "${!targets[@]}"; do
  target="${targets[$i]}"
  if wait "${pids[$i]}"; then
    echo "fuzz $target: $(grep -E '^Done [0-9]+ runs' "build-fuzz/fuzz-$target.log"), no finding"
  else
    failed=1
    tail -n 60 "build-fuzz/fuzz-$target.log" >&2
    echo "fuzz $target: finding(s) in build-fuzz/findings/$target:" >&2
    ls -l "build-fuzz/findings/$target" >&2
    echo "Replay one with build/vorlane_fuzz_${target}_replay FILE; then add it to" \
         "fuzz/make_corpus.py and a test." >&2
  fi
done
exit $failed
