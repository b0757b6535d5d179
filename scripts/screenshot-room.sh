#!/usr/bin/env bash
# Two real Orvane windows in one room, photographed: a control-plane server and a supernode in a
# hub network namespace, and each window (as root, with its own data directory) in network and
# pid namespaces of its own, as on a machine of its own: each raises its own overlay interface,
# and the pkill of stray edges before a launch cannot reach the other window's edge. Window A
# creates the room with a click, window B gets the invite link on its command line and joins with
# Enter; once both edges list each other and the members have pinged each other, both lists are
# opened and, with traffic crossing the overlay, the screen is saved to build/screenshots/room.png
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
windows=()  # unshare processes: killing one ends its namespace, the window and its edge with it
cleanup() {
  for pid in "${windows[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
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
  # The window is the first process of its own pid namespace (with its own /proc), so its edge
  # and its pkill of strays see only this side.
  ip netns exec "$P-$side" env ORVANE_ENDPOINT=http://10.211.0.1:8787 ORVANE_REAL_HOME="$WORK/home-$side" \
    unshare --pid --mount-proc --kill-child "$STAGE/orvane" "$@" > "$WORK/window-$side.log" 2>&1 &
  windows+=($!)
}
find_window() {  # X ids already known → the X id of the Orvane window that is new
  # Inside its namespace every window has the pid 1, so the window is told by being new.
  for _ in $(seq 100); do
    for id in $(xdotool search --onlyvisible --name Orvane 2>/dev/null); do
      case " $* " in
        *" $id "*) ;;
        *)
          echo "$id"
          return
          ;;
      esac
    done
    sleep 0.1
  done
  echo "screenshot-room: no new window" >&2
  exit 1
}
edge_peers() {  # side → the overlay addresses its edge lists, from its management port
  ip netns exec "$P-$1" python3 -c '
import json, socket
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.settimeout(1.5)
s.sendto(b"r 1 edges\n", ("127.0.0.1", 5644))
try:
    while True:
        for line in s.recv(65535).decode("utf-8", "replace").splitlines():
            try:
                row = json.loads(line)
            except ValueError:
                continue
            if row.get("_type") == "end":
                raise SystemExit
            if row.get("_type") == "row" and row.get("ip4addr"):
                print(row["ip4addr"].split("/")[0])
except OSError:
    pass
'
}
admin_rooms() {
  ip netns exec "$HUB" curl -s -H "Authorization: Bearer $TOKEN" http://127.0.0.1:8787/admin/rooms
}

window a
WA=$(find_window)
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
WB=$(find_window "$WA")
xdotool windowmove "$WB" 420 20
sleep 3
xdotool windowfocus --sync "$WB" key Return  # the armed button has the focus (no window manager: focus, not activate)
PEER_OF_A=""
for _ in $(seq 60); do  # both meshes up and the edges in touch
  PEER_OF_A=$(edge_peers a | head -1 || true)
  [ -n "$PEER_OF_A" ] && [ -n "$(edge_peers b)" ] && break
  PEER_OF_A=""
  sleep 0.2
done
[ -n "$PEER_OF_A" ] || { echo "screenshot-room: the edges never listed each other"; cat "$WORK"/window-*.log; exit 1; }
sleep 10  # the next cycle of each window's quality module (5 s after its last) pings and reads the path
for w in "$WA" "$WB"; do
  xdotool mousemove --window "$w" 295 70 click 1  # the list arrow
done
# Traffic across the overlay while the pictures are taken, as a game's would be: the dots light.
ip netns exec "$P-a" ping -q -i 0.05 -w 4 "$PEER_OF_A" > /dev/null 2>&1 &
pids+=($!)
sleep 1
mkdir -p "$OUT"
import -window root "$OUT/room.png"
import -window "$WA" "$OUT/room-a.png"
import -window "$WB" "$OUT/room-b.png"
admin_rooms > "$OUT/room.json"
echo "screenshot-room: pictures in $OUT/ (room.png, room-a.png, room-b.png); server view in room.json"
