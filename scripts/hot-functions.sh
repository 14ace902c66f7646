#!/usr/bin/env bash
# Writes packaging/hot-functions.txt: the program's own functions that run
# once it has settled, hottest first. Optimised builds link them side by side
# at the start of the code (see HM_HOT_ORDER in CMakeLists.txt), so that the
# code the agent runs every second and every minute fills a few blocks of
# pages instead of keeping most of the program resident.
#
# Runs the agent under callgrind against a private redis-server and the
# project's local peers, switches instrumentation on after the warm-up (the
# start-up and first-minute work is not steady state), records for the
# window, and keeps the functions of the program itself that ran.
#
#   HOT_WARMUP   seconds before recording (default 62: the window takes in the
#                agent's release of start-up pages at 70 s, whose own code
#                must not fault back in on its own)
#   HOT_WINDOW   seconds recorded (default 250: several runs of every
#                once-a-minute task)
#   HOT_KEEP=1   keep the functions already listed, after those of this run
#                (runs add up: a long one for the tasks of every ten minutes,
#                a short one after a change)
#   HM_BUILD_DIR build folder with the agent and its peers (default build/rel)
#
# Needs valgrind (apt-get install valgrind). Re-run it when the per-second
# paths change; a stale list only costs memory, never correctness.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${HM_BUILD_DIR:-$here/build/rel}
WARMUP=${HOT_WARMUP:-62}
WINDOW=${HOT_WINDOW:-250}
out=$here/packaging/hot-functions.txt

die() { echo "hot-functions: $*" >&2; exit 1; }
command -v valgrind >/dev/null || die "valgrind is not installed"
agent=$build/hm-redis-metrics
standin=$build/tools/peers/hm-service-standin
sink=$build/tools/peers/hm-aggregator-sink
for b in "$agent" "$standin" "$sink"; do [[ -x $b ]] || die "$b is not built"; done

tmp=$(mktemp -d /tmp/hot-functions.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$tmp"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_until() {  # up to 30 s
  local i
  for ((i = 0; i < 300; i++)); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  die "gave up waiting for: $*"
}

port=$((20000 + RANDOM % 40000))
mkdir -m 0700 "$tmp/redis" "$tmp/log" "$tmp/lock" "$tmp/run"
redis-server --bind 127.0.0.1 --port "$port" --dir "$tmp/redis" --save '' --appendonly no \
  --logfile "$tmp/redis/redis.log" &
pids+=($!)
wait_until redis-cli -p "$port" ping
"$sink" --unix "$tmp/aggregator.sock" >"$tmp/sink.log" 2>&1 &
pids+=($!)
"$standin" --redis "127.0.0.1:$port" --url-file "$tmp/api-url" >"$tmp/service.log" 2>&1 &
pids+=($!)
wait_until test -S "$tmp/aggregator.sock"
wait_until test -s "$tmp/api-url"

cg=$tmp/agent.cg
HM_API_TOKEN=hot HM_CONFIG_FILE= valgrind --tool=callgrind --instr-atstart=no --demangle=no \
  --callgrind-out-file="$cg" "$agent" --host-id 1 --api-uri "$(<"$tmp/api-url")" \
  --aggr-uri "$tmp/aggregator.sock" --log-type stderr --log-dir "$tmp/log" --lock-dir "$tmp/lock" \
  --run-dir "$tmp/run" >"$tmp/agent.log" 2>&1 &
vg=$!
pids+=("$vg")
echo "hot-functions: warm-up ${WARMUP}s, then recording ${WINDOW}s" >&2
sleep "$WARMUP"
callgrind_control -i on "$vg" >/dev/null 2>&1 || die "the agent ended during the warm-up: $(tail -3 "$tmp/agent.log")"
sleep "$WINDOW"
callgrind_control -d "$vg" >/dev/null 2>&1
sleep 2

# Self cost per function of the program's own object, across the dumps.
awk -v obj="$(readlink -f "$agent")" '
  function name(kind, s,   id, rest) {  # "(id) name" or "(id)": compressed names
    if (match(s, /^\([0-9]+\)/)) {
      id = substr(s, 2, RLENGTH - 2); rest = substr(s, RLENGTH + 1); sub(/^ /, "", rest)
      if (rest != "") names[kind, id] = rest
      return names[kind, id]
    }
    return s
  }
  /^ob=/ { ob = name("ob", substr($0, 4)); next }
  /^fn=/ { fn = name("fn", substr($0, 4)); inprog = (ob == obj); next }
  /^cob=/ { name("ob", substr($0, 5)); next }
  /^cfn=/ { name("fn", substr($0, 5)); next }
  /^calls=/ { skip = 1; next }
  /^[0-9+*-]/ { if (skip) { skip = 0; next } if (inprog) cost[fn] += $2; next }
  END { for (f in cost) if (cost[f] > 0) printf "%d %s\n", cost[f], f }
' "$cg".* | sort -k1,1 -n -r | cut -d' ' -f2- >"$tmp/hot.txt"
n=$(wc -l <"$tmp/hot.txt")
((n > 0)) || die "no function of the program was recorded (see $tmp/agent.log)"
if [[ ${HOT_KEEP:-0} == 1 && -f $out ]]; then
  grep -v '^#' "$out" | grep -vxF -f "$tmp/hot.txt" >>"$tmp/hot.txt" || true
fi
{
  echo "# Functions of hm-redis-metrics that run in steady state, hottest first."
  echo "# Made by scripts/hot-functions.sh; read by the linker (HM_HOT_ORDER)."
  cat "$tmp/hot.txt"
} >"$out"
n=$(wc -l <"$tmp/hot.txt")
echo "hot-functions: $n functions written to $out" >&2
