#!/usr/bin/env bash
# Footprint of the agent beside the tools operators run instead, side by side
# in one run against one local redis-server:
#
#   agent     hm-redis-metrics at its default one-second period, talking to the
#             project's local peers (service stand-in, aggregator sink)
#   floor     floor_monitor (bench/), a reference: one thread, pinned and
#             scheduled as the agent's tasks are, that on every whole second
#             sends the agent's Redis commands on two connections, reads the
#             replies only as far as to know they are complete, and writes one
#             ready-made frame of the agent's size to its own aggregator sink.
#             No value parsed, no metric built: the least any monitor pays to
#             deliver what the agent delivers each second. On a small VM
#             waking an idle vCPU and loopback TCP cost more than the code, so
#             "agent / floor" tells the agent's own share from the platform's.
#   exporter  prometheus-redis-exporter, its /metrics scraped once per second
#   collectd  collectd with its redis plugin at Interval 1 (values sent with
#             the network plugin to a local UDP sink)
#
# The exporter and collectd are measured when installed (Debian:
# apt-get install -y prometheus-redis-exporter collectd-core; stop their
# system services so only this script's instances run). Nothing here needs
# root.
#
# Phases, all monitors started once and measured over the same windows:
#   idle   no other client
#   load   a steady load from redis-benchmark (a burst every second)
#   solo   each monitor alone against its own redis-server, to count the
#          Redis commands it issues (INFO commandstats cannot tell clients
#          apart, and MONITOR hides CONFIG)
#
# Per monitor and phase:
#   CPU ms/min  on-CPU time from /proc/<pid>/task/*/schedstat (nanoseconds,
#               unlike utime+stime's 10 ms ticks), threads that end during the
#               window counted up to their last sample
#   PSS steady  median Pss from /proc/<pid>/smaps_rollup: resident pages with
#               each shared page divided among the processes mapping it, so
#               libraries Redis maps too (libc, libcrypto) count only in part
#   RSS steady  median VmRSS over the window (anon: its RssAnon part, what
#               shared library pages do not count in); peak: VmHWM at its end
#   threads     at the end of the window
#   wakes/s     voluntary context switches summed over /proc/<pid>/task/*/status
#   cmds/s      Redis commands per second (solo phase)
# then the agent's ratios to the floor and to each peer and, for the agent,
# a per-thread table of the idle phase (thread names are set), which shows
# where its wake-ups go, and a per-mapping table of its resident memory at
# the end of that phase.
#
# Environment:
#   FOOTPRINT_WINDOW   seconds measured per phase (default 120; at least 120
#                      for figures worth reporting, less for trial runs)
#   FOOTPRINT_WARMUP   seconds between starting the monitors and measuring
#                      (135). The agent's first minute is start-up work that
#                      steady state never repeats (the configuration fetch
#                      and report, the variables upload and feature
#                      publication), and about 70 s after start it gives back
#                      the pages only start-up touched. The next minute's
#                      once-a-minute work (the check-in: HTTP, gzip, name
#                      lookup) then brings back the pages it needs; a window
#                      that began before that would show a resident size
#                      the agent does not keep.
#   FOOTPRINT_SOLO     seconds of the solo phase (30)
#   FOOTPRINT_LOAD     requests per second of the load, roughly (4000)
#   FOOTPRINT_ONLY     space-separated subset of "agent floor exporter
#                      collectd"
#   HM_AGENT           agent binary (default: build/rel, then build/; its
#                      peers hm-service-standin and hm-aggregator-sink are
#                      taken from there, as is bench/floor_monitor)
#   HM_AGENT_ARGS      extra arguments for the agent
#   FOOTPRINT_KEEP=1   keep the temporary directory (logs) after the run
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
WINDOW=${FOOTPRINT_WINDOW:-120}
WARMUP=${FOOTPRINT_WARMUP:-135}
SOLO=${FOOTPRINT_SOLO:-30}
LOAD=${FOOTPRINT_LOAD:-4000}
ONLY=${FOOTPRINT_ONLY:-agent floor exporter collectd}

die() { echo "footprint: $*" >&2; exit 1; }
note() { echo "footprint: $*" >&2; }

