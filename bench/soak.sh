#!/usr/bin/env bash
# Soak: runs the release agent against a private redis-server and the local
# peers for a long time under steady work, and prints the agent's anonymous
# memory, fds and threads at intervals, so that a slow climb shows.
#
#   bench/soak.sh [duration]      duration: 2h (default), 90m, 300s or seconds
#
# Work while it runs (every cadence in seconds, overridable to run faster):
#   SOAK_LOAD_REQUESTS=2000  redis-benchmark requests per load round (one a second)
#   SOAK_SETTING_EVERY=60    a CONFIG SET of maxmemory-samples, alternating 5 and 7
#   SOAK_SAMPLES_EVERY=10    SOAK_SAMPLES=50 query samples over the IPC socket
#   SOAK_RESTART_EVERY=900   the redis-server is stopped and started again
#   SOAK_REPORT_EVERY=60     one line of figures
# Other knobs:
#   HM_BUILD_DIR=build       release build folder (built first unless SOAK_BUILD=0)
#   SOAK_AGENT               agent binary (default: $HM_BUILD_DIR/hm-redis-metrics)
#   SOAK_PEERS               folder of hm-service-standin and hm-aggregator-sink
#   SOAK_AGENT_ARGS          extra agent flags (e.g. "--vars-freq 5")
#   SOAK_WRAP                command the agent runs under (e.g. "heaptrack -o /tmp/h")
#   SOAK_AGENT_LOG           file the agent's log is copied to at the end
#   SOAK_STOP_SIGNAL=TERM    how the agent is stopped (KILL keeps a heap profile's
#                            live allocations as they were)
#
# Columns: elapsed time, RssAnon and RssFile of /proc/PID/status, Anonymous of
# /proc/PID/smaps_rollup, the malloc heap's resident/mapped size (kB), open
# fds, threads, and the agent's log lines.
# Ctrl-C (or the end) stops everything and removes the temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds_of() {
  local d=$1
  case $d in
    *h) echo $(( ${d%h} * 3600 )) ;;
    *m) echo $(( ${d%m} * 60 )) ;;
    *s) echo $(( ${d%s} )) ;;
    *) echo $(( d )) ;;
  esac
}
duration=$(seconds_of "${1:-${SOAK_DURATION:-2h}}")
load_requests=${SOAK_LOAD_REQUESTS:-2000}
setting_every=${SOAK_SETTING_EVERY:-60}
samples_every=${SOAK_SAMPLES_EVERY:-10}
samples=${SOAK_SAMPLES:-50}
restart_every=${SOAK_RESTART_EVERY:-900}
report_every=${SOAK_REPORT_EVERY:-60}

build_dir=${HM_BUILD_DIR:-build}
if [ "${SOAK_BUILD:-1}" != 0 ]; then
  HM_BUILD_DIR=$build_dir HM_BUILD_TYPE=RelWithDebInfo HM_SANITIZE= HM_TARGET=hm-redis-metrics scripts/setup.sh >/dev/null
  cmake --build "$build_dir" -j8 --target hm-service-standin hm-aggregator-sink >/dev/null
fi
agent=$(realpath "${SOAK_AGENT:-$build_dir/hm-redis-metrics}")
peers=${SOAK_PEERS:-$build_dir/tools/peers}
fixture=$PWD/tests/data/samplestream/typical.gob

tmp=$(mktemp -d /tmp/hm-soak.XXXXXX)  # mode 0700: the sockets and logs stay private
pids=()        # peers, agent and helper loops
redis_pid=

