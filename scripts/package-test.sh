#!/usr/bin/env bash
# Tests the Debian package on this machine, as root: builds it
# (scripts/package.sh), checks it with lintian, installs it and checks the
# user, the files and their modes and the unit (systemd-analyze verify, and
# an exposure of at most 1.5 from systemd-analyze security), then runs the
# installed agent as systemd would (its user, its directories, its
# environment) against a real redis-server and the project's peers: once
# under strace, to see that every system call it makes is allowed by the
# unit's SystemCallFilter=, once under a seccomp filter built like the
# unit's with the calls that keep it on one CPU refused, to see that it works
# on. Then it configures the agent as an operator would, reinstalls
# (an upgrade), removes and purges the package, checking what each step
# leaves and that purge leaves the machine as it found it. No systemd runs
# here as PID 1: stand-ins record what the maintainer scripts ask of it.
#
#   HM_JOBS  parallel compile jobs (default: all processors)
set -Eeuo pipefail
trap 'echo "package-test: stopped at line $LINENO: $BASH_COMMAND" >&2' ERR
cd "$(dirname "$0")/.."
export LC_ALL=C

if [ "$(id -u)" -ne 0 ]; then
  echo "package-test: skipped: installing the package needs root"
  exit 0
fi

pkg=hm-redis-metrics
user=hm-redis-metrics
conf=/etc/halcyonmesh/hm-redis-metrics.conf
token=/etc/halcyonmesh/hm-redis-metrics.env
unit=/lib/systemd/system/hm-redis-metrics.service
agent=/usr/bin/hm-redis-metrics
shared_dirs=(/etc/halcyonmesh /var/log/halcyonmesh /run/halcyonmesh /run/lock/halcyonmesh)
host_id=42
passes=0
failures=0

fail() {
  echo "package-test: FAIL: $*" >&2
  failures=$((failures + 1))
  return 1
}
ok() {
  echo "package-test: ok: $*"
  passes=$((passes + 1))
}
die() {
  echo "package-test: $*" >&2
  exit 1
}
# check <description> <command...>: one check that may fail without ending the run.
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else fail "$what" || true; fi
}

# The machine must be without the package and the family's directories: the
# test compares what purge leaves with what was there before.
if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
  die "$pkg is installed here; purge it first (dpkg --purge $pkg)"
fi
getent passwd "$user" >/dev/null && die "user $user exists here; remove it first"
for dir in "${shared_dirs[@]}"; do
  [ ! -e "$dir" ] || die "$dir exists here; the test needs a machine without it"
done

scripts/package.sh
version=$(dpkg-parsechangelog -l debian/changelog -S Version)
deb=build/${pkg}_${version}_$(dpkg-architecture -q DEB_HOST_ARCH).deb
obj=build/deb/$pkg/obj-$(dpkg-architecture -q DEB_HOST_GNU_TYPE)

