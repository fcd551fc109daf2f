#!/usr/bin/env bash
# The download engine against aria2c and curl, and file_sha256_hex against openssl, on one
# 1 GiB file served by a local nginx (one port with limit_rate 8m per connection, one
# unthrottled), all in the same run. Prints MB/s, CPU seconds and peak RSS with ratios.
# Usage: bench/download/run.sh BUILD_DIR [SIZE_MIB]
# ZYV_BENCH_BASELINE=PATH: an earlier zyv_dl_bench, run on the throttled case in the same run
# for a before/after figure.
set -euo pipefail
build=$(realpath "${1:-build}")
size_mib=${2:-1024}
here=$(dirname "$(realpath "$0")")
bench="$build/bench/download/zyv_dl_bench"
[ -x "$bench" ] || { echo "missing $bench (build the zyv_dl_bench target)"; exit 1; }

# The comparison tools come from Debian; only this benchmark needs them.
bash "$(dirname "$(realpath "$0")")/../../scripts/install-deps.sh" --bench >/dev/null
NGINX=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d "${TMPDIR:-/var/tmp}/zyv-dl-bench.XXXXXX")
chmod 755 "$work"
mkdir -p "$work/www" "$work/logs" "$work/out"
cleanup() {
  if [ -f "$work/nginx.pid" ]; then kill "$(cat "$work/nginx.pid")" 2>/dev/null || true; sleep 0.3; fi
  rm -rf "$work"
}
trap cleanup EXIT

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
PT=$(free_port); PU=$(free_port)
cat >"$work/nginx.conf" <<CONF
daemon on;
worker_processes 4;
pid $work/nginx.pid;
error_log $work/logs/error.log;
user $(id -un) $(id -gn);
events { worker_connections 1024; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path $work/logs/body;
  proxy_temp_path $work/logs/proxy;
  fastcgi_temp_path $work/logs/fastcgi;
  uwsgi_temp_path $work/logs/uwsgi;
  scgi_temp_path $work/logs/scgi;
  types { application/octet-stream bin; }
  server { listen 127.0.0.1:$PT; root $work/www; limit_rate 8m; }
  server { listen 127.0.0.1:$PU; root $work/www; }
}
CONF
"$NGINX" -p "$work" -c "$work/nginx.conf"

echo "making a ${size_mib} MiB file ..."
head -c $((size_mib << 20)) /dev/urandom >"$work/www/f.bin"
small_mib=$((size_mib / 4))
head -c $((small_mib << 20)) "$work/www/f.bin" >"$work/www/s.bin"
size=$((size_mib << 20))
small=$((small_mib << 20))
sha=$(openssl dgst -sha256 -r "$work/www/f.bin" | cut -d' ' -f1)

out="$work/out/f.bin"
results="$work/results.jsonl"
: >"$results"
rounds=${ZYV_BENCH_ROUNDS:-3}
round=0
run_once() {  # name bytes command...  (one round, number $round)
  local name=$1 bytes=$2; shift 2
  local line
  rm -f "$work/out/"* "$work/out/".[!.]* 2>/dev/null || true
  sync
  line=$(python3 "$here/measure.py" "$@")
  echo "{\"name\":\"$name\",\"bytes\":$bytes,\"m\":$line}" >>"$results"
  echo "  $name #$round: $line"
}
run() {  # name bytes command...  ($rounds rounds; the summary takes medians)
  for round in $(seq "$rounds"); do run_once "$@"; done
}

T="http://127.0.0.1:$PT/f.bin"
U="http://127.0.0.1:$PU/f.bin"
echo "throttled (limit_rate 8m per connection, ceiling 16 x 8 MiB/s):"
# The tools take turns in every round, so that a change of load on a shared machine falls on
# all of them alike.
for round in $(seq "$rounds"); do
  run_once zyv_seg_throttled "$size" "$bench" get "$T" "$out" "$size" segmented
  if [ -n "${ZYV_BENCH_BASELINE:-}" ]; then
    run_once zyv_seg_throttled_before "$size" "$ZYV_BENCH_BASELINE" get "$T" "$out" "$size" segmented
  fi
  run_once aria2c_throttled "$size" aria2c -q -x16 -s16 -k1M --file-allocation=none -d "$work/out" -o f.bin "$T"
