#!/usr/bin/env bash
# Runs every fuzz target of a ZYV_FUZZ build folder for a bounded time, all at once. Each
# target works in <build>/fuzz/<target>: its corpus (kept between runs, seeded from seeds/ and
# with documents nested past the readers' limit), its log and the inputs of any finding.
# Fails when a target reports a crash, a sanitizer finding, a leak or a unit that hangs.
#   tests/fuzz/run.sh <build folder> [seconds per target = 60]
set -euo pipefail
BUILD=$(cd "$1" && pwd)
SECONDS_EACH=${2:-60}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../.." && pwd)

TARGETS=(records_fuzz catalogue_fuzz settings_fuzz socket_line_fuzz status_file_fuzz
         bridge_wire_fuzz bridge_calls_fuzz)

export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# The targets' scratch folders (data roots, status files) in memory where there is room: the
# settings file is written through fsync, which would set the pace on a disk.
if [ -z "${TMPDIR:-}" ] && [ -d /dev/shm ] && [ -w /dev/shm ]; then export TMPDIR=/dev/shm; fi
export LSAN_OPTIONS=suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0
# Reports with file and line where a symbolizer is installed.
for s in llvm-symbolizer-16 llvm-symbolizer; do
  if command -v "$s" > /dev/null; then
    ASAN_SYMBOLIZER_PATH=$(command -v "$s")
    export ASAN_SYMBOLIZER_PATH
    break
  fi
done

# Documents nested past the limit of 64 levels (and at it), for the JSON readers.
deep_seeds() {
  local corpus=$1 kind=$2
  python3 - "$corpus" "$kind" <<'PY'
import struct, sys
corpus, kind = sys.argv[1], sys.argv[2]
def nested(levels): return "[" * levels + "]" * levels
for levels in (64, 65, 1000):
    doc = '{"apps":%s,"schema":1,"state":"error","phase":"failed","detail":"d"}' % nested(levels - 1)
    if kind == "line":
        data = ('{"cmd":"ping","x":%s}\n' % nested(levels - 1)).encode()
    elif kind == "call":
        data = b"\x19" + doc.encode()                               # the catalogue refresh
        open("%s/deep_settings_%d" % (corpus, levels), "wb").write(
            b"\x01" + struct.pack("<I", len(doc)) + doc.encode())   # the settings argument
    else:
        data = doc.encode()
    open("%s/deep_%d" % (corpus, levels), "wb").write(data)
PY
}

start=$(date +%s)
pids=()
for t in "${TARGETS[@]}"; do
  work=$BUILD/fuzz/$t
  rm -rf "$work/artifacts"
  mkdir -p "$work/corpus" "$work/artifacts"
  dict=(-dict="$HERE/json.dict")
  case $t in
    records_fuzz) seeds=$ROOT/tests/p2p/fuzz/corpus; dict=(-dict="$ROOT/tests/p2p/fuzz/json.dict") ;;
    bridge_wire_fuzz) seeds=$HERE/seeds/bridge_wire; dict=() ;;
    socket_line_fuzz) seeds=$HERE/seeds/socket_line; deep_seeds "$work/corpus" line ;;
    bridge_calls_fuzz) seeds=$HERE/seeds/bridge_calls; deep_seeds "$work/corpus" call ;;
    *) seeds=$HERE/seeds/${t%_fuzz}; deep_seeds "$work/corpus" doc ;;
  esac
  (
    cd "$work"
    rc=0
    "$BUILD/tests/fuzz/$t" -max_total_time="$SECONDS_EACH" -timeout=30 -rss_limit_mb=2048 \
      -max_len=8192 "${dict[@]}" -artifact_prefix="$work/artifacts/" -print_final_stats=1 \
      "$work/corpus" "$seeds" > "$work/log" 2>&1 || rc=$?
    echo "$rc" > "$work/rc"
  ) &
  pids+=($!)
done
wait "${pids[@]}"

failed=0
for t in "${TARGETS[@]}"; do
  work=$BUILD/fuzz/$t
  rc=$(cat "$work/rc")
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$work/log" | tail -1)
  units=$(find "$work/corpus" -type f | wc -l)
  if [ "$rc" = 0 ] && ! grep -q -e '^==[0-9]*==ERROR' -e 'runtime error:' "$work/log"; then
    printf 'fuzz %-18s ok    %10s runs, corpus %s\n' "$t" "${runs:-?}" "$units"
  else
    failed=1
    printf 'fuzz %-18s FAILED (exit %s); finding in %s, log %s:\n' "$t" "$rc" "$work/artifacts" \
      "$work/log"
    grep -A30 -m1 -e '^==[0-9]*==' -e 'runtime error:' -e 'ERROR: libFuzzer' "$work/log" || tail -40 "$work/log"
  fi
done
echo "fuzz: ${#TARGETS[@]} targets, $SECONDS_EACH s each, $(( $(date +%s) - start )) s in all"
exit $failed
