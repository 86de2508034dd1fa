#!/usr/bin/env bash
# Builds Vorlane and its tests a second time, into build-asan/, with AddressSanitizer and
# UndefinedBehaviorSanitizer, and runs every test there, then the core's tests under
# ThreadSanitizer: any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh test
werror=OFF
[ "${CI:-}" = true ] && werror=ON
cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLANE_SANITIZE=address,undefined \
  -DVORLANE_BUILD_TESTS=ON -DVORLANE_WARNINGS_AS_ERRORS=$werror
cmake --build build-asan --parallel "$(nproc)"
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1}"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1}"
ctest --test-dir build-asan --output-on-failure --parallel "$(nproc)"

# The core's tests once more under ThreadSanitizer, for the thread that reads large logs ahead.
cmake -S . -B build-tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVORLANE_SANITIZE=thread \
  -DVORLANE_BUILD_TESTS=ON -DVORLANE_WARNINGS_AS_ERRORS=$werror
cmake --build build-tsan --parallel "$(nproc)" --target vorlane_core_tests
TSAN_OPTIONS="${TSAN_OPTIONS:-halt_on_error=1}" build-tsan/vorlane_core_tests --gtest_brief=1
