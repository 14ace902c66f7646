#!/bin/sh
# Writes the man page hm-redis-metrics(8) with help2man from the program's
# own usage output, and the sections of packaging/hm-redis-metrics.8.h2m
# (service, files, exit status). The usage is read with no configuration
# file and an empty environment, so that the page shows the built-in
# defaults; the table of current values that ends it is left out.
#   make-man-page.sh <program> <output file>
set -eu
if [ -n "${HM_MAN_PROGRAM:-}" ]; then
  # help2man runs this script as the program: --help and --version.
  case ${1:-} in
    --help)
      echo "Usage: hm-redis-metrics [-option=value]..."
      echo
      echo "Options:"
      env -i HM_CONFIG_FILE= "$HM_MAN_PROGRAM" --help | sed -e '1,2d' -e '/^$/,$d'
      ;;
    --version) env -i HM_CONFIG_FILE= "$HM_MAN_PROGRAM" --version ;;
    *) exit 2 ;;
  esac
  exit 0
fi
program=$(realpath "$1")
here=$(dirname "$(realpath "$0")")
HM_MAN_PROGRAM=$program help2man --no-info --section=8 --source=HalcyonMesh \
  --manual="System Administration" --name="monitoring agent for a Redis server" \
  --include="$here/hm-redis-metrics.8.h2m" --output="$2" "$here/make-man-page.sh"
