#!/usr/bin/env bash
# The project's style: the layout of .clang-format over the C++ sources of
# src/, tests/, bench/, fuzz/ and tools/, and the naming rule of .clang-tidy
# over the translation units of src/ and the project's headers.
#
#   scripts/style.sh --check   fails on any layout difference or naming finding
#   scripts/style.sh --fix     lays the sources out in place (names are
#                              changed by hand: a rename is an API change)
#
#   HM_BUILD_DIR   build folder whose compile_commands.json clang-tidy reads
#                  (default: build; configured here when it has none)
#   HM_STYLE_JOBS  clang-tidy processes at once (default: all cores)
set -euo pipefail
cd "$(dirname "$0")/.."

format=clang-format-19
tidy=clang-tidy-19
mode=${1:-}
if [ "$mode" != --check ] && [ "$mode" != --fix ]; then
  echo "usage: scripts/style.sh --check | --fix" >&2
  exit 2
fi
for tool in "$format" "$tidy"; do
  if ! command -v "$tool" >/dev/null; then
    echo "style: $tool not found (scripts/setup.sh installs it)" >&2
    exit 1
  fi
done

# Tracked and new (not ignored) files, so that build folders never count.
mapfile -t sources < <(git ls-files --cached --others --exclude-standard -- \
  'src/*.cpp' 'src/*.h' 'tests/*.cpp' 'tests/*.h' 'bench/*.cpp' 'bench/*.h' \
  'fuzz/*.cpp' 'fuzz/*.h' 'tools/*.cpp' 'tools/*.h' | sort -u)

if [ "$mode" = --fix ]; then
  printf '%s\n' "${sources[@]}" | xargs -P "$(nproc)" -n 16 "$format" -i
  echo "style: laid out ${#sources[@]} files"
  exit 0
fi

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
status=0

# Layout: the files that differ, and the first differences.
"$format" --dry-run -Werror "${sources[@]}" >"$out/format" 2>&1 || true
if [ -s "$out/format" ]; then
  mapfile -t unformatted < <(grep -oE '^[^: ]+\.(cpp|h):[0-9]+:[0-9]+: error' "$out/format" | cut -d: -f1 | sort -u)
  head -n 40 "$out/format"
  echo "style: ${#unformatted[@]} files differ from .clang-format; scripts/style.sh --fix lays them out" >&2
  status=1
fi

# Names: one clang-tidy per translation unit of src/; each finding in a
# shared header is reported once.
build_dir=${HM_BUILD_DIR:-build}
if [ ! -f "$build_dir/compile_commands.json" ]; then
  cmake -S . -B "$build_dir" >/dev/null
fi
root=$(pwd -P)
mapfile -t units < <(grep -oE "\"file\": \"$root/src/[^\"]+\.cpp\"" "$build_dir/compile_commands.json" |
  sed -E 's/^"file": "(.*)"$/\1/' | sort -u)
if [ ${#units[@]} -eq 0 ]; then
  echo "style: no translation unit of src/ in $build_dir/compile_commands.json" >&2
  exit 1
fi
tidy_status=0
printf '%s\n' "${units[@]}" |
  xargs -P "${HM_STYLE_JOBS:-$(nproc)}" -n 4 "$tidy" -p "$build_dir" --quiet >"$out/tidy" 2>"$out/tidy.err" ||
  tidy_status=$?
grep -E '^[^ ]+:[0-9]+:[0-9]+: (error|warning):' "$out/tidy" | sed "s|^$root/||" | sort -u >"$out/findings" || true
if [ -s "$out/findings" ]; then
  cat "$out/findings"
  echo "style: $(wc -l <"$out/findings") names break the rule in .clang-tidy (README, Contributing)" >&2
  status=1
elif [ "$tidy_status" -ne 0 ]; then
  tail -n 40 "$out/tidy" "$out/tidy.err" >&2
  echo "style: $tidy failed" >&2
  status=1
fi

if [ "$status" -eq 0 ]; then
  echo "style: ${#sources[@]} files laid out, ${#units[@]} translation units named by the rule"
fi
exit "$status"
