#!/usr/bin/env bash
# file_sha256_hex against sha256sum on the same 256 MiB file, in the same run.
set -euo pipefail
build=$1
f=$(mktemp "${TMPDIR:-/tmp}/zyv-bench-hash.XXXXXX")
trap 'rm -f "$f"' EXIT
head -c $((256 << 20)) /dev/urandom >"$f"
ZYV_BENCH_FILE="$f" "$build/bench/util/bench_file_hash" --benchmark_min_time=1
cat "$f" >/dev/null
start=$(date +%s.%N)
sha256sum "$f" >/dev/null
end=$(date +%s.%N)
python3 -c "print(f'sha256sum: {256 / ($end - $start):.0f} MiB/s')"