command -v redis-server >/dev/null || die "redis-server is not installed (scripts/setup.sh)"
command -v redis-cli >/dev/null || die "redis-cli is not installed (scripts/setup.sh)"
command -v redis-benchmark >/dev/null || die "redis-benchmark is not installed (scripts/setup.sh)"
((WINDOW >= 120)) || note "window of ${WINDOW}s is below two minutes: a trial run, not a measurement"

tmp=$(mktemp -d "${TMPDIR:-/tmp}/footprint.XXXXXX")
chmod 700 "$tmp"
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  if [[ ${FOOTPRINT_KEEP:-0} == 1 ]]; then note "kept $tmp"; else rm -rf "$tmp"; fi
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# --- ports and small helpers -------------------------------------------------

declare -A taken_ports
free_port() {  # prints a loopback port that neither TCP nor UDP uses
  local p
  while :; do
    p=$((20000 + RANDOM % 40000))
    [[ -z ${taken_ports[$p]:-} ]] || continue
    [[ -z $(ss -Htuan "( sport = :$p )" 2>/dev/null) ]] || continue
    taken_ports[$p]=1
    echo "$p"
    return
  done
}

wait_for() {  # wait_for <what> <command...>: up to 30 s
  local what=$1 i
  shift
  for ((i = 0; i < 300; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  die "$what did not come up (logs in $tmp; FOOTPRINT_KEEP=1 keeps them)"
}

start_redis() {  # start_redis <name> <port>: a private, throw-away server
  local dir=$tmp/redis-$1
  mkdir -p "$dir"
  redis-server --bind 127.0.0.1 --port "$2" --dir "$dir" --save '' --appendonly no \
    --daemonize no --logfile "$dir/redis.log" &
  pids+=($!)
  wait_for "redis-server $1" redis-cli -p "$2" ping
}

info_field() {  # info_field <port> <field>
  redis-cli -p "$1" info stats | tr -d '\r' | sed -n "s/^$2://p"
}

# A UDP sink for collectd's network plugin; its cost is not measured.
cat >"$tmp/udp_sink.py" <<'EOF'
import socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", int(sys.argv[1])))
while True:
    s.recv(65536)
EOF
udp_sink() {  # udp_sink <port>
  python3 "$tmp/udp_sink.py" "$1" &
  pids+=($!)
}

# --- the monitors ---------------------------------------------------------------

declare -A mon_pid  # "<instance>" -> pid; instance = <monitor>[.solo]

built() {  # built <path under the build dir>: from build/rel, else build/
  local d
  for d in "$here/build/rel" "$here/build"; do
    [[ -x $d/$1 ]] && { echo "$d/$1"; return; }
  done
  return 1
}

# The agent with its own local peers: a service stand-in that hands it the
# credentials of its redis-server, and an aggregator sink on a unix socket.
start_agent() {  # start_agent <instance> <redis port>
  local bin standin sink dir=$tmp/$1
  if [[ -n ${HM_AGENT:-} ]]; then bin=$HM_AGENT; else bin=$(built hm-redis-metrics) || bin=""; fi
  standin=$(built tools/peers/hm-service-standin) || standin=""
  sink=$(built tools/peers/hm-aggregator-sink) || sink=""
  if [[ -z $bin || -z $standin || -z $sink ]]; then
    note "agent skipped: build it and its peers first (cmake --build build/rel" \
      "--target hm-redis-metrics hm-service-standin hm-aggregator-sink)"
    return 1
  fi
  mkdir -m 0700 "$dir" "$dir/log" "$dir/lock" "$dir/run"
  "$sink" --unix "$dir/aggregator.sock" >"$dir/aggregator.log" 2>&1 &
  pids+=($!)
  "$standin" --redis "127.0.0.1:$2" --url-file "$dir/api-url" >"$dir/service.log" 2>&1 &
  pids+=($!)
  wait_for "the aggregator sink" test -S "$dir/aggregator.sock"
  wait_for "the service stand-in" test -s "$dir/api-url"
  agent_hosts=$((agent_hosts + 1))
  # shellcheck disable=SC2086  # HM_AGENT_ARGS is a list of words
  HM_API_TOKEN=footprint "$bin" --host-id "$agent_hosts" --api-uri "$(<"$dir/api-url")" \
    --aggr-uri "$dir/aggregator.sock" --log-type stderr --log-dir "$dir/log" \
    --lock-dir "$dir/lock" --run-dir "$dir/run" ${HM_AGENT_ARGS:-} >"$dir/agent.log" 2>&1 &
  mon_pid[$1]=$!
  pids+=($!)
}
agent_hosts=0

# The reference monitor, with an aggregator sink of its own.
start_floor() {  # start_floor <instance> <redis port>
  local bin sink dir=$tmp/$1
  bin=$(built bench/floor_monitor) || bin=""
  sink=$(built tools/peers/hm-aggregator-sink) || sink=""
  if [[ -z $bin || -z $sink ]]; then
    note "floor skipped: build it first (cmake --build build/rel --target floor_monitor hm-aggregator-sink)"
    return 1
  fi
  mkdir -m 0700 "$dir"
  "$sink" --unix "$dir/aggregator.sock" >"$dir/aggregator.log" 2>&1 &
  pids+=($!)
  wait_for "the aggregator sink" test -S "$dir/aggregator.sock"
  "$bin" --redis "127.0.0.1:$2" --aggr-unix "$dir/aggregator.sock" >"$dir/floor.log" 2>&1 &
  mon_pid[$1]=$!
  pids+=($!)
}

start_exporter() {  # start_exporter <instance> <redis port>
  command -v prometheus-redis-exporter >/dev/null ||
    { note "prometheus-redis-exporter is not installed: skipped"; return 1; }
  local port
  port=$(free_port)
  prometheus-redis-exporter -redis.addr "redis://127.0.0.1:$2" \
    -web.listen-address "127.0.0.1:$port" >"$tmp/$1.log" 2>&1 &
  mon_pid[$1]=$!
  pids+=($!)
  wait_for "the exporter" curl -s -o /dev/null "http://127.0.0.1:$port/metrics"
  # The scraper a Prometheus server would be, at the same one-second
  # resolution; its own cost is not the exporter's.
  (while :; do curl -s -o /dev/null "http://127.0.0.1:$port/metrics" || true; sleep 1; done) &
  pids+=($!)
}

start_collectd() {  # start_collectd <instance> <redis port>
  local bin=""
  bin=$(command -v collectd || true)
  [[ -n $bin ]] || [[ ! -x /usr/sbin/collectd ]] || bin=/usr/sbin/collectd
  [[ -n $bin && -e /usr/lib/collectd/redis.so ]] ||
    { note "collectd with its redis plugin is not installed: skipped"; return 1; }
  local dir=$tmp/$1 sink
  sink=$(free_port)
  udp_sink "$sink"
  mkdir -p "$dir"
  cat >"$dir/collectd.conf" <<EOF
Hostname "footprint"
FQDNLookup false
BaseDir "$dir"
PIDFile "$dir/collectd.pid"
PluginDir "/usr/lib/collectd"
TypesDB "/usr/share/collectd/types.db"
Interval 1
LoadPlugin logfile
<Plugin logfile>
  LogLevel warning
  File "$dir/collectd.log"
</Plugin>
LoadPlugin redis
<Plugin redis>
  <Node "footprint">
    Host "127.0.0.1"
    Port "$2"
    Timeout 2000
  </Node>
</Plugin>
LoadPlugin network
<Plugin network>
  Server "127.0.0.1" "$sink"
</Plugin>
EOF
  "$bin" -f -C "$dir/collectd.conf" >"$dir/stdout.log" 2>&1 &
  mon_pid[$1]=$!
  pids+=($!)
}

# --- sampling -------------------------------------------------------------------
# Per thread (key "<instance>:<tid>") the last value seen, so a thread that
# ends during a window still counts with what it had used by its last sample.

declare -A cpu_ns vcsw tname base_cpu base_vcsw
declare -A rss_samples anon_samples pss_samples hwm nthreads

snap() {  # snap <instance>
  local inst=$1 pid=${mon_pid[$1]} t tid a k v n=0 rss="" anon=""
  [[ -d /proc/$pid/task ]] || return 0
  for t in /proc/"$pid"/task/*; do
    tid=${t##*/}
    { read -r a _ <"$t/schedstat"; } 2>/dev/null || continue
    cpu_ns[$inst:$tid]=$a
    while read -r k v; do
      case $k in
        Name:) tname[$inst:$tid]=$v ;;
        voluntary_ctxt_switches:) vcsw[$inst:$tid]=$v ;;
      esac
    done 2>/dev/null <"$t/status" || true
    n=$((n + 1))
  done
  while read -r k v _; do
    case $k in
      VmRSS:) rss=$v ;;
      RssAnon:) anon=$v ;;
      VmHWM:) hwm[$inst]=$v ;;
    esac
  done 2>/dev/null <"/proc/$pid/status" || true
  nthreads[$inst]=$n
  [[ -z $rss ]] || rss_samples[$inst]+=" $rss"
  while read -r k v _; do
    [[ $k == Pss: ]] && pss_samples[$inst]+=" $v"
  done 2>/dev/null <"/proc/$pid/smaps_rollup" || true
  [[ -z $anon ]] || anon_samples[$inst]+=" $anon"
}

