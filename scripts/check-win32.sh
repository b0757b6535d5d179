#!/usr/bin/env bash
# Syntax-checks the Windows-only translation units (*_win.cpp, kept free of Qt) with mingw-w64,
# so code that can only run on Windows still compiles on every change.
# Usage: scripts/check-win32.sh BUILD_DIR   (a configured build, for its generated headers)
set -euo pipefail
if [ $# -ne 1 ] || [ ! -d "$1/generated" ]; then
  echo "usage: $0 BUILD_DIR  (a configured build directory holding generated/)" >&2
  exit 2
fi
BUILD=$(cd "$1" && pwd)
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
mapfile -t files < <(git ls-files '*_win.cpp' 2>/dev/null || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-win32: no Windows-only sources yet"
  exit 0
fi
for f in "${files[@]}"; do
  echo "check-win32: $f"
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -I. -I"$BUILD/generated" \
    "$f"
done
