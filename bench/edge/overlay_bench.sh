#!/usr/bin/env bash
# Overlay benchmark: TCP throughput and ping RTT over the overlay against the raw veth path in the
# same namespaces, plus the edges' CPU use. Needs root, iperf3 and a build of edge/supernode.
#   bench/edge/overlay_bench.sh [BUILD_DIR] [SECONDS] [MODE]   (default build/release, 10 s, direct)
# MODE direct: the edges reach each other directly. relay: direct UDP between the edges is dropped,
# so everything goes through the supernode. flood: direct, and the overlay run is repeated while a
# third namespace sends the receiving edge 50,000 forged packets per second (posing as the sender);
# that needs udp_forge from the tests (cmake --build BUILD_DIR --target udp_forge).
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build/release}
SECONDS_PER_RUN=${2:-10}
MODE=${3:-direct}
FLOOD_PPS=50000
EDGE="$BUILD/edge/edge"
SUPERNODE="$BUILD/edge/supernode"
FORGE="$BUILD/tests/edge/udp_forge"
case "$MODE" in
  direct | relay) ;;
  flood) [ -x "$FORGE" ] || { echo "overlay_bench: $FORGE not built (cmake --build $BUILD --target udp_forge)"; exit 1; } ;;
  *) echo "overlay_bench: unknown mode $MODE (direct, relay or flood)"; exit 1 ;;
esac
for bin in "$EDGE" "$SUPERNODE"; do
  [ -x "$bin" ] || { echo "overlay_bench: $bin not built (cmake --build $BUILD --target edge supernode)"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "overlay_bench: needs root for network namespaces"; exit 1; }
command -v iperf3 > /dev/null || { echo "overlay_bench: iperf3 missing (scripts/install-deps.sh)"; exit 1; }

P="ob$$"
HUB="${P}h"; NA="${P}a"; NB="${P}b"; NF="${P}f"
LOGS=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  for ns in "$NA" "$NB" "$NF" "$HUB"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$LOGS"
}
trap cleanup EXIT INT TERM

ip netns add "$HUB"
ip -n "$HUB" link set lo up
ip -n "$HUB" link add br0 type bridge
ip -n "$HUB" addr add 10.211.0.1/24 dev br0
ip -n "$HUB" link set br0 up
i=0
for ns in "$NA" "$NB" "$NF"; do
  i=$((i + 1))
  ip netns add "$ns"
  ip -n "$ns" link set lo up
  ip -n "$ns" link add eth0 type veth peer name "${P}v$i" netns "$HUB"
  ip -n "$ns" addr add "10.211.0.$((10 + i))/24" dev eth0
  ip -n "$ns" link set eth0 up
  ip -n "$HUB" link set "${P}v$i" master br0
  ip -n "$HUB" link set "${P}v$i" up
done

ip netns exec "$HUB" "$SUPERNODE" -p 7654 > "$LOGS/sn.log" 2>&1 & pids+=($!)
i=0
for ns in "$NA" "$NB"; do
  i=$((i + 1))
  N2N_KEY=bench-key ip netns exec "$ns" "$EDGE" -c bench -A3 -a "static:100.64.0.$i/16" \
    -l 10.211.0.1:7654 -d ovl0 -E -f > "$LOGS/edge$i.log" 2>&1 & pids+=($!)
done
EDGE_A=${pids[1]}; EDGE_B=${pids[2]}

if [ "$MODE" = relay ]; then
  for ns in "$NA" "$NB"; do
    ip netns exec "$ns" iptables -A OUTPUT -p udp -d 10.211.0.1 -j ACCEPT
    ip netns exec "$ns" iptables -A OUTPUT -p udp -d 10.211.0.0/24 -j DROP
    ip netns exec "$ns" iptables -A INPUT -p udp -s 10.211.0.1 -j ACCEPT
    ip netns exec "$ns" iptables -A INPUT -p udp -s 10.211.0.0/24 -j DROP
  done
  WANT=pSp
else
  WANT=p2p
fi

# One management query of an edge: the value of FIELD in the rows of COMMAND (one per line).
mgmt() {  # namespace command field
  ip netns exec "$1" python3 - "$2" "$3" <<'PY'
import json, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.settimeout(1)
s.sendto(("r bench %s\n" % sys.argv[1]).encode(), ("127.0.0.1", 5644))
try:
    while True:
        o = json.loads(s.recv(65535))
        if o.get("_type") == "row" and sys.argv[2] in o: print(o[sys.argv[2]])
        if o.get("_type") == "end": break
except Exception:
    pass
PY
}
# Wait until a reports b on the expected path.
for _ in $(seq 1 100); do
  [ "$(mgmt "$NA" edges mode)" = "$WANT" ] && ip netns exec "$NA" ping -c1 -W1 -q 100.64.0.2 > /dev/null 2>&1 &&
    break
  sleep 0.2
