#!/usr/bin/env bash
# The peer transfer end to end on this machine: make a unit, seed it, fetch it from the seed over
# QUIC on loopback with the certificate pinned, and compare the two folders.
# Usage: demo-varo.sh [BUILD]: the program of the build folder BUILD (default "build"); installed as
# bin/zyv-varo-demo, without an argument, the zyv-varo installed beside it.
set -euo pipefail
here=$(dirname "$(realpath "$0")")
if [ $# -eq 0 ] && [ "$(basename "$0")" = zyv-varo-demo ] && [ -x "$here/zyv-varo" ]; then
  varo="$here/zyv-varo"
else
  varo="$(realpath "${1:-build}")/p2p_udp/zyv-varo"
fi
work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-demo.XXXXXX")
seed_pid=""
cleanup() {
  [ -n "$seed_pid" ] && kill "$seed_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
# No STUN servers: the demo stays on this machine.
export ZYVUDPX_STUN=""

mkdir -p "$work/unit/模型/weights"
echo '{"name": "demo"}' >"$work/unit/config.json"
echo "你好，ZYV" >"$work/unit/模型/说明.txt"
head -c $((64 << 20)) /dev/urandom >"$work/unit/模型/weights/model.bin"

echo "== zyv-varo hash"
"$varo" hash "$work/unit"

echo "== zyv-varo seed (loopback, any free port)"
"$varo" seed "$work/unit" --port 0 --bind 127.0.0.1 >"$work/seed.log" 2>&1 &
seed_pid=$!
for _ in $(seq 100); do
  grep -q '^SEED ' "$work/seed.log" 2>/dev/null && break
  sleep 0.1
done
cat "$work/seed.log"
line=$(grep '^SEED ' "$work/seed.log")
port=$(sed -n 's/.*port=\([0-9]*\).*/\1/p' <<<"$line")
fp=$(sed -n 's/.*cert_fp=\([0-9a-f]*\).*/\1/p' <<<"$line")
id=$(sed -n 's/^INFO id=\([0-9a-f]*\).*/\1/p' "$work/seed.log" | head -n 1)

echo "== zyv-varo fetch --peer 127.0.0.1:$port --fp ${fp:0:12}…"
"$varo" fetch "$work/out" --id "$id" --peer "127.0.0.1:$port" --fp "$fp"

diff -r "$work/unit" "$work/out"
echo "demo: fetched unit is identical to the seeded one"