mark() {  # mark <instance>: start of a window
  local k
  snap "$1"
  for k in "${!cpu_ns[@]}"; do
    [[ $k == "$1":* ]] || continue
    base_cpu[$k]=${cpu_ns[$k]}
    base_vcsw[$k]=${vcsw[$k]:-0}
  done
  rss_samples[$1]=""
  anon_samples[$1]=""
  pss_samples[$1]=""
}

# totals <instance>: "cpu_ns vcsw" used since mark
totals() {
  local k c=0 w=0
  for k in "${!cpu_ns[@]}"; do
    [[ $k == "$1":* ]] || continue
    c=$((c + cpu_ns[$k] - ${base_cpu[$k]:-0}))
    w=$((w + ${vcsw[$k]:-0} - ${base_vcsw[$k]:-0}))
  done
  echo "$c $w"
}

median() { tr ' ' '\n' | sed '/^$/d' | sort -n | awk '{a[NR]=$1} END {print (NR ? a[int((NR+1)/2)] : 0)}'; }

# measure <seconds> <instances...>: samples every second for the window.
declare -A res_cpu res_wakes res_rss res_anon res_pss res_hwm res_thr
elapsed=0  # seconds the last window really lasted
measure() {
  local secs=$1 i s start end
  shift
  for i in "$@"; do mark "$i"; done
  start=$EPOCHREALTIME
  for ((s = 0; s < secs; s++)); do
    sleep 1
    for i in "$@"; do snap "$i"; done
  done
  end=$EPOCHREALTIME
  local c w
  elapsed=$(awk -v a="$start" -v b="$end" 'BEGIN {print b - a}')
  for i in "$@"; do
    if [[ ! -d /proc/${mon_pid[$i]} ]]; then
      note "$i ended during the window (see $tmp)"
      continue
    fi
    read -r c w < <(totals "$i")
    res_cpu[$i]=$(awk -v c="$c" -v t="$elapsed" 'BEGIN {printf "%.1f", c / 1e6 * 60 / t}')
    res_wakes[$i]=$(awk -v w="$w" -v t="$elapsed" 'BEGIN {printf "%.1f", w / t}')
    res_rss[$i]=$(awk -v k="$(median <<<"${rss_samples[$i]}")" 'BEGIN {printf "%.1f", k / 1024}')
    res_anon[$i]=$(awk -v k="$(median <<<"${anon_samples[$i]}")" 'BEGIN {printf "%.1f", k / 1024}')
    res_pss[$i]=$(awk -v k="$(median <<<"${pss_samples[$i]}")" 'BEGIN {printf "%.1f", k / 1024}')
    res_hwm[$i]=$(awk -v k="${hwm[$i]:-0}" 'BEGIN {printf "%.1f", k / 1024}')
    res_thr[$i]=${nthreads[$i]}
  done
}

