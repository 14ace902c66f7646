#!/bin/sh
# Checks the systemd unit with systemd's own analyzer: a copy whose ExecStart
# names the built program (the installed one may not exist yet) must verify
# without an error or a warning about the unit, and its exposure must stay
# at most 1.5 (scripts/package-test.sh checks the installed unit the same way).
#   verify-unit.sh <systemd-analyze> <unit file> <program>
set -eu
analyze=$1 unit=$2 program=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
name=$(basename "$unit")
sed "s|^ExecStart=.*|ExecStart=$program|" "$unit" > "$dir/$name"
if ! "$analyze" --version >/dev/null 2>&1; then
  echo "systemd-analyze does not run here: skipped"
  exit 77
fi
status=0
"$analyze" verify --man=no "$dir/$name" > "$dir/out" 2>&1 || status=$?
cat "$dir/out"
if [ "$status" -ne 0 ]; then
  echo "FAIL: systemd-analyze verify exited with $status"
  exit 1
fi
if grep -F "$name" "$dir/out" >/dev/null; then
  echo "FAIL: systemd-analyze verify reported the unit"
  exit 1
fi
line=$("$analyze" security --offline=yes "$dir/$name" 2>&1 | tail -n 1)
exposure=$(echo "$line" | sed -n 's/.*: \([0-9][0-9.]*\) .*/\1/p')
echo "$line"
if ! awk -v e="$exposure" 'BEGIN { exit !(e != "" && e <= 1.5) }'; then
  echo "FAIL: exposure ${exposure:-unknown} is above 1.5"
  exit 1
fi
echo "OK: $name verifies, exposure $exposure"