done
[ "$(mgmt "$NA" edges mode)" = "$WANT" ] || { echo "overlay_bench: no $WANT path"; cat "$LOGS"/*.log; exit 1; }

throughput() {  # target -> Mbit/s received
  ip netns exec "$NB" iperf3 -s -1 -D -B "$1" > /dev/null
  sleep 0.3
  ip netns exec "$NA" iperf3 -c "$1" -t "$SECONDS_PER_RUN" -f m | awk '/receiver/ {print $(NF-2)}'
}
rtt() {  # target -> "median average" in ms over 300 pings
  ip netns exec "$NA" ping -n -c 300 -i 0.005 "$1" | sed -n 's/.*time=\([0-9.]*\) ms/\1/p' |
    sort -g | awk '{v[NR] = $1; s += $1} END {printf "%.3f %.3f\n", v[int((NR + 1) / 2)], s / NR}'
}
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }

RAW=$(throughput 10.211.0.12)
a0=$(cpu_ticks "$EDGE_A"); b0=$(cpu_ticks "$EDGE_B"); t0=$(date +%s.%N)
OVL=$(throughput 100.64.0.2)
a1=$(cpu_ticks "$EDGE_A"); b1=$(cpu_ticks "$EDGE_B"); t1=$(date +%s.%N)
FLOODED=""
if [ "$MODE" = flood ]; then
  # Forged copies of what the sender puts on the wire: its community id and MAC (both travel in
  # clear) with made-up sessions and counters, from its address and port.
  port() { sed -n 's/.*; udp port \([0-9]*\);.*/\1/p' "$LOGS/$1.log" | head -1; }
  python3 - "$LOGS/flood.hex" "$(mgmt "$NB" edges macaddr)" <<'PY'
import hashlib, random, struct, sys
cid = hashlib.sha256(b"orvane-community\0bench").digest()[:8]
mac = bytes.fromhex(sys.argv[2].replace(":", ""))
rng = random.Random(5)
with open(sys.argv[1], "w") as out:
    for i in range(256):
        hdr = bytes([2, 16, 0, 0]) + cid + mac + b"\xff" * 6 + struct.pack(">QQ", rng.getrandbits(64), i + 1)
        out.write((hdr + rng.randbytes(64 + 16)).hex() + "\n")
PY
  dropped() { mgmt "$NB" packetstats unknown; }
  d0=$(dropped)
  ip netns exec "$NF" "$FORGE" --from "10.211.0.11:$(port edge1)" --to "10.211.0.12:$(port edge2)" \
    --file "$LOGS/flood.hex" --pps "$FLOOD_PPS" --repeat $((FLOOD_PPS * (SECONDS_PER_RUN + 2) / 256)) \
    > "$LOGS/flood.log" 2>&1 & FLOOD=$!
  sleep 0.5
  FLOODED=$(throughput 100.64.0.2)
  wait "$FLOOD" || { echo "overlay_bench: flood failed"; cat "$LOGS/flood.log"; exit 1; }
  FLOOD_SENT=$(awk '{print $2}' "$LOGS/flood.log")
  FLOOD_DROPS=$(( $(dropped) - d0 ))
fi
read -r RTT_RAW RTT_RAW_AVG < <(rtt 10.211.0.12)
read -r RTT_OVL RTT_OVL_AVG < <(rtt 100.64.0.2)
HZ=$(getconf CLK_TCK)

awk -v raw="$RAW" -v ovl="$OVL" -v rr="$RTT_RAW" -v ro="$RTT_OVL" -v rra="$RTT_RAW_AVG" \
    -v roa="$RTT_OVL_AVG" -v load="$(cut -d' ' -f1 /proc/loadavg)" -v a="$((a1 - a0))" \
    -v b="$((b1 - b0))" -v hz="$HZ" -v t0="$t0" -v t1="$t1" -v mode="$MODE" -v flooded="$FLOODED" \
    -v drops="${FLOOD_DROPS:-0}" -v fsent="${FLOOD_SENT:-0}" -v pps="$FLOOD_PPS" -v secs_run="$SECONDS_PER_RUN" 'BEGIN {
  secs = t1 - t0
  printf "mode:                %10s\n", mode
  printf "raw veth TCP:        %10.0f Mbit/s\n", raw
  printf "overlay TCP:         %10.0f Mbit/s\n", ovl
  printf "ratio overlay/raw:   %10.1f %%\n", 100 * ovl / raw
  printf "ping RTT raw veth:   %10.3f ms median, %.3f ms average\n", rr, rra
  printf "ping RTT overlay:    %10.3f ms median, %.3f ms average\n", ro, roa
  printf "added RTT:           %10.3f ms median, %.3f ms average\n", ro - rr, roa - rra
  printf "edge CPU (sender):   %10.0f %% of one core\n", 100 * a / hz / secs
  printf "edge CPU (receiver): %10.0f %% of one core\n", 100 * b / hz / secs
  if (flooded != "") {
    printf "overlay TCP, flooded:%10.0f Mbit/s (%d forged packets/s at the receiver)\n", flooded, pps
    printf "flooded/unflooded:   %10.1f %%\n", 100 * flooded / ovl
    printf "forged packets:      %10d sent in %d s, %d counted as dropped by the edge\n", fsent, secs_run + 2, drops
  }
  printf "load average:        %10s (other work on the machine skews every figure)\n", load
}'
