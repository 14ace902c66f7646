#!/usr/bin/env bash
# Installs what the build, the tests and the demo need, then configures and
# builds. Safe to run again: installed packages are skipped quietly.
#
#   HM_BUILD_DIR   build folder (default: build)
#   HM_SANITIZE    "" (none), "address,undefined" or "thread"
#   HM_BUILD_TYPE  CMake build type (default: RelWithDebInfo)
#   HM_TARGET      build only this target (default: everything)
#   HM_CONFIGURE_ONLY  set: install and configure, build nothing
set -euo pipefail
cd "$(dirname "$0")/.."

packages=(
  g++ cmake make pkg-config
  googletest libgtest-dev libgmock-dev libbenchmark-dev
  libhiredis-dev libssl-dev openssl libcurl4-openssl-dev libcurl4-doc zlib1g-dev
  nlohmann-json3-dev libre2-dev libfmt-dev libgoogle-perftools-dev
  libcpp-httplib-dev redis-server redis-tools tinyproxy microsocks ca-certificates
  clang-19 libclang-rt-19-dev lld clang-format-19 clang-tidy-19
  dpkg-dev debhelper help2man lintian man-db systemd strace python3
)

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
  # The packaged servers must not keep running on their default ports:
  # tests start their own instances on free ports.
  for svc in redis-server tinyproxy; do
    $sudo service "$svc" stop >/dev/null 2>&1 || true
  done
fi

build_dir=${HM_BUILD_DIR:-build}
cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE="${HM_BUILD_TYPE:-RelWithDebInfo}" \
  -DHM_SANITIZE="${HM_SANITIZE:-}" >/dev/null
[ -n "${HM_CONFIGURE_ONLY:-}" ] && exit 0
cmake --build "$build_dir" -j"$(nproc)" ${HM_TARGET:+--target "$HM_TARGET"}
