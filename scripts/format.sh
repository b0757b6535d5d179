#!/usr/bin/env bash
# Applies .clang-format to every tracked C++ source. With --check it changes nothing and fails,
# naming the files, when any differs from the format.
set -euo pipefail
cd "$(dirname "$0")/.."
CLANG_FORMAT=${CLANG_FORMAT:-clang-format}
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = "--check" ]; then
  bad=()
  for f in "${files[@]}"; do
    if ! "$CLANG_FORMAT" --dry-run --Werror "$f" > /dev/null 2>&1; then
      bad+=("$f")
    fi
  done
  if [ ${#bad[@]} -gt 0 ]; then
    printf 'format: not formatted: %s\n' "${bad[@]}" >&2
    echo "format: run scripts/format.sh to fix" >&2
    exit 1
  fi
  echo "format: ${#files[@]} files formatted"
elif [ $# -eq 0 ]; then
  "$CLANG_FORMAT" -i "${files[@]}"
else
  echo "usage: $0 [--check]" >&2
  exit 2
fi