tmp=$(mktemp -d /tmp/hm-package-test.XXXXXX)
chmod 0755 "$tmp"  # the agent's user reaches the peers' sockets in it
pids=()
made_run_systemd=
cleanup() {
  trap - ERR
  local pid child
  for pid in "${pids[@]}"; do
    # The agent under strace too, which does not pass the signal on.
    for child in $(pgrep -P "$pid"); do kill -TERM "$child" 2>/dev/null || true; done
    kill -TERM "$pid" 2>/dev/null || true
  done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  if dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -qv 'not-installed'; then
    dpkg --purge "$pkg" >/dev/null 2>&1 || true
  fi
  rm -rf /var/log/halcyonmesh/hm-other-agent* /run/halcyonmesh/hm-other-agent*
  for dir in "${shared_dirs[@]}"; do rmdir "$dir" 2>/dev/null || true; done
  # A purge that failed to remove the user: it was not here before.
  if getent passwd "$user" >/dev/null; then deluser --quiet --system "$user" >/dev/null 2>&1 || true; fi
  if getent group "$user" >/dev/null; then delgroup --quiet --system "$user" >/dev/null 2>&1 || true; fi
  if [ -n "$made_run_systemd" ]; then rmdir /run/systemd/system /run/systemd 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT

# --- The package itself ------------------------------------------------------

upstream=$(sed -n 's/^set(HM_AGENT_VERSION "\(.*\)")$/\1/p' src/redis/CMakeLists.txt)
check "package version $version is the agent's version $upstream" [ "${version%-*}" = "$upstream" ]

# Warnings that stay, each for its reason; any other warning or error fails.
#   initial-upload-closes-no-bugs: the package is not uploaded to Debian, so
#     its first changelog entry has no bug asking for the package to close.
lintian_allowed=initial-upload-closes-no-bugs
lintian_status=0
lintian --fail-on error,warning --suppress-tags "$lintian_allowed" "$deb" >"$tmp/lintian.out" 2>&1 || lintian_status=$?
sed 's/^/  lintian: /' "$tmp/lintian.out"
check "lintian reports no error and no warning beyond: $lintian_allowed" [ "$lintian_status" -eq 0 ]

depends=$(dpkg-deb -f "$deb" Depends)
shlib_depends() { [[ $depends == *"libc6 (>="* && $depends == *"libcurl4 (>="* && $depends == *libhiredis* && $depends == *adduser* ]]; }
check "dependencies come from the linked libraries ($depends)" shlib_depends
dpkg-deb -e "$deb" "$tmp/control"
check "the configuration is the one conffile" [ "$(cat "$tmp/control/conffiles")" = "$conf" ]

# --- Peers and tools ---------------------------------------------------------

cmake --build "$obj" -j"${HM_JOBS:-$(nproc)}" --target hm-service-standin hm-aggregator-sink >"$tmp/peers-build.log" 2>&1 ||
  { tail -n 30 "$tmp/peers-build.log"; die "building the peers failed"; }
cc -O2 -Wall -Wextra -Werror -o "$tmp/filtered-run" packaging/filtered-run.c

# --- What was there before ---------------------------------------------------

# Names, modes and owners under the places the package, its scripts or its
# agent write, and the account files' contents (their "-" backups aside).
snapshot() {
  {
    find /etc /lib/systemd /usr/lib/systemd /usr/bin /usr/share/man/man8 /usr/share/doc /var/lib/systemd \
      \( -path /etc/passwd- -o -path /etc/group- -o -path /etc/shadow- -o -path /etc/gshadow- \) -prune -o \
      -printf '%p %m %u %g\n' 2>/dev/null
    find /var/log /run /run/lock -maxdepth 1 -name 'halcyonmesh*' -printf '%p\n'
    sha256sum /etc/passwd /etc/group /etc/shadow /etc/gshadow
  } | sort
}
snapshot >"$tmp/before"

# Stand-ins for systemd: what the maintainer scripts ask of the running
# manager is recorded; systemctl's work on the files alone (--root=, as
# deb-systemd-helper enables units) is done by the real one.
mkdir "$tmp/stubs"
real_systemctl=$(command -v systemctl)
cat >"$tmp/stubs/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>$tmp/systemd-calls
case " \$* " in *" --root="*) exec $real_systemctl "\$@" ;; esac
STUB
printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>%s/systemd-calls\n' "$tmp" >"$tmp/stubs/deb-systemd-invoke"
chmod +x "$tmp/stubs/systemctl" "$tmp/stubs/deb-systemd-invoke"
: >"$tmp/systemd-calls"
if [ ! -d /run/systemd/system ]; then
  mkdir -p /run/systemd/system
  made_run_systemd=yes
else
  echo "package-test: systemd runs here: the maintainer scripts' calls to it are not checked"
fi
# dpkg_step <name> <dpkg arguments...>: runs dpkg with the stand-ins first on
# PATH; its output goes to $tmp/<name>.out and the calls to systemd since
# the last step to $tmp/<name>.calls.
dpkg_step() {
  local name=$1
  shift
  : >"$tmp/systemd-calls"
  PATH=$tmp/stubs:$PATH dpkg "$@" >"$tmp/$name.out" 2>&1 || { cat "$tmp/$name.out"; die "dpkg $* failed"; }
  cp "$tmp/systemd-calls" "$tmp/$name.calls"
}
calls_have() { [ -z "$made_run_systemd" ] || grep -qx "$2" "$tmp/$1.calls"; }
calls_lack() { [ -z "$made_run_systemd" ] || ! grep -Eq "$2" "$tmp/$1.calls"; }

# mode_is <path> <mode> <owner> <group>
mode_is() { [ "$(stat -c '%a %U %G' "$1" 2>/dev/null)" = "$2 $3 $4" ]; }

# --- Installation ------------------------------------------------------------

