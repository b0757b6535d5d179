#!/usr/bin/env bash
# Renders the main window's form in each skin and theme (orvane/xp × dark/light), in a room with
# three other members and the list open, to build/screenshots/main-{skin}-{theme}.png, under a
# virtual X server, so the look can be reviewed without a desktop.
#   scripts/render-ui.sh [build-dir]   (default build/dev; configured if missing)
set -euo pipefail
cd "$(dirname "$0")/.."
BUILD=${1:-build/dev}
OUT=build/screenshots

export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$BUILD" --target orvane-render-ui -j"$(nproc)"

mkdir -p "$OUT"
# The xcb platform under xvfb, not whatever QT_QPA_PLATFORM the caller's shell carries.
env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" "$BUILD/ui/widgets/orvane-render-ui" "$OUT"
echo "render-ui: pictures in $OUT/"
