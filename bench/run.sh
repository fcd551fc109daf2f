#!/usr/bin/env bash
# Runs every benchmark area's run.sh with the build folder as its argument.
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
for s in "$here"/*/run.sh; do
  [ -f "$s" ] || continue
  echo "== $(basename "$(dirname "$s")")"
  bash "$s" "$build"
done
