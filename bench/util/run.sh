#!/usr/bin/env bash
# file_sha256_hex against `openssl dgst -sha256` (and sha256sum) on the same 1 GiB file, in the same run.
set -euo pipefail
build=$1
f=$(mktemp "${TMPDIR:-/tmp}/zyv-bench-hash.XXXXXX")
trap 'rm -f "$f"' EXIT
head -c $((1024 << 20)) /dev/urandom >"$f"
cat "$f" >/dev/null  # warm the page cache for every contender alike
ZYV_BENCH_FILE="$f" "$build/bench/util/bench_file_hash" --benchmark_min_time=1
rate() { # command...: MiB/s over the 1 GiB file, best of 3
  local best=0
  for _ in 1 2 3; do
    local s e
    s=$(date +%s.%N); "$@" >/dev/null; e=$(date +%s.%N)
    best=$(python3 -c "print(max($best, 1024 / ($e - $s)))")
  done
  printf '%.0f' "$best"
}
echo "openssl dgst -sha256: $(rate openssl dgst -sha256 "$f") MiB/s"
echo "sha256sum: $(rate sha256sum "$f") MiB/s"