# Per-thread table of one instance over the last window.
thread_table() {  # thread_table <instance> <seconds>
  local k
  printf '\n%s, per thread (idle window):\n' "$1"
  printf '  %-16s %8s %12s %8s\n' thread tid "cpu ms/min" "wakes/s"
  for k in "${!cpu_ns[@]}"; do
    [[ $k == "$1":* ]] || continue
    awk -v n="${tname[$k]:-?}" -v tid="${k#*:}" -v c="$((cpu_ns[$k] - ${base_cpu[$k]:-0}))" \
      -v w="$((${vcsw[$k]:-0} - ${base_vcsw[$k]:-0}))" -v t="$2" \
      'BEGIN {printf "  %-16s %8s %12.1f %8.2f\n", n, tid, c / 1e6 * 60 / t, w / t}'
  done | sort -k3 -n -r
}

# Resident memory of one instance per mapped file ([anon] for anonymous
# memory, thread stacks included), largest first.
mapping_table() {  # mapping_table <instance>
  printf '\n%s, resident memory per mapping (end of the idle window):\n' "$1"
  printf '  %8s %8s %8s  %s\n' "rss kB" "pss kB" "anon kB" mapping
  awk '
    /^[0-9a-f]+-[0-9a-f]+ / { p = $6; for (i = 7; i <= NF; i++) p = p " " $i
                              if (p == "") p = "[anon]"; sub(/.*\//, "", p); next }
    /^Rss:/ { rss[p] += $2 } /^Pss:/ { pss[p] += $2 } /^Anonymous:/ { an[p] += $2 }
    END { for (p in rss) if (rss[p] > 0) printf "  %8d %8d %8d  %s\n", rss[p], pss[p], an[p], p }
  ' "/proc/${mon_pid[$1]}/smaps" 2>/dev/null | sort -k1 -n -r | head -20
}

# --- the run --------------------------------------------------------------------

port=$(free_port)
start_redis shared "$port"
# Some keys, so that INFO's keyspace section and the load have something to show.
redis-benchmark -p "$port" -q -n 20000 -r 10000 -t set >/dev/null

monitors=()
for m in $ONLY; do
  case $m in
    agent | floor | exporter | collectd) if "start_$m" "$m" "$port"; then monitors+=("$m"); fi ;;
    *) die "unknown monitor $m (FOOTPRINT_ONLY: agent floor exporter collectd)" ;;
  esac
