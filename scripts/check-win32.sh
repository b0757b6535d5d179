#!/usr/bin/env bash
# Syntax-checks the Windows-only translation units (*_win.cpp, kept free of Qt) with mingw-w64,
# so code that can only run on Windows still compiles on every change.
set -euo pipefail
cd "$(dirname "$0")/.."
CXX=x86_64-w64-mingw32-g++-posix
mapfile -t files < <(git ls-files '*_win.cpp' 2>/dev/null || true)
if [ ${#files[@]} -eq 0 ]; then
  echo "check-win32: no Windows-only sources yet"
  exit 0
fi
for f in "${files[@]}"; do
  echo "check-win32: $f"
  "$CXX" -std=c++20 -fsyntax-only -Wall -Wextra -I. -Ibuild/asan/generated \
    "$f"
done
