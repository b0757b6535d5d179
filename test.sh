#!/usr/bin/env bash
# Installs what is missing, builds, and runs the whole test suite:
#   1. every test under AddressSanitizer + UBSan,
#   2. the concurrency-heavy suites (label "tsan") again under ThreadSanitizer,
#   3. a mingw-w64 syntax check of the Windows-only sources,
#   4. the Windows test program (tests/win), built with mingw-w64 and run under Wine,
#   5. the source format check (scripts/format.sh fixes what it reports).
# Extra arguments go to the first ctest run (e.g. ./test.sh -L unit).
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

# Share compiled objects between checkouts of the tree (worktrees, CI clones).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

JOBS=$(nproc)
WERROR=OFF
if [ -n "${CI:-}" ]; then WERROR=ON; fi

configure() {  # dir sanitizer extra...
  local dir=$1 san=$2
  shift 2
  cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_SANITIZE="$san" \
    -DORVANE_WERROR="$WERROR" -DORVANE_BUILD_BENCH=OFF "$@" > "$dir.configure.log" 2>&1 ||
    { cat "$dir.configure.log"; exit 1; }
}

mkdir -p build
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=0:${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$PWD/tests/lsan.supp:print_suppressions=0:${LSAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1:${UBSAN_OPTIONS:-}"
export TSAN_OPTIONS="suppressions=$PWD/tests/tsan.supp:halt_on_error=1:second_deadlock_stack=1:${TSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen

echo "== build (ASan+UBSan)"
configure build/asan address
cmake --build build/asan -j"$JOBS"
echo "== tests (ASan+UBSan)"
ctest --test-dir build/asan --output-on-failure -j"$JOBS" "$@"

echo "== build (TSan, concurrency suites)"
configure build/tsan thread -DORVANE_TSAN_SUBSET=ON
cmake --build build/tsan -j"$JOBS"
echo "== tests (TSan)"
ctest --test-dir build/tsan --output-on-failure -j"$JOBS" -L tsan

echo "== Windows sources (mingw-w64 syntax check)"
./scripts/check-win32.sh build/asan

echo "== Windows test program (mingw-w64, run under Wine)"
./scripts/win-tests.sh build/win

echo "== format (clang-format)"
./scripts/format.sh --check
