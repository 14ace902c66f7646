#!/usr/bin/env bash
# Builds the fuzz targets with clang's libFuzzer (AddressSanitizer and
# UndefinedBehaviorSanitizer on, the area libraries instrumented too) and
# runs each for a bounded time, two at a time, starting from its committed
# seeds (tests/data/fuzz/<target>/, or the fixtures named below) and from
# whatever corpus earlier runs left in the build folder. Exits non-zero on
# any finding; the input that caused it is left under the build folder's
# artifacts/, and each target's output in logs/.
#
#   HM_FUZZ_SECONDS    run time per target (default: 20; 12 targets take
#                      about two minutes, plus the build)
#   HM_FUZZ_JOBS       targets run at once (default: 2)
#   HM_FUZZ_TARGETS    the targets to run, blank-separated (default: all)
#   HM_FUZZ_BUILD_DIR  build folder (default: build/fuzz)
#   HM_FUZZ_CXX        compiler (default: clang++-19, the Debian clang that
#                      compiles std::expected with this libstdc++)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${HM_FUZZ_SECONDS:-20}
jobs=${HM_FUZZ_JOBS:-2}
build_dir=${HM_FUZZ_BUILD_DIR:-build/fuzz}
cxx=${HM_FUZZ_CXX:-clang++-19}
if ! command -v "$cxx" >/dev/null; then
  echo "fuzz: $cxx not found (scripts/setup.sh installs clang-19 and libclang-rt-19-dev)" >&2
  exit 1
fi
launcher=()
if command -v ccache >/dev/null; then launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache); fi
# Stacks of findings with file and line, undefined behaviour's too.
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1}
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && command -v llvm-symbolizer >/dev/null; then
  export ASAN_SYMBOLIZER_PATH=$(command -v llvm-symbolizer)
fi

# -O1 with line tables only (no full debug information) keeps the build
# short; assertions stay on.
cmake -S . -B "$build_dir" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -gline-tables-only" \
  -DHM_FUZZ=ON -DHM_BUILD_BENCH=OFF -DHM_SANITIZE= "${launcher[@]}" >/dev/null
cmake --build "$build_dir" -j"$(nproc)" --target hm_fuzz_targets

# Each target: its seeds, the longest input worth trying, and the time one
# input may take (-timeout, seconds). The reply reader feeds every input
# one byte at a time too, so longer inputs only slow it down. The digest
# gets one second: its longest texts (the largest limit plus 63 bytes)
# take milliseconds when the scan is linear, and several seconds when it
# is quadratic.
targets=(
  "samplestream_fuzz tests/data/samplestream 65536 10"
  "resp_fuzz tests/data/resp 16384 10"
  "collectors_fuzz tests/data/fuzz/collectors_fuzz 16384 10"
  "files_fuzz tests/data/fuzz/files_fuzz 8192 10"
  "http_fuzz tests/data/fuzz/http_fuzz 4096 10"
  "json_fuzz tests/data/fuzz/json_fuzz 4096 10"
  "digest_fuzz tests/data/fuzz/digest_fuzz 66000 1"
  "query_filter_fuzz tests/data/fuzz/query_filter_fuzz 4096 10"
  "textform_fuzz tests/data/fuzz/textform_fuzz 512 10"
  "url_fuzz tests/data/fuzz/url_fuzz 1024 10"
  "socks5_fuzz tests/data/fuzz/socks5_fuzz 1024 10"
  "aws_fuzz tests/data/fuzz/aws_fuzz 8192 10"
)
wanted=" ${HM_FUZZ_TARGETS:-} "

mkdir -p "$build_dir/artifacts" "$build_dir/logs" "$build_dir/tmp"
# Scratch files of targets that stop on a finding stay in the build folder.
export TMPDIR=$(cd "$build_dir/tmp" && pwd)
# run TARGET SEEDS MAX_LEN TIMEOUT
run() {
  local target=$1 seeds=$2 max_len=$3 timeout=$4
  local corpus="$build_dir/corpus/$target"
  mkdir -p "$corpus"
  cp "$seeds"/* "$corpus/"
  "$build_dir/fuzz/$target" -max_total_time="$seconds" -timeout="$timeout" -rss_limit_mb=1024 \
    -max_len="$max_len" -print_final_stats=1 -print_funcs=0 \
    -artifact_prefix="$build_dir/artifacts/$target-" "$corpus" >"$build_dir/logs/$target.log" 2>&1
}

failed=()
pids=()
names=()
# wait_one: waits for the oldest running target and notes a failure.
wait_one() {
  local pid=${pids[0]} name=${names[0]}
  pids=("${pids[@]:1}")
  names=("${names[@]:1}")
  if wait "$pid"; then
    echo "fuzz: $name: $(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build_dir/logs/$name.log" |
      grep -o '[0-9]*$') runs, no finding"
  else
    failed+=("$name")
    echo "fuzz: $name FOUND SOMETHING (log: $build_dir/logs/$name.log)" >&2
    grep -m1 -A40 -E '^==[0-9]+==ERROR|runtime error|property broken|terminate called|ALARM|deadly signal' \
      "$build_dir/logs/$name.log" >&2 || tail -40 "$build_dir/logs/$name.log" >&2
  fi
}

for entry in "${targets[@]}"; do
  read -r target seeds max_len timeout <<<"$entry"
  if [ "$wanted" != "  " ] && [[ "$wanted" != *" $target "* ]]; then continue; fi
  echo "fuzz: running $target for ${seconds}s"
  run "$target" "$seeds" "$max_len" "$timeout" &
  pids+=($!)
  names+=("$target")
  if [ ${#pids[@]} -ge "$jobs" ]; then wait_one; fi
done
while [ ${#pids[@]} -gt 0 ]; do wait_one; done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in: ${failed[*]} (inputs under $build_dir/artifacts/)" >&2
  exit 1
fi
