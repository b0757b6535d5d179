#!/usr/bin/env bash
# Builds the Windows test program (tests/win: the Qt-free Windows sources of client/os and the
# Windows backend) with mingw-w64 and runs it under Wine, so Windows code runs, not only compiles.
# Usage: scripts/win-tests.sh [BUILD_DIR]   (default build/win; its Wine prefix is BUILD_DIR/prefix)
# Skips with a line saying so only when Wine cannot start at all; a failing test fails the script.
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/win}
mkdir -p "$BUILD"
BUILD=$(cd "$BUILD" && pwd)

cmake -S tests/win -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/tests/win/toolchain-mingw64.cmake" > "$BUILD.configure.log" 2>&1 ||
  { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)"

if ! command -v wine > /dev/null; then
  echo "win-tests: no 'wine' command (scripts/install-deps.sh installs the wine package)" >&2
  exit 1
fi
# A private prefix; no prompts for Mono or Gecko, which the tests do not use.
export WINEPREFIX="$BUILD/prefix" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
# A Russian Windows locale (Cyrillic code pages, as our users have), with a UTF-8 C library
# locale for the file names Wine creates on the Unix side.
unset LC_ALL
export LANG=ru_RU.UTF-8 LC_CTYPE=C.UTF-8

# The first start creates the prefix (tens of seconds on a busy machine).
if ! probe=$(timeout 600 wine cmd.exe /c exit 0 2>&1); then
  echo "win-tests: SKIPPED: Wine cannot start on this machine: ${probe:-no output}"
  exit 0
fi
timeout 600 wine "$BUILD/orvane_win_tests.exe" --gtest_brief=1
