#!/usr/bin/env bash
# Builds Orvane (release) and runs it against a local control-plane server and supernode on
# loopback — the embedded default for development. Every part is optional while the product
# grows: what is not built yet is skipped with a line saying so.
set -euo pipefail
cd "$(dirname "$0")"

./scripts/install-deps.sh

# Share compiled objects between checkouts of the tree (worktrees, CI clones).
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1

BUILD=build/release
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANE_BUILD_TESTS=OFF \
  -DORVANE_BUILD_BENCH=OFF > "$BUILD.configure.log" 2>&1 || { cat "$BUILD.configure.log"; exit 1; }
cmake --build "$BUILD" -j"$(nproc)"

STAGE="$BUILD/stage"
SERVER_PORT=${ORVANE_SERVER_PORT:-8787}
SUPERNODE_PORT=${ORVANE_SUPERNODE_PORT:-7654}
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
}
trap cleanup EXIT INT TERM

if [ -x "$BUILD/edge/supernode" ]; then
  "$BUILD/edge/supernode" -p "$SUPERNODE_PORT" > "$BUILD/supernode.log" 2>&1 &
  pids+=($!)
  echo "run: supernode on 127.0.0.1:$SUPERNODE_PORT (log $BUILD/supernode.log)"
else
  echo "run: supernode not built yet — skipped"
fi

if [ -x "$BUILD/server/orvane-server" ]; then
  "$BUILD/server/orvane-server" --listen 127.0.0.1 --port "$SERVER_PORT" --db "$BUILD/server.db" \
    --supernode "127.0.0.1:$SUPERNODE_PORT" > "$BUILD/server.log" 2>&1 &
  pids+=($!)
  echo "run: control-plane server on http://127.0.0.1:$SERVER_PORT (log $BUILD/server.log)"
  export ORVANE_ENDPOINT="http://127.0.0.1:$SERVER_PORT"
else
  echo "run: control-plane server not built yet — skipped"
fi

if [ -x "$STAGE/orvane" ]; then
  # The window talks to the local server (ORVANE_ENDPOINT above); its edge reaches the local
  # supernode through the server's grants. Raising the virtual LAN needs root (sudo ./run.sh).
  if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
    echo "run: no display — the window opens on a virtual X server (xvfb-run)"
    env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 1024x768x24" "$STAGE/orvane" "$@"
  else
    "$STAGE/orvane" "$@"
  fi
elif [ -x "$BUILD/cli/orvane-cli" ]; then
  # Without arguments the CLI creates a room; "./run.sh join CODE" joins one. The overlay needs
  # root (or CAP_NET_ADMIN); Ctrl-C leaves the room.
  echo "run: the window is not built yet; starting the CLI (orvane-cli ${*:-create})"
  if [ $# -eq 0 ]; then set -- create; fi
  "$BUILD/cli/orvane-cli" "$@"
elif [ ${#pids[@]} -gt 0 ]; then
  echo "run: no client front end is built yet; the local services run until Ctrl-C"
  wait
else
  echo "run: built the libraries; no client front end or local service exists yet"
fi
