#!/usr/bin/env bash
# Runs the agent's main job on this machine: sets up and builds (release),
# uses the redis-server on 127.0.0.1:6379 or starts a private one, starts the
# project's local peers (a service stand-in and an aggregator sink, which
# print what they receive) and runs the agent against them in the
# foreground. Ctrl-C stops the agent, the peers and the private Redis, and
# removes the temporary directory.
#
#   HM_BUILD_DIR   build folder (default: build)
#   HM_DEMO_HOST_ID  host ID the agent reports under (default: 1)
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir=${HM_BUILD_DIR:-build}
host_id=${HM_DEMO_HOST_ID:-1}

HM_BUILD_DIR=$build_dir HM_BUILD_TYPE=RelWithDebInfo HM_SANITIZE= HM_TARGET=hm-redis-metrics scripts/setup.sh
cmake --build "$build_dir" -j"$(nproc)" --target hm-service-standin hm-aggregator-sink >/dev/null

agent=$build_dir/hm-redis-metrics
standin=$build_dir/tools/peers/hm-service-standin
sink=$build_dir/tools/peers/hm-aggregator-sink

tmp=$(mktemp -d /tmp/hm-demo.XXXXXX)  # mode 0700: the sockets and logs stay private
pids=()

cleanup() {
  trap - EXIT INT TERM
  local pid
  for pid in "${pids[@]}"; do
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do
    wait "$pid" 2>/dev/null || true
  done
  rm -rf "$tmp"
  echo "demo: stopped"
}
trap cleanup EXIT
# The agent, in the foreground, gets Ctrl-C itself; the script goes on to
# the cleanup once it has exited.
trap ':' INT
trap 'exit 143' TERM

# Waits up to 10 s for a command to succeed.
wait_until() {
  local i
  for i in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "demo: gave up waiting for: $*" >&2
  return 1
}
redis_answers() { [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = PONG ]; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

redis_port=6379
if redis_answers "$redis_port"; then
  echo "demo: using the redis-server on 127.0.0.1:$redis_port"
else
  while port_taken "$redis_port"; do redis_port=$((redis_port + 1)); done
  mkdir "$tmp/redis"
  redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$tmp/redis" --save '' --appendonly no \
    --logfile "$tmp/redis/redis.log" &
  pids+=($!)
  wait_until redis_answers "$redis_port"
  echo "demo: started a private redis-server on 127.0.0.1:$redis_port"
fi

"$sink" --unix "$tmp/aggregator.sock" &
pids+=($!)
"$standin" --redis "127.0.0.1:$redis_port" --url-file "$tmp/api-url" &
pids+=($!)
wait_until test -S "$tmp/aggregator.sock"
wait_until test -s "$tmp/api-url"
api_uri=$(cat "$tmp/api-url")

mkdir -m 0700 "$tmp/log" "$tmp/lock" "$tmp/run"
echo "demo: running the agent; Ctrl-C stops everything"
status=0
# The token travels in the environment, not on the command line; no
# configuration file of this machine is read.
HM_API_TOKEN=demo-token HM_CONFIG_FILE= "$agent" \
  --host-id "$host_id" \
  --api-uri "$api_uri" \
  --aggr-uri "$tmp/aggregator.sock" \
  --log-type stderr \
  --log-dir "$tmp/log" \
  --lock-dir "$tmp/lock" \
  --run-dir "$tmp/run" || status=$?
echo "demo: the agent exited with code $status"
exit "$status"