done
echo "unthrottled, to disk:"
run curl_unthrottled "$size" curl -s -o "$out" "$U"
run zyv_seg_unthrottled "$size" "$bench" get "$U" "$out" "$size" segmented
run zyv_single_unthrottled "$size" "$bench" get "$U" "$out" "$size" single
run aria2c_unthrottled "$size" aria2c -q -x16 -s16 -k1M --file-allocation=none -d "$work/out" -o f.bin "$U"
echo "peak RSS against file size (segmented, unthrottled):"
run zyv_seg_small "$small" "$bench" get "http://127.0.0.1:$PU/s.bin" "$work/out/s.bin" "$small" segmented
echo "verify while downloading (segmented, unthrottled, with the SHA-256 check):"
run zyv_seg_verified "$size" "$bench" get "$U" "$out" "$size" segmented "$sha"
echo "SHA-256 of the ${size_mib} MiB file:"
cat "$work/www/f.bin" >/dev/null
run openssl_sha "$size" openssl dgst -sha256 "$work/www/f.bin"
run zyv_sha "$size" "$bench" sha "$work/www/f.bin"

python3 - "$results" <<'PY'
import json, sys
import statistics
runs = {}
for line in open(sys.argv[1]):
    r = json.loads(line)
    runs.setdefault(r["name"], []).append((r["bytes"], r["m"]))
rows = {}
for name, ms in runs.items():
    # Medians: the machine may be shared, and single rounds can be far off either way.
    wall = statistics.median(m["wall"] for _, m in ms)
    cpu = statistics.median(m["cpu"] for _, m in ms)
    rss = max(m["rss_kb"] for _, m in ms) / 1024
    nbytes = ms[0][0]
    rows[name] = dict(mbs=nbytes / wall / 1e6, mibs=nbytes / wall / 1048576, cpu=cpu, rss=rss, wall=wall,
                      cpu_min=min(m["cpu"] for _, m in ms))
print()
print(f"median of {len(next(iter(runs.values())))} rounds each (CPU min in the last column, RSS the peak)")
print(f"{'run':26} {'MB/s':>9} {'MiB/s':>9} {'wall s':>8} {'CPU s':>7} {'RSS MiB':>8} {'CPU min':>8}")
for k, v in rows.items():
    print(f"{k:26} {v['mbs']:9.1f} {v['mibs']:9.1f} {v['wall']:8.2f} {v['cpu']:7.2f} {v['rss']:8.1f} {v['cpu_min']:8.2f}")
def ratio(a, b, key="mibs"):
    return rows[a][key] / rows[b][key]
print()
print(f"throttled segmented / ceiling 128 MiB/s : {rows['zyv_seg_throttled']['mibs'] / 128:.3f}")
print(f"aria2c throttled / ceiling              : {rows['aria2c_throttled']['mibs'] / 128:.3f}")
print(f"throttled zyv / aria2c (speed)          : {ratio('zyv_seg_throttled', 'aria2c_throttled'):.3f}")
print(f"throttled zyv / aria2c (CPU s)          : {ratio('zyv_seg_throttled', 'aria2c_throttled', 'cpu'):.3f}")
if 'zyv_seg_throttled_before' in rows:
    print(f"baseline throttled / ceiling            : {rows['zyv_seg_throttled_before']['mibs'] / 128:.3f}")
    print(f"baseline throttled / aria2c (CPU s)     : {ratio('zyv_seg_throttled_before', 'aria2c_throttled', 'cpu'):.3f}")
print(f"unthrottled segmented / curl -o         : {ratio('zyv_seg_unthrottled', 'curl_unthrottled'):.3f}")
print(f"unthrottled single / curl -o            : {ratio('zyv_single_unthrottled', 'curl_unthrottled'):.3f}")
print(f"peak RSS 1/4 size vs full size (MiB)    : {rows['zyv_seg_small']['rss']:.1f} vs {rows['zyv_seg_unthrottled']['rss']:.1f}")
print(f"file_sha256_hex / openssl dgst          : {ratio('zyv_sha', 'openssl_sha'):.3f}")
PY

echo
echo "the engine against the in-process mirror double (Google Benchmark):"
"$build/bench/download/zyv_dl_gbench" --benchmark_min_time=1
