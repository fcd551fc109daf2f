#!/usr/bin/env bash
# The unpackers against bsdtar (libarchive's own tool) and 7zz on the same archives, in the
# same run: one 1 GiB single-entry ZIP (deflate) and one 7z made by `7zz a` with its default
# settings (LZMA2). The 7z runs twice for us: the built-in reader alone, and the install's road
# (7zz first for large archives). Prints wall and CPU seconds and peak RSS (best wall of RUNS)
# and the ratios.
# Usage: bench/install/run.sh BUILD_DIR [SIZE_MIB] [RUNS]
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
measure="$here/../download/measure.py"
size_mib=${2:-1024}
runs=${3:-3}
bench="$build/bench/install/zyv_unpack_bench"
[ -x "$bench" ] || { echo "missing $bench (build the zyv_unpack_bench target)"; exit 1; }

bash "$(dirname "$(realpath "$0")")/../../scripts/install-deps.sh" --bench >/dev/null

work=$(mktemp -d "${TMPDIR:-/var/tmp}/zyv-unpack-bench.XXXXXX")
trap 'rm -rf "$work"' EXIT
mkdir -p "$work/src"
echo "generating ${size_mib} MiB of weight-like data"
"$bench" gen "$size_mib" "$work/src/model.bin"
( cd "$work/src" && 7zz a -tzip -mx=1 "$work/model.zip" model.bin >/dev/null )
( cd "$work/src" && 7zz a "$work/model.7z" model.bin >/dev/null )
want=$(sha256sum "$work/src/model.bin" | cut -d' ' -f1)
rm -f "$work/src/model.bin"
ls -l "$work/model.zip" "$work/model.7z" | awk '{print "  " $NF ": " $5 " bytes"}'

# once NAME CHECKFILE CMD...: one timed run on warm caches; keeps the best wall time per tool
# (with the CPU time of that run) and checks the output.
declare -A WALL CPU RSS
once() {
  local name=$1 check=$2; shift 2
  rm -rf "$work/out" && mkdir -p "$work/out"
  cat "$work"/model.zip "$work"/model.7z >/dev/null
  local m w c k
  m=$(python3 "$measure" "$@")
  read -r w c k < <(python3 -c "import json,sys; d=json.loads(sys.argv[1]); print(f\"{d['wall']:.2f} {d['cpu']:.2f} {d['rss_kb']}\")" "$m")
  local got
  got=$(sha256sum "$work/out/$check" | cut -d' ' -f1)
  [ "$got" = "$want" ] || { echo "$name: wrong output"; exit 1; }
  if [ -z "${WALL[$name]:-}" ] || python3 -c "import sys; sys.exit(0 if $w < ${WALL[$name]} else 1)"; then
    WALL[$name]=$w; CPU[$name]=$c; RSS[$name]=$((k / 1024))
  fi
}
show() { printf '  %-14s wall %7.2f s   cpu %7.2f s   peak RSS %5d MiB\n' "$1" "${WALL[$1]}" "${CPU[$1]}" "${RSS[$1]}"; }

# The tools take turns in every round, so a change in machine load hits them alike.
for ((r = 0; r < runs; r++)); do
  once zyv-zip model.bin "$bench" zip "$work/model.zip" "$work/out"
  once bsdtar-zip model.bin bsdtar -xf "$work/model.zip" -C "$work/out"
  once 7zz-zip model.bin 7zz x -y "-o$work/out" "$work/model.zip"
  once zyv-7z payload "$bench" 7z "$work/model.7z" "$work/out"
  once zyv-7z-road payload "$bench" 7z-any "$work/model.7z" "$work/out"
  once bsdtar-7z model.bin bsdtar -xf "$work/model.7z" -C "$work/out"
  once 7zz-7z model.bin 7zz x -y "-o$work/out" "$work/model.7z"
  once 7zz-7z-mmt1 model.bin 7zz x -y -mmt1 "-o$work/out" "$work/model.7z"
done
echo "load average: $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs"
echo "ZIP (deflate), best of $runs:"
for n in zyv-zip bsdtar-zip 7zz-zip; do show $n; done
echo "7z (LZMA2), best of $runs:"
for n in zyv-7z zyv-7z-road bsdtar-7z 7zz-7z 7zz-7z-mmt1; do show $n; done

ratio() { python3 -c "print(f'{$1 / $2:.2f}')"; }
echo "ratios (speed of zyv relative to the tool; 1.00 = as fast, above 1 = faster):"
echo "  zip: vs bsdtar $(ratio "${WALL[bsdtar-zip]}" "${WALL[zyv-zip]}")  vs 7zz $(ratio "${WALL[7zz-zip]}" "${WALL[zyv-zip]}")"
echo "  7z:  vs bsdtar $(ratio "${WALL[bsdtar-7z]}" "${WALL[zyv-7z]}")  vs 7zz $(ratio "${WALL[7zz-7z]}" "${WALL[zyv-7z]}")  vs 7zz -mmt1 $(ratio "${WALL[7zz-7z-mmt1]}" "${WALL[zyv-7z]}")"
echo "  7zz multi-threaded gains on 7z: $(ratio "${WALL[zyv-7z]}" "${WALL[7zz-7z]}")x wall over the built-in reader, at $(ratio "${CPU[7zz-7z]}" "${CPU[zyv-7z]}")x its CPU"
echo "  7z, the install's road (7zz first): vs 7zz $(ratio "${WALL[7zz-7z]}" "${WALL[zyv-7z-road]}") (target 0.90), peak RSS ${RSS[zyv-7z-road]} MiB (7zz ${RSS[7zz-7z]} MiB)"
