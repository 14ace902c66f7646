#!/usr/bin/env bash
# Sets up, checks the style (scripts/style.sh), then builds and runs the whole
# suite: once under AddressSanitizer and UndefinedBehaviorSanitizer (that
# build compiles the benchmarks too, without running them, so that none rots
# unseen), then the concurrency tests under ThreadSanitizer, then the fuzz
# targets under libFuzzer for a bounded time each (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

# The style check reads the compile commands of the configured ASan build.
HM_BUILD_DIR=build/asan HM_BUILD_TYPE=Debug HM_SANITIZE=address,undefined HM_CONFIGURE_ONLY=1 scripts/setup.sh
HM_BUILD_DIR=build/asan scripts/style.sh --check
HM_BUILD_DIR=build/asan HM_BUILD_TYPE=Debug HM_SANITIZE=address,undefined scripts/setup.sh
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir build/asan --output-on-failure -j"$jobs" --timeout 300

HM_BUILD_DIR=build/tsan HM_BUILD_TYPE=Debug HM_SANITIZE=thread HM_TARGET=hm_concurrency_tests scripts/setup.sh
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1}
ctest --test-dir build/tsan --output-on-failure -j"$jobs" --timeout 300 -L concurrency

scripts/fuzz.sh

# The Debian package: built, checked, installed, run and purged (needs root).
scripts/package-test.sh
