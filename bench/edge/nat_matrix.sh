#!/usr/bin/env bash
# NAT matrix: for every pair of NAT kinds (none, full cone, address-restricted, port-restricted,
# symmetric with random ports), two edges behind one NAT with and without hairpinning, and IPv6,
# the path the two edges settle on and the seconds from their start until they do; then a direct
# path left idle behind a NAT that forgets mappings after 30 s. Needs root and a build of edge,
# supernode and nat_matrix:
#   cmake --build BUILD_DIR --target edge supernode nat_matrix
#   bench/edge/nat_matrix.sh [BUILD_DIR] [IDLE_SECONDS]   (default build/release, 180 s)
set -euo pipefail
cd "$(dirname "$0")/../.."

BUILD=${1:-build/release}
IDLE=${2:-180}
EDGE="$BUILD/edge/edge"
SUPERNODE="$BUILD/edge/supernode"
MATRIX="$BUILD/tests/edge/nat_matrix"
for bin in "$EDGE" "$SUPERNODE" "$MATRIX"; do
  [ -x "$bin" ] || { echo "nat_matrix: $bin not built (cmake --build $BUILD --target edge supernode nat_matrix)"; exit 1; }
done
[ "$(id -u)" -eq 0 ] || { echo "nat_matrix: needs root for network namespaces"; exit 1; }
command -v iptables > /dev/null || { echo "nat_matrix: iptables missing (scripts/install-deps.sh)"; exit 1; }
case "$IDLE" in '' | *[!0-9]*) echo "nat_matrix: idle seconds must be a number"; exit 1 ;; esac

exec "$MATRIX" "$EDGE" "$SUPERNODE" "$IDLE"
