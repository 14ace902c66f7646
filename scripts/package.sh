#!/usr/bin/env bash
# Builds the Debian package of the agent, hm-redis-metrics_<version>_<arch>.deb
# (version from debian/changelog), with dpkg-buildpackage and debian/: a
# release build of the program alone (no tests, no benchmarks), its unit, its
# man page, the example configuration as a conffile. The build runs in
# build/deb, on a tree of links to the sources, so that what dpkg-buildpackage
# writes beside the tree and what debhelper writes into debian/ stay there; a
# second run rebuilds only what changed. What the build needs (the
# Build-Depends of debian/control) is installed first if it is missing.
#
#   HM_DEB_DIR  folder that receives the .deb (default: build)
#   HM_JOBS     parallel compile jobs (default: all processors)
set -euo pipefail
cd "$(dirname "$0")/.."
top=$PWD
out=${HM_DEB_DIR:-build}
jobs=${HM_JOBS:-$(nproc)}
work=build/deb
tree=$work/hm-redis-metrics

if ! command -v dpkg-checkbuilddeps >/dev/null || ! dpkg-checkbuilddeps >/dev/null 2>&1; then
  echo "package: installing the build dependencies"
  if [ "$(id -u)" -ne 0 ]; then sudo=sudo; else sudo=; fi
  export DEBIAN_FRONTEND=noninteractive
  $sudo apt-get update -qq
  $sudo apt-get install -y -qq --no-install-recommends dpkg-dev >/dev/null
  $sudo apt-get build-dep -y -qq --no-install-recommends ./ >/dev/null
fi

version=$(dpkg-parsechangelog -l debian/changelog -S Version)
arch=$(dpkg-architecture -q DEB_HOST_ARCH)
deb=hm-redis-metrics_${version}_${arch}.deb

mkdir -p "$tree" "$out"
find "$tree" -maxdepth 1 -type l -delete
for entry in *; do
  case $entry in
    build | build-* | debian) ;;
    *) ln -s "$top/$entry" "$tree/$entry" ;;
  esac
done
# debhelper keeps its state and the staged package inside debian/: a fresh
# copy each time, so that no step is skipped as already done.
rm -rf "$tree/debian"
cp -r debian "$tree/debian"
rm -f "$work"/*.deb "$work"/*.changes "$work"/*.buildinfo "$out/$deb"

log=$work/build.log
echo "package: building $deb (log: $log)"
if ! (cd "$tree" && dpkg-buildpackage --build=binary --no-sign --no-pre-clean -j"$jobs") >"$log" 2>&1; then
  tail -n 40 "$log" >&2
  echo "package: dpkg-buildpackage failed (whole log: $log)" >&2
  exit 1
fi

built=$(cd "$work" && ls -- *.deb)
if [ "$built" != "$deb" ]; then
  echo "package: expected $deb alone, dpkg-buildpackage made: $built" >&2
  exit 1
fi
# The package alone: the upload records dpkg-buildpackage writes beside it
# serve no one here.
rm -f "$work"/*.changes "$work"/*.buildinfo
mv "$work/$deb" "$out/$deb"
echo "package: $out/$deb"
