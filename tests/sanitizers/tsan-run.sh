#!/usr/bin/env bash
# `make tsan`'s test run: tsan-run.sh <build folder> <label regex> <jobs>
# Runs the labelled tests of a ThreadSanitizer build, then shows every report that a test or a
# program it started wrote into <build>/tsan-reports. Fails on a failed test or on any report.
set -euo pipefail
build=$1
labels=$2
jobs=$3
reports=$build/tsan-reports

rm -rf "$reports"
mkdir -p "$reports"
# Sticky and open to all: children that run as another account write their reports here too.
chmod 1777 "$reports"

# g++ 12's ThreadSanitizer knows the address layout of up to 28 bits of mmap randomisation;
# with more (newer kernels' default) every instrumented program stops at its start. Such a
# machine runs the tests without address randomisation.
wrap=()
bits=$(cat /proc/sys/vm/mmap_rnd_bits 2>/dev/null || echo 28)
if [ "$bits" -gt 28 ]; then
  wrap=(setarch "$(uname -m)" -R)
fi

status=0
start=$(date +%s)
"${wrap[@]}" ctest --test-dir "$build" -L "$labels" -j "$jobs" --timeout 600 --output-on-failure ||
  status=$?
echo "tsan: tests took $(($(date +%s) - start)) s"

shopt -s nullglob
found=("$reports"/report.*)
if [ ${#found[@]} -gt 0 ]; then
  for f in "${found[@]}"; do
    echo "==== $f"
    cat "$f"
  done
  echo "tsan: ${#found[@]} process(es) reported" >&2
  status=1
fi
exit $status
