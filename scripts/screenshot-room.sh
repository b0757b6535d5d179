#!/usr/bin/env bash
# Two real Orvane windows in one room, photographed: a control-plane server and a supernode in a
# hub network namespace, and each window (as root, with its own data directory) in a namespace of
# its own, so each raises its own overlay interface. Window A creates the room with a click,
# window B gets the invite link on its command line and joins with Enter; after the members have
# pinged each other, both lists are opened and the screen is saved to build/screenshots/room.png
# (and one picture per window). Needs root; runs under xvfb-run.
#   scripts/screenshot-room.sh [build-dir]   (default build/dev)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "$(id -u)" -ne 0 ]; then
  echo "screenshot-room: needs root (network namespaces, the overlay interfaces)" >&2
  exit 2
fi
BUILD=${1:-build/dev}
OUT=build/screenshots
export CCACHE_BASEDIR="$PWD" CCACHE_NOHASHDIR=1
if [ ! -f "$BUILD/build.ninja" ]; then
  cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DORVANE_BUILD_BENCH=OFF > /dev/null
fi
cmake --build "$BUILD" --target orvane orvane-server supernode edge -j"$(nproc)"

if [ -z "${ORVANE_SCREENSHOT_INNER:-}" ]; then
  export ORVANE_SCREENSHOT_INNER=1
  exec env -u QT_QPA_PLATFORM xvfb-run -a -s "-screen 0 800x400x24" "$0" "$@"
fi

# Names unique to this run; everything is removed on exit.
P="orvshot$$"
HUB="$P-hub"
WORK=$(mktemp -d "/tmp/$P-XXXX")
TOKEN=$(head -c 16 /dev/urandom | od -An -tx1 | tr -d ' \n')
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$P-a" "$P-b" "$HUB"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT INT TERM

ip netns add "$HUB"
ip -n "$HUB" link set lo up
ip -n "$HUB" link add br0 type bridge
ip -n "$HUB" addr add 10.211.0.1/24 dev br0
ip -n "$HUB" link set br0 up
i=10
for side in a b; do
  i=$((i + 1))
  ns="$P-$side"
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip link add "v$$$side" netns "$ns" type veth peer name "h$$$side" netns "$HUB"
  ip -n "$ns" link set "v$$$side" name eth0
  ip -n "$ns" addr add "10.211.0.$i/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$HUB" link set "h$$$side" master br0 up
done

STAGE="$BUILD/stage"
ip netns exec "$HUB" "$BUILD/edge/supernode" -p 7654 > "$WORK/supernode.log" 2>&1 &
pids+=($!)
ip netns exec "$HUB" env ORVANE_SERVER_ADMIN_TOKEN="$TOKEN" "$BUILD/server/orvane-server" --listen 0.0.0.0 \
  --port 8787 --db :memory: --supernode 10.211.0.1:7654 > "$WORK/server.log" 2>&1 &
pids+=($!)
for _ in $(seq 50); do grep -q "listening" "$WORK/server.log" && break; sleep 0.1; done

window() {  # side, then arguments for the program
  local side=$1
  shift
  mkdir -p "$WORK/home-$side"
  ip netns exec "$P-$side" env ORVANE_ENDPOINT=http://10.211.0.1:8787 ORVANE_REAL_HOME="$WORK/home-$side" \
    "$STAGE/orvane" "$@" > "$WORK/window-$side.log" 2>&1 &
  pids+=($!)
}
find_window() {  # pid → X window id
  for _ in $(seq 100); do
    if id=$(xdotool search --all --onlyvisible --pid "$1" --name Orvane 2>/dev/null | head -1) && [ -n "$id" ]; then
      echo "$id"
      return
    fi
    sleep 0.1
  done
  echo "screenshot-room: no window for pid $1" >&2
  exit 1
}
admin_rooms() {
  ip netns exec "$HUB" curl -s -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8787/admin/rooms
}

window a
WA=$(find_window "${pids[-1]}")
xdotool windowmove "$WA" 20 20
sleep 3  # registration and authentication
xdotool mousemove --window "$WA" 40 73 click 1  # the round button: create
CODE=""
for _ in $(seq 100); do
  CODE=$(admin_rooms | python3 -c 'import json,sys; r=json.load(sys.stdin)["rooms"]; print(r[0]["join_code"] if r else "")' \
    2>/dev/null || true)
  [ -n "$CODE" ] && break
  sleep 0.2
done
[ -n "$CODE" ] || { echo "screenshot-room: window A made no room"; cat "$WORK/window-a.log"; exit 1; }
echo "screenshot-room: room $CODE"

window b "https://orvane.net/j/$CODE"
WB=$(find_window "${pids[-1]}")
xdotool windowmove "$WB" 420 20
sleep 3
xdotool windowfocus --sync "$WB" key Return  # the armed button has the focus (no window manager: focus, not activate)
sleep 12  # the mesh comes up; the quality module pings every 5 s and reads the paths
for w in "$WA" "$WB"; do
  xdotool mousemove --window "$w" 295 70 click 1  # the list arrow
done
sleep 1
mkdir -p "$OUT"
import -window root "$OUT/room.png"
import -window "$WA" "$OUT/room-a.png"
import -window "$WB" "$OUT/room-b.png"
admin_rooms > "$OUT/room.json"
echo "screenshot-room: pictures in $OUT/ (room.png, room-a.png, room-b.png); server view in room.json"