dpkg_step install -i "$deb"
sed 's/^/  dpkg -i: /' "$tmp/install.out"
passwd_entry=$(getent passwd "$user" || true)
IFS=: read -r _ _ uid gid _ home shell <<<"$passwd_entry"
system_user() { [ -n "$passwd_entry" ] && [ "$uid" -lt 1000 ]; }
no_login_no_home() { [ "$shell" = /usr/sbin/nologin ] && [ ! -e "$home" ]; }
example_conf() { mode_is "$conf" 644 root root && cmp -s "$conf" packaging/hm-redis-metrics.conf.example; }
empty_token() { [ -f "$token" ] && [ ! -s "$token" ] && mode_is "$token" 600 "$user" "$user"; }
man_page() { man -w 8 hm-redis-metrics >/dev/null && man 8 hm-redis-metrics 2>/dev/null | grep -q -- '-host-id'; }
not_started() { grep -q 'systemctl start hm-redis-metrics' "$tmp/install.out" && calls_lack install '(start|restart) hm-redis'; }
check "system user $user created ($passwd_entry)" system_user
check "its group of the same name is its primary group" [ "$(getent group "$user" | cut -d: -f3)" = "$gid" ]
check "no login shell, no home" no_login_no_home
check "program 0755 root" mode_is "$agent" 755 root root
check "unit 0644 root" mode_is "$unit" 644 root root
check "configuration directory 0755 root" mode_is /etc/halcyonmesh 755 root root
check "configuration 0644 root, the example's content" example_conf
reads_conf() { env -i "$agent" --help | grep -Eq '^  -host-id +"0"$'; }
check "the agent reads the shipped configuration without an error" reads_conf
check "token file empty, 0600, owned by $user" empty_token
check "man page hm-redis-metrics(8) found, made from the usage output" man_page
check "unit enabled" [ "$(readlink /etc/systemd/system/multi-user.target.wants/hm-redis-metrics.service)" = "$unit" ]
check "not started, and the operator told how to start it" not_started

verify_status=0
systemd-analyze verify "$unit" >"$tmp/verify.out" 2>&1 || verify_status=$?
sed 's/^/  systemd-analyze verify: /' "$tmp/verify.out"
verified() { [ "$verify_status" -eq 0 ] && ! grep -q hm-redis-metrics "$tmp/verify.out"; }
check "systemd-analyze verify passes on the installed unit, silent about it" verified
exposure_line=$(systemd-analyze security --offline=yes "$unit" 2>&1 | tail -n 1)
exposure=$(sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p' <<<"$exposure_line")
echo "  systemd-analyze security: $exposure_line"
check "unit exposure $exposure is at most 1.5" awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }'

# --- The unit's system call filter ------------------------------------------