stop_tree() {  # a helper loop and whatever it is running at the moment
  local pid=$1 child
  for child in $(cat "/proc/$pid/task/"*/children 2>/dev/null); do stop_tree "$child"; done
  kill -TERM "$pid" 2>/dev/null || true
}
cleanup() {
  trap - EXIT INT TERM
  local k
  # Newest first: the helpers, then the agent (which reports its shutdown
  # to the peers that are still up), then the peers and the server.
  for ((k = ${#pids[@]} - 1; k >= 0; k--)); do
    if [ "${pids[k]}" = "${launched:-}" ] && [ -n "${apid:-}" ]; then
      kill -"${SOAK_STOP_SIGNAL:-TERM}" "$apid" 2>/dev/null || true  # a wrapper finishes on its own
    else
      stop_tree "${pids[k]}"
    fi
    wait "${pids[k]}" 2>/dev/null || true
  done
  if [ -n "$redis_pid" ]; then stop_redis; fi
  if [ -n "${SOAK_AGENT_LOG:-}" ] && [ -f "$tmp/agent.log" ]; then cp "$tmp/agent.log" "$SOAK_AGENT_LOG"; fi
  rm -rf "$tmp"
  echo "soak: stopped"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_until() {  # up to 10 s
  local i
  for i in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "soak: gave up waiting for: $*" >&2
  return 1
}
redis_answers() { [ "$(redis-cli -h 127.0.0.1 -p "$redis_port" ping 2>/dev/null)" = PONG ]; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

redis_port=$(( 20000 + RANDOM % 20000 ))
while port_taken "$redis_port"; do redis_port=$((redis_port + 1)); done
mkdir "$tmp/redis"
start_redis() {
  redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$tmp/redis" --save '' --appendonly no \
    --logfile "$tmp/redis/redis.log" &
  redis_pid=$!
  wait_until redis_answers
}
stop_redis() {
  kill -TERM "$redis_pid" 2>/dev/null || true
  wait "$redis_pid" 2>/dev/null || true
  redis_pid=
}
start_redis

"$peers/hm-aggregator-sink" --unix "$tmp/aggregator.sock" >"$tmp/sink.log" 2>&1 &
pids+=($!)
"$peers/hm-service-standin" --redis "127.0.0.1:$redis_port" --url-file "$tmp/api-url" >"$tmp/standin.log" 2>&1 &
pids+=($!)
wait_until test -S "$tmp/aggregator.sock"
wait_until test -s "$tmp/api-url"

mkdir -m 0700 "$tmp/log" "$tmp/lock" "$tmp/run"
host_id=1
# shellcheck disable=SC2086  # SOAK_WRAP and SOAK_AGENT_ARGS are word lists
HM_API_TOKEN=soak-token HM_CONFIG_FILE= ${SOAK_WRAP:-} "$agent" \
  --host-id "$host_id" --api-uri "$(cat "$tmp/api-url")" --aggr-uri "$tmp/aggregator.sock" \
  --log-type stderr --log-dir "$tmp/log" --lock-dir "$tmp/lock" --run-dir "$tmp/run" \
  ${SOAK_AGENT_ARGS:-} >"$tmp/agent.log" 2>&1 &
launched=$!
pids+=($launched)

# Under a wrapper the agent is a descendant of the launched process.
agent_pid() {
  local pid=$1 child
  [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$agent" ] && { echo "$pid"; return 0; }
  for child in $(cat "/proc/$pid/task/"*/children 2>/dev/null); do agent_pid "$child" && return 0; done
  return 1
}
found_agent() { apid=$(agent_pid "$launched"); }
wait_until found_agent
ipc=$tmp/run/hm-redis-metrics_$host_id/ipc
wait_until test -S "$ipc"

# Load: a short redis-benchmark round each second, so the rate stays steady
# and a round that meets a restart simply fails.
(
  while :; do
    redis-benchmark -h 127.0.0.1 -p "$redis_port" -c 4 -n "$load_requests" -q -t set,get,incr,lpush,hset \
      >/dev/null 2>&1 || true
    sleep 1
  done
) &
pids+=($!)

# Samples: one connection per round, the stream's type definitions taken from
# the fixture and then fresh records of a few query families.
cat >"$tmp/samples.py" <<'EOF'
import random, socket, struct, sys, time

path, fixture, every, count = sys.argv[1], sys.argv[2], float(sys.argv[3]), int(sys.argv[4])

def u(n):
    if n < 128:
        return bytes([n])
    b = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([256 - len(b)]) + b

def i(n):
    return u(((~n) << 1) | 1 if n < 0 else n << 1)

def s(v):
    v = v.encode() if isinstance(v, str) else v
    return u(len(v)) + v

def f(x):
    return u(int.from_bytes(struct.pack("<d", x), "big"))

def messages(data):
    at = 0
    while at < len(data):
        n, at = read_u(data, at)
        yield data[at:at + n]
        at += n

def read_u(data, at):
    b = data[at]
    if b < 128:
        return b, at + 1
    k = 256 - b
    return int.from_bytes(data[at + 1:at + 1 + k], "big"), at + 1 + k

# The definitions are the messages with a negative type id; the record's id
# is the one the fixture's value message carries.
defs, record = b"", None
for m in messages(open(fixture, "rb").read()):
    tid, _ = read_u(m, 0)
    tid = -((tid >> 1) + 1) if tid & 1 else tid >> 1
    if tid < 0:
        defs += u(len(m)) + m
    else:
        record = tid

families = ["GET user:{n}", "SET key:{n} {v}", "HSET session:{n} field {v}", "LRANGE list:{n} 0 {v}",
            "ZADD board {v} member:{n}", "INCR counter:{n}", "EXPIRE key:{n} {v}", "MGET a:{n} b:{n} c:{n}",
            "SADD set:{n} {v}", "DEL tmp:{n}"]

def sample(k):
    fam = k % len(families)
    text = families[fam].format(n=random.randrange(100000), v=random.randrange(1000))
    body = (u(1) + u(0x1000 + fam)            # Query
            + u(1) + s("0")                   # Database
            + u(1) + s("default")             # User
            + u(1) + s("127.0.0.1:%d" % (40000 + k))  # Origin
            + u(1) + s("soak")                # ApplicationName
            + u(1) + u(1)                     # Host
            + u(1) + u(int(time.time()))      # Ts
            + u(1) + f(random.random() / 1000)  # Latency
            + u(1) + s(text)                  # Text
            + u(7) + s("id=%d" % k)           # ConnectionId
            + u(0))
    m = i(record) + body
    return u(len(m)) + m

while True:
    data = defs + b"".join(sample(k) for k in range(count))
    try:
        with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as c:
            c.connect(path)
            c.sendall(data)
    except OSError as e:
        print("samples: %s" % e, file=sys.stderr)
    time.sleep(every)
EOF
python3 "$tmp/samples.py" "$ipc" "$fixture" "$samples_every" "$samples" 2>>"$tmp/samples.log" &
pids+=($!)

field() { awk -v k="$1:" '$1 == k { print $2 }' "$2" 2>/dev/null; }
# The malloc heap's resident part and its size: the heap is given back to the
# system only from its top, so resident pages below it come and go with use.
heap() {
  local range anon
  read -r range anon < <(awk '/^[0-9a-f]+-[0-9a-f]+ / { r = $1; h = ($6 == "[heap]") }
                              h && /^Anonymous:/ { print r, $2; exit }' "/proc/$apid/smaps" 2>/dev/null) || true
  [ -n "${range:-}" ] || { echo "-/-"; return; }
  echo "$anon/$(( (16#${range#*-} - 16#${range%-*}) / 1024 ))"
}
report() {
  local e=$1
  printf '%3dh%02dm%02ds  rss_anon=%6s kB  anon=%6s kB  heap=%11s kB  rss_file=%6s kB  fds=%3s  threads=%3s  log_lines=%s\n' \
    $((e / 3600)) $((e % 3600 / 60)) $((e % 60)) \
    "$(field RssAnon "/proc/$apid/status")" "$(field Anonymous "/proc/$apid/smaps_rollup")" "$(heap)" \
    "$(field RssFile "/proc/$apid/status")" "$(ls "/proc/$apid/fd" 2>/dev/null | wc -l)" \
    "$(field Threads "/proc/$apid/status")" "$(wc -l <"$tmp/agent.log")"
}

echo "soak: agent pid $apid ($agent), redis on 127.0.0.1:$redis_port, for ${duration}s;" \
  "load ${load_requests}/s, setting every ${setting_every}s, $samples samples every ${samples_every}s," \
  "restart every ${restart_every}s, report every ${report_every}s"
start=$SECONDS
next_setting=$setting_every next_restart=$restart_every next_report=0
value=7
while :; do
  e=$((SECONDS - start))
  if ! kill -0 "$apid" 2>/dev/null; then
    echo "soak: the agent exited at ${e}s; its last log lines:" >&2
    tail -20 "$tmp/agent.log" >&2
    exit 1
  fi
  if [ "$e" -ge "$next_report" ]; then report "$e"; next_report=$((next_report + report_every)); fi
  [ "$e" -ge "$duration" ] && break
  if [ "$e" -ge "$next_setting" ]; then
    redis-cli -h 127.0.0.1 -p "$redis_port" CONFIG SET maxmemory-samples "$value" >/dev/null 2>&1 || true
    value=$((12 - value))
    next_setting=$((next_setting + setting_every))
  fi
  if [ "$e" -ge "$next_restart" ]; then
    stop_redis
    start_redis
    next_restart=$((next_restart + restart_every))
  fi
  sleep 1
done
echo "soak: done; agent log lines by level:"
grep -oE '\[(DEBUG|INFO|WARN|ERROR|FATAL)\]' "$tmp/agent.log" | sort | uniq -c || true
