#!/usr/bin/env bash
# Usage: bench/quic/run.sh BUILD_DIR   (needs the zyv_quic_bench target built)
set -euo pipefail
build=$(realpath "${1:-build}")
exec "$build/bench/quic/zyv_quic_bench" --benchmark_repetitions=5 --benchmark_report_aggregates_only=true "${@:2}"