done
((${#monitors[@]})) || die "nothing to measure"
note "monitors: ${monitors[*]}; warm-up ${WARMUP}s, then idle ${WINDOW}s, load ${WINDOW}s, solo ${SOLO}s"
sleep "$WARMUP"
for m in "${monitors[@]}"; do
  [[ -d /proc/${mon_pid[$m]} ]] || die "$m ended during start-up (FOOTPRINT_KEEP=1 keeps its logs in $tmp)"
done

declare -A idle_cpu idle_wakes idle_rss idle_anon idle_pss idle_hwm idle_thr
cmds0=$(info_field "$port" total_commands_processed)
measure "$WINDOW" "${monitors[@]}"
cmds1=$(info_field "$port" total_commands_processed)
idle_total=$(awk -v a="$cmds0" -v b="$cmds1" -v t="$elapsed" 'BEGIN {printf "%.1f", (b - a - 1) / t}')
for m in "${monitors[@]}"; do
  idle_cpu[$m]=${res_cpu[$m]:-} idle_wakes[$m]=${res_wakes[$m]:-} idle_rss[$m]=${res_rss[$m]:-}
  idle_anon[$m]=${res_anon[$m]:-} idle_pss[$m]=${res_pss[$m]:-}
  idle_hwm[$m]=${res_hwm[$m]:-} idle_thr[$m]=${res_thr[$m]:-}
done
agent_threads="" agent_maps=""
if [[ " ${monitors[*]} " == *" agent "* ]]; then
  agent_threads=$(thread_table agent "$elapsed")
  agent_maps=$(mapping_table agent)
fi

# Steady load: a burst of redis-benchmark every second, two clients.
per_burst=$((LOAD / 2))
(while :; do
  redis-benchmark -p "$port" -q -c 2 -n "$per_burst" -r 10000 -t set,get >/dev/null 2>&1 || true
  sleep 1
done) &
load_pid=$!
pids+=("$load_pid")
sleep 3
cmds0=$(info_field "$port" total_commands_processed)
measure "$WINDOW" "${monitors[@]}"
cmds1=$(info_field "$port" total_commands_processed)
kill "$load_pid" 2>/dev/null || true
load_total=$(awk -v a="$cmds0" -v b="$cmds1" -v t="$elapsed" 'BEGIN {printf "%.0f", (b - a) / t}')

# Solo: a second instance of each monitor against its own redis-server.
declare -A solo_port res_cmds
solos=()
for m in "${monitors[@]}"; do
  solo_port[$m]=$(free_port)
  start_redis "$m" "${solo_port[$m]}"
  if "start_$m" "$m.solo" "${solo_port[$m]}"; then solos+=("$m"); fi
done
sleep "$WARMUP"
declare -A c0
for m in "${solos[@]}"; do c0[$m]=$(info_field "${solo_port[$m]}" total_commands_processed); done
sleep "$SOLO"
for m in "${solos[@]}"; do
  # The first INFO above counts in the second reading.
  res_cmds[$m]=$(awk -v a="${c0[$m]}" -v b="$(info_field "${solo_port[$m]}" total_commands_processed)" \
    -v t="$SOLO" 'BEGIN {printf "%.1f", (b - a - 1) / t}')
done

# --- report ---------------------------------------------------------------------

echo
echo "footprint on $(hostname), $(nproc) CPUs, $(date -u '+%Y-%m-%d %H:%M UTC'); windows of ${WINDOW}s"
row='%-9s %-5s %11s %8s %8s %8s %8s %8s %8s %8s\n'
# shellcheck disable=SC2059  # the row format is ours
printf "$row" monitor load "cpu ms/min" "rss MB" "anon MB" "pss MB" "peak MB" threads "wakes/s" "cmds/s"
for m in "${monitors[@]}"; do
  # shellcheck disable=SC2059
  printf "$row" "$m" idle "${idle_cpu[$m]:--}" "${idle_rss[$m]:--}" "${idle_anon[$m]:--}" "${idle_pss[$m]:--}" \
    "${idle_hwm[$m]:--}" "${idle_thr[$m]:--}" "${idle_wakes[$m]:--}" "${res_cmds[$m]:--}"
  # shellcheck disable=SC2059
  printf "$row" "" load "${res_cpu[$m]:--}" "${res_rss[$m]:--}" "${res_anon[$m]:--}" "${res_pss[$m]:--}" \
    "${res_hwm[$m]:--}" "${res_thr[$m]:--}" "${res_wakes[$m]:--}" ""
done
echo "redis commands/s on the shared server: idle $idle_total (all monitors), load $load_total"

if [[ -n ${idle_cpu[agent]:-} ]]; then
  ratio() { awk -v a="$1" -v b="$2" 'BEGIN {if (b > 0 && a != "") printf "%.2f", a / b; else printf "-"}'; }
  for m in floor exporter collectd; do
    [[ -n ${idle_cpu[$m]:-} ]] || continue
    printf 'agent / %-9s cpu idle %s load %s, rss %s, pss %s, peak %s, wakes %s, cmds %s\n' "$m" \
      "$(ratio "${idle_cpu[agent]}" "${idle_cpu[$m]}")" "$(ratio "${res_cpu[agent]:-}" "${res_cpu[$m]:-}")" \
      "$(ratio "${idle_rss[agent]}" "${idle_rss[$m]}")" "$(ratio "${idle_pss[agent]}" "${idle_pss[$m]}")" "$(ratio "${idle_hwm[agent]}" "${idle_hwm[$m]}")" \
      "$(ratio "${idle_wakes[agent]}" "${idle_wakes[$m]}")" "$(ratio "${res_cmds[agent]:-}" "${res_cmds[$m]:-}")"
  done
  echo "agent targets: cpu <= 30 ms/min, rss <= 6 MB steady"
fi
[[ -z $agent_threads ]] || echo "$agent_threads"
[[ -z $agent_maps ]] || echo "$agent_maps"
