#!/usr/bin/env bash
# Checks the include layering of src/: an area includes only the areas below
# it, a room of src/agent only the rooms below it, and only src/redis sees the
# Redis client. Prints every include that breaks the order; fails if any.
set -euo pipefail
cd "$(dirname "$0")/../src"

# Lower rank = lower floor. Rooms of one floor do not include each other.
rank() {
  case "$1" in
    base) echo 0 ;; core | log) echo 1 ;; net) echo 2 ;; config | api) echo 3 ;;
    agent/runtime) echo 5 ;; agent/health) echo 6 ;;
    agent/report | agent/faults | agent/samples | agent/bootstrap) echo 7 ;;
    agent/startup) echo 8 ;; aggregator) echo 9 ;;
    redis/client) echo 3 ;; redis) echo 10 ;;
    *) echo "unknown area $1" >&2; exit 2 ;;
  esac
}
area_of() {  # agent/health/checkin.h -> agent/health; redis/client/conn.h -> redis/client; net/url.h -> net
  case "$1" in
    agent/* | redis/client/* | config/aws/*) local a=${1%/*}; [[ $a == config/aws ]] && a=config; echo "$a" ;;
    *) echo "${1%%/*}" ;;
  esac
}

bad=0
while IFS= read -r file; do
  from=$(area_of "$file")
  while IFS= read -r inc; do
    to=$(area_of "$inc")
    [[ $to == "$from" ]] && continue
    if [[ $to == redis/client && $from != redis ]] || (($(rank "$to") >= $(rank "$from"))); then
      echo "src/$file includes $inc, which is not below it"
      bad=1
    fi
  done < <(sed -n 's/^#include "\([a-z_]*\/[a-z_/]*\.h\)".*/\1/p' "$file")
done < <(find . -name '*.h' -o -name '*.cpp' | sed 's|^\./||' | sort)
exit $bad
