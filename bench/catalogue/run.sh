#!/usr/bin/env bash
# The core's refresh (core_refresh_manifest, then the sorted answer of core_manifest_raw) and one
# update cycle of the service, over generated catalogues of N applications and N models whose
# every entry is installed (bench/catalogue/gen.py), against python3's json.load of the same
# file in the same run: seconds and peak RSS of each (best of RUNS), the ratios, and what the
# core keeps of the catalogue against the file's size. The refresh reads into an empty data
# root; the cycle runs on the generated one, with the program of its outdated applications
# running, then once more in the same process (a build without that second pass shows nan).
# Usage: bench/catalogue/run.sh BUILD_DIR [RUNS] [SIZES]
# ZYV_BENCH_BASELINE=<an earlier build's zyv_catalogue_bench> adds that build, taking turns
# with this one; the two builds' answers of core_manifest_raw must be the same bytes.
set -euo pipefail
build=$(realpath "${1:-build}")
runs=${2:-3}
sizes=${3:-"10 1000 100000"}
here=$(dirname "$(realpath "$0")")
bench="$build/bench/catalogue/zyv_catalogue_bench"
[ -x "$bench" ] || { echo "missing $bench (build the zyv_catalogue_bench target)"; exit 1; }
baseline=${ZYV_BENCH_BASELINE:-}
builds="zyv${baseline:+ base}"

work=$(mktemp -d "${TMPDIR:-/var/tmp}/zyv-catalogue-bench.XXXXXX")
busy_pid=
cleanup() {
  if [ -n "$busy_pid" ]; then kill "$busy_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
# The program of the outdated applications, under the name they give.
cp "$(command -v sleep)" "$work/zyvbenchbusy"
"$work/zyvbenchbusy" 100000 &
busy_pid=$!

field() { python3 -c "import json,sys; print(json.loads(sys.argv[1])[sys.argv[2]])" "$1" "$2"; }
least() { python3 -c "import sys; print(min(float(a) for a in sys.argv[1:]))" "$@"; }
# "median M, range A-B" of the rounds' seconds.
spread() {
  python3 -c "import statistics, sys; v = sorted(float(a) for a in sys.argv[1:]); print(f'median {statistics.median(v):.4f}, range {v[0]:.4f}-{v[-1]:.4f}')" "$@"
}
ratio() { python3 -c "import sys; print(f'{float(sys.argv[1]) / float(sys.argv[2]):.2f}')" "$1" "$2"; }
mib() { python3 -c "import sys; print(int(float(sys.argv[1]) / 1024))" "$1"; }

echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
for n in $sizes; do
  dir="$work/n$n"
  mkdir -p "$dir"
  python3 "$here/gen.py" "$dir" "$n"
  file="$dir/manifest.json"
  bytes=$(stat -c %s "$file")
  declare -A T=() R=() K=() S=()
  for ((r = 0; r < runs; r++)); do
    cat "$file" >/dev/null
    out=$(python3 -c 'import json, resource, sys, time
t = time.perf_counter()
json.load(open(sys.argv[1], encoding="utf-8"))
s = time.perf_counter() - t
print(json.dumps({"s": s, "rss_kb": resource.getrusage(resource.RUSAGE_SELF).ru_maxrss}))' "$file")
    T[py]+=" $(field "$out" s)"
    R[py]+=" $(field "$out" rss_kb)"
    for who in $builds; do
      prog=$bench
      [ "$who" = base ] && prog=$baseline
      root=$(mktemp -d "$work/root.XXXXXX")
      out=$("$prog" refresh "$root" "$file")
      rm -rf "$root"
      T[$who-refresh]+=" $(field "$out" refresh_s)"
      R[$who-refresh]+=" $(field "$out" refresh_rss_kb)"
      T[$who-raw]+=" $(field "$out" raw_s)"
      K[$who]=$(field "$out" kept_kb)
      S[$who]=$(field "$out" raw_sha256)
      out=$("$prog" pass "$dir/data")
      T[$who-pass]+=" $(field "$out" pass_s)"
      R[$who-pass]+=" $(field "$out" rss_kb)"
      T[$who-again]+=" $(python3 -c "import json,sys; print(json.loads(sys.argv[1]).get('again_s', 'nan'))" "$out")"
    done
  done
  if [ -n "$baseline" ] && [ "${S[zyv]}" != "${S[base]}" ]; then
    echo "core_manifest_raw differs from the baseline's for $n entries"
    exit 1
  fi
  py=$(least ${T[py]})
  printf '%s applications + %s models, %s bytes: python3 json.load %.4f s, peak RSS %s MiB (%s)\n' \
    "$n" "$n" "$bytes" "$py" "$(mib "$(least ${R[py]})")" "$(spread ${T[py]})"
  for who in $builds; do
    rs=$(least ${T[$who-refresh]})
    ps=$(least ${T[$who-pass]})
    printf '  %-4s refresh %8.4f s = %5s x json.load, peak RSS %5s MiB, keeps %s x the file; raw answer %.4f s\n' \
      "$who" "$rs" "$(ratio "$rs" "$py")" "$(mib "$(least ${R[$who-refresh]})")" \
      "$(ratio $((K[$who] * 1024)) "$bytes")" "$(least ${T[$who-raw]})"
    printf '  %-4s pass    %8.4f s = %5s x json.load, %s entries/s, peak RSS %5s MiB (%s)\n' \
      "$who" "$ps" "$(ratio "$ps" "$py")" "$(python3 -c "print(int(2 * $n / $ps))")" \
      "$(mib "$(least ${R[$who-pass]})")" "$(spread ${T[$who-pass]})"
    as=$(least ${T[$who-again]})
    printf '  %-4s again   %8.4f s = %5s x json.load, %s entries/s (the next pass of the same process)\n' \
      "$who" "$as" "$(ratio "$as" "$py")" "$(python3 -c "print(int(2 * $n / $as))" 2>/dev/null || echo -)"
  done
  unset T R K S
  rm -rf "$dir"
done
