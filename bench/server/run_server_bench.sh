#!/usr/bin/env bash
# Starts orvane-server on loopback and drives it with orvane_server_load.
#   bench/server/run_server_bench.sh [BUILD_DIR] [CLIENTS] [ROOM_SIZE] [CONCURRENT_JOINS]
# CONCURRENT_JOINS 1 measures one join at a time; a large value measures a burst.
# Figures: connections held, server memory per connection, join_code→presence p50/p99.
# The server keeps its rooms in a database file (as in production), so every join is written.
# At 20,000 clients both processes need about 20,000 descriptors: run as root (or with a hard
# limit that high), e.g. bench/server/run_server_bench.sh build/release 20000 8 64
set -euo pipefail
cd "$(dirname "$0")/../.."
BUILD=${1:-build/release}
CLIENTS=${2:-2000}
ROOM_SIZE=${3:-4}
JOINS=${4:-1}
SERVER="$BUILD/server/orvane-server"
LOAD="$BUILD/bench/server/orvane_server_load"
for f in "$SERVER" "$LOAD"; do
  [ -x "$f" ] || { echo "missing $f (build the targets orvane-server and orvane_server_load)"; exit 1; }
done

# Every client holds one socket here and one in the server: each process needs CLIENTS
# descriptors and a few more.
want=$((CLIENTS + 64))
ulimit -n "$want" 2>/dev/null || ulimit -n "$(ulimit -Hn)" 2>/dev/null || true
if [ "$(ulimit -n)" != unlimited ] && [ "$(ulimit -n)" -lt "$want" ]; then
  echo "open-file limit $(ulimit -n) is below $want; lower CLIENTS"; exit 1
fi

work=$(mktemp -d)
out="$work/server.log"
# Every client comes from 127.0.0.1: lift the per-address cap and the total above the load. A
# burst of thousands of registrations on two shared cores may outlast the 5 s header deadline.
"$SERVER" --listen 127.0.0.1 --port 0 --db "$work/server.db" --supernode 127.0.0.1:7654 \
  --register-limit 1000000 --join-limit 1000 --max-rooms 1000000 --room-size "$ROOM_SIZE" \
  --max-connections $((CLIENTS + 1024)) --max-connections-per-address $((CLIENTS + 1024)) \
  --header-timeout 30 > "$out" 2>&1 &
server_pid=$!
trap 'kill $server_pid 2>/dev/null || true; wait $server_pid 2>/dev/null || true; rm -rf "$work"' EXIT
for _ in $(seq 100); do
  grep -q 'listening on' "$out" && break
  sleep 0.05
done
port=$(grep -m1 -o 'listening on .*' "$out" | sed 's/.*://')
[ -n "$port" ] || { cat "$out"; exit 1; }
echo "server pid $server_pid on port $port; $CLIENTS clients in rooms of $ROOM_SIZE"
timeout 300 "$LOAD" --port "$port" --server-pid "$server_pid" --clients "$CLIENTS" --room-size "$ROOM_SIZE" \
  --concurrent-joins "$JOINS" --time-limit 180
