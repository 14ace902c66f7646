#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on) and runs each for a bounded time, starting
# from the committed fixtures. Exits non-zero on any finding; the input that
# caused it is left under the build folder's artifacts/.
#
#   HM_FUZZ_SECONDS    run time per target (default: 40)
#   HM_FUZZ_BUILD_DIR  build folder (default: build/fuzz)
#   HM_FUZZ_CXX        compiler (default: clang++-19, the Debian clang that
#                      compiles std::expected with this libstdc++)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${HM_FUZZ_SECONDS:-40}
build_dir=${HM_FUZZ_BUILD_DIR:-build/fuzz}
cxx=${HM_FUZZ_CXX:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang-19 and libclang-rt-19-dev)" >&2
  exit 1
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi

cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DHM_FUZZ=ON -DHM_BUILD_BENCH=OFF -DHM_SANITIZE= "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target samplestream_fuzz resp_fuzz

# run TARGET SEEDS MAX_LEN
run() {
  local target=$1 seeds=$2 max_len=$3
  local corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus" "$build_dir/artifacts"
  cp $seeds "$corpus/"
  echo "fuzz: running $target for ${seconds}s"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=1024 \
    -max_len="$max_len" -print_final_stats=1 -artifact_prefix="$build_dir/artifacts/$target-" "$corpus"
}

run samplestream_fuzz 'tests/data/samplestream/*.gob' 65536
# The reply reader target feeds every input one byte at a time too: longer
# inputs only slow it down.
run resp_fuzz 'tests/data/resp/*' 16384