# expand_filter <name or @group>: the system calls it stands for.
expand_filter() {
  case $1 in
    @*) systemd-analyze syscall-filter --no-pager "$1" | awk 'NR > 1 && $1 !~ /^#/ && NF { print $1 }' |
          while read -r item; do expand_filter "$item"; done ;;
    *) echo "$1" ;;
  esac
}
# The allowed set as systemd builds it: an allow list starts from @default
# and what the first line lists; "~" lines take away, later lines add.
: >"$tmp/allowed"
first=yes
while IFS= read -r line; do
  list=${line#SystemCallFilter=}
  deny=
  if [ "${list#\~}" != "$list" ]; then deny=yes list=${list#\~}; fi
  for item in $list; do expand_filter "$item"; done | sort -u >"$tmp/items"
  if [ -n "$first" ]; then
    [ -z "$deny" ] || die "the unit's SystemCallFilter= is expected to start with an allow list"
    { expand_filter @default; cat "$tmp/items"; } | sort -u >"$tmp/allowed"
    first=
  elif [ -n "$deny" ]; then
    comm -23 "$tmp/allowed" "$tmp/items" >"$tmp/allowed.new" && mv "$tmp/allowed.new" "$tmp/allowed"
  else
    sort -u "$tmp/allowed" "$tmp/items" -o "$tmp/allowed"
  fi
done < <(grep '^SystemCallFilter=' "$unit")
allows() {
  local call
  for call; do grep -qx "$call" "$tmp/allowed" || return 1; done
}
allows_none() { ! grep -Eqx "$1" "$tmp/allowed"; }
check "the unit's filter allows the calls that keep the agent on one CPU" allows sched_setaffinity sched_setscheduler
check "the unit's filter allows the event loop's calls (epoll, eventfd, timerfd)" \
  allows epoll_create1 epoll_ctl epoll_wait epoll_pwait eventfd2 timerfd_create timerfd_settime timerfd_gettime
check "the unit's filter refuses calls that need privileges or change resource use" \
  allows_none 'setuid|mount|setrlimit|setpriority|ptrace|reboot|settimeofday'
check "a refused call fails with EPERM instead of killing the agent" grep -Fxq 'SystemCallErrorNumber=EPERM' "$unit"

# System call numbers of this machine's ABI, for the seccomp filter.
printf '#include <sys/syscall.h>\n' | cc -E -dM - | awk '$1 == "#define" && $2 ~ /^__NR_/ && $3 ~ /^[0-9]+$/ {
  sub(/^__NR_/, "", $2); print $2, $3 }' | sort >"$tmp/numbers"
numbers_of() { join "$tmp/numbers" <(sort "$1") | awk '{ print $2 }'; }
grep -vx -e sched_setaffinity -e sched_setscheduler "$tmp/allowed" >"$tmp/allowed-unpinned"
numbers_of "$tmp/allowed-unpinned" >"$tmp/allowed-unpinned.nr"

# --- The installed agent, run as its unit runs it ----------------------------

run=setup
watched=""  # the agent's process while a run waits for it
# wait_until <what> <command...>: up to a minute; ends the test if it never holds.
wait_until() {
  local what=$1 _
  shift
  for _ in $(seq 600); do
    if "$@"; then return 0; fi
    if [ -n "$watched" ] && ! kill -0 "$watched" 2>/dev/null; then
      fail "$run: the agent ended before $what" || true
      show_run
      exit 1
    fi
    sleep 0.1
  done
  fail "$run: gave up waiting for $what" || true
  show_run
  exit 1
}
show_run() {
  local f
  for f in "$log" "$tmp/$run.stdout" "$tmp/$run.standin" "$tmp/$run.sink"; do
    [ -s "$f" ] && tail -n 25 "$f" | sed "s|^|  $(basename "$f"): |"
  done
  return 0
}
redis_answers() { [ "$(redis-cli -h 127.0.0.1 -p "$1" ping 2>/dev/null)" = PONG ]; }
port_taken() { (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null; }

redis_port=6390
while port_taken "$redis_port"; do redis_port=$((redis_port + 1)); done
mkdir "$tmp/redis"
redis-server --bind 127.0.0.1 --port "$redis_port" --dir "$tmp/redis" --save '' --appendonly no \
  --logfile "$tmp/redis/redis.log" &
pids+=($!)
wait_until "redis-server" redis_answers "$redis_port"

# The operator's settings, and the directories systemd makes for the unit.
sed -i "s/\"host-id\": \"0\"/\"host-id\": \"$host_id\"/" "$conf"
echo "HM_API_TOKEN=package-test-token" >"$token"
install -d -o "$user" -g "$user" -m 0755 /var/log/halcyonmesh /run/halcyonmesh /run/lock/halcyonmesh
unit_env=$(sed -n 's/^Environment=//p' "$unit")
log=/var/log/halcyonmesh/hm-redis-metrics_$host_id.log
mkdir "$tmp/out"
chown "$user:" "$tmp/out"

# log_has <pattern>: the agent's log holds the pattern since this run began.
log_has() { tail -n +"$((lines_before + 1))" "$log" 2>/dev/null | grep -q "$1"; }
policy_of() { awk '{ print $41 }' "/proc/$1/stat"; }
cpus_of() { sed -n 's/^Cpus_allowed_list:[[:space:]]*//p' "/proc/$1/status"; }
inherited_cpus=$(cpus_of $$)
agent_of() {
  # The agent is the command itself or the child of its wrapper (strace).
  if [ "$(readlink "/proc/$1/exe")" = "$agent" ]; then echo "$1"; else pgrep -P "$1"; fi
}
send_samples() {
  python3 -c 'import socket, sys
s = socket.socket(socket.AF_UNIX)
s.connect(sys.argv[1])
s.sendall(open(sys.argv[2], "rb").read())
s.close()' "$1" tests/data/samplestream/typical.gob
}

# run_agent <name> <command prefix...>: runs the installed agent as its user,
# with the unit's environment and token file and the default configuration
# files, against the redis-server and fresh peers, until it has checked in,
# delivered Redis metrics, reported its configuration and the server's
# variables, uploaded a processor profile and the query samples handed to it,
# and given back its idle pages; then stops it with SIGTERM and checks that it
# shut down cleanly. Its
# scheduling policy and CPUs while it ran go to $tmp/<name>.sched.
run_agent() {
  run=$1
  shift
  local peer_pids=() pid agent_pid="" status=0
  (umask 000 && exec stdbuf -oL "$obj/tools/peers/hm-aggregator-sink" --unix "$tmp/$run-aggregator.sock") >"$tmp/$run.sink" 2>&1 &
  peer_pids+=($!)
  stdbuf -oL "$obj/tools/peers/hm-service-standin" --redis "127.0.0.1:$redis_port" --url-file "$tmp/$run-api-url" \
    >"$tmp/$run.standin" 2>&1 &
  peer_pids+=($!)
  pids+=("${peer_pids[@]}")
  wait_until "the aggregator sink" test -S "$tmp/$run-aggregator.sock"
  wait_until "the service stand-in" test -s "$tmp/$run-api-url"
  lines_before=$( (wc -l <"$log") 2>/dev/null || echo 0)
  local sock=/run/halcyonmesh/hm-redis-metrics_$host_id/ipc
  rm -f "$sock"  # the last run's
  # shellcheck disable=SC2046,SC2086  # the unit's and the token file's assignments, one word each
  (cd / && exec setpriv --reuid="$user" --regid="$user" --clear-groups \
    env -i PATH=/usr/bin:/bin $unit_env $(grep -v '^#' "$token") \
    HM_API_URI="$(cat "$tmp/$run-api-url")" HM_AGGR_URI="$tmp/$run-aggregator.sock" HM_PROFILING=cpu/2s HM_LOG_LEVEL=6 \
    "$@" "$agent") >"$tmp/$run.stdout" 2>&1 &
  pid=$!
  pids+=("$pid")
  watched=$pid
  wait_until "the capture agent's socket" test -S "$sock"
  agent_pid=$(agent_of "$pid") || { fail "$run: the agent is not running" || true; show_run; exit 1; }
  pids=("$agent_pid" "${pids[@]}")
  send_samples "$sock" || fail "$run: sending query samples to the agent" || true
  wait_until "a check-in" grep -q "check-in    hm-redis-metrics on host $host_id" "$tmp/$run.standin"
  wait_until "Redis metrics" grep -q "host $host_id .* redis\.status\." "$tmp/$run.sink"
  wait_until "the configuration report" grep -q "config      hm-redis-metrics on host $host_id: report" "$tmp/$run.standin"
  wait_until "the server's variables" grep -q "variables   host $host_id:" "$tmp/$run.standin"
  wait_until "a processor profile" grep -q "profile     hm-redis-metrics on host $host_id: cpu" "$tmp/$run.standin"
  wait_until "query samples" grep -q "samples     [1-9]" "$tmp/$run.standin"
  wait_until "the release of idle pages (10 s after start-up)" log_has 'released [0-9]* kB of idle pages'
  echo "$(policy_of "$agent_pid") $(cpus_of "$agent_pid")" >"$tmp/$run.sched"
  watched=""
  kill -TERM "$agent_pid"
  wait "$pid" || status=$?
  kill -TERM "${peer_pids[@]}" 2>/dev/null || true
  wait "${peer_pids[@]}" 2>/dev/null || true
  tail -n +"$((lines_before + 1))" "$log" >"$tmp/$run.log"
  if [ "$status" -eq 0 ] && grep -q 'exiting on terminated \[event:sent\] \[extra:clean\]' "$tmp/$run.log"; then
    ok "$run: the agent did its work and exited 0 after a clean shutdown"
  else
    fail "$run: the agent exited with $status, without a clean shutdown" || true
    show_run
  fi
}

# Under strace: every call it makes is one the unit allows.
run_agent traced strace -f -c -o "$tmp/out/strace.txt"
awk '$1 ~ /^[0-9.]+$/ && $NF ~ /^[a-z0-9_]+$/ && $NF != "total" { print $NF }' "$tmp/out/strace.txt" | sort -u >"$tmp/used"
comm -23 "$tmp/used" "$tmp/allowed" >"$tmp/not-allowed"
echo "  system calls made: $(wc -l <"$tmp/used"); allowed by the unit: $(wc -l <"$tmp/allowed")"
sed 's/^/  made but not allowed: /' "$tmp/not-allowed"
check "every system call the agent made is allowed by the unit's filter" [ ! -s "$tmp/not-allowed" ]
check "the traced run made the calls that keep it on one CPU" grep -qx sched_setaffinity "$tmp/used"
read -r policy cpus <"$tmp/traced.sched"
pinned() { [ "$policy" = 3 ] && [[ $cpus =~ ^[0-9]+$ ]]; }
check "with them allowed it ran on one CPU ($cpus) under batch scheduling (policy $policy)" pinned

# Under a filter like the unit's with those calls refused: it works on, and
# keeps the policy and CPUs it started with.
run_agent refused "$tmp/filtered-run" "$tmp/allowed-unpinned.nr"
read -r policy cpus <"$tmp/refused.sched"
unpinned() { [ "$policy" = 0 ] && [ "$cpus" = "$inherited_cpus" ]; }
check "with them refused it ran on the CPUs it was given ($cpus), policy $policy" unpinned

# --- Upgrade, removal, purge -------------------------------------------------

# Other agents of the family share the log and run directories; this one's
# own files there besides its log.
echo '{}' >/var/log/halcyonmesh/hm-other-agent-0123.fault
echo other >/var/log/halcyonmesh/hm-other-agent_7.log
mkdir /run/halcyonmesh/hm-other-agent_7
touch /var/log/halcyonmesh/hm-redis-metrics-4567.fault "$log.20260101.0000"

dpkg_step upgrade -i "$deb"
kept_settings() {
  grep -q "\"host-id\": \"$host_id\"" "$conf" && [ "$(cat "$token")" = HM_API_TOKEN=package-test-token ] &&
    mode_is "$token" 600 "$user" "$user"
}
restarted() {
  sed 's/^/  asked of systemd: /' "$tmp/upgrade.calls"
  calls_have upgrade 'deb-systemd-invoke try-restart hm-redis-metrics.service' &&
    calls_have upgrade 'deb-systemd-invoke start hm-redis-metrics.service' && ! grep -q 'not started' "$tmp/upgrade.out"
}
check "upgrade keeps one user" [ "$(getent passwd | grep -c "^$user:")" = 1 ]
check "upgrade keeps the operator's configuration and token" kept_settings
check "upgrade restarts the agent if it runs, and starts it since host-id is set" restarted

dpkg_step remove -r "$pkg"
removed() { [ ! -e "$agent" ] && [ ! -e "$unit" ] && [ ! -e /usr/share/man/man8/hm-redis-metrics.8.gz ]; }
kept_by_remove() { [ -s "$conf" ] && [ -s "$token" ] && getent passwd "$user" >/dev/null; }
check "removal stops the agent" calls_have remove 'deb-systemd-invoke stop hm-redis-metrics.service'
check "removal takes the program, the unit and the man page" removed
check "removal keeps the configuration, the token and the user" kept_by_remove
check "removal leaves the package's configuration files" \
  [ "$(dpkg-query -W -f='${Status}' "$pkg")" = "deinstall ok config-files" ]

dpkg_step purge --purge "$pkg"
purged() { [ ! -e "$conf" ] && [ ! -e "$token" ] && ! getent passwd "$user" >/dev/null && ! getent group "$user" >/dev/null; }
agent_files_gone() {
  local left
  left=$(compgen -G '/var/log/halcyonmesh/hm-redis-metrics*' || compgen -G '/run/halcyonmesh/hm-redis-metrics*' || true)
  [ -z "$left" ] && [ ! -e /run/lock/halcyonmesh ]
}
others_kept() {
  [ -s /var/log/halcyonmesh/hm-other-agent-0123.fault ] && [ -s /var/log/halcyonmesh/hm-other-agent_7.log ] &&
    [ -d /run/halcyonmesh/hm-other-agent_7 ]
}
check "purge takes the configuration, the token, the user and the group" purged
check "purge takes the agent's logs, fault files, lock and socket" agent_files_gone
check "purge keeps other agents' files and the directories that hold them" others_kept
rm -rf /var/log/halcyonmesh/hm-other-agent* /run/halcyonmesh/hm-other-agent_7
rmdir /var/log/halcyonmesh /run/halcyonmesh
snapshot >"$tmp/after"
check "purge leaves nothing else behind" diff "$tmp/before" "$tmp/after"

echo "package: $passes passed, $failures failed"
if [ "$failures" -gt 0 ]; then exit 1; fi
