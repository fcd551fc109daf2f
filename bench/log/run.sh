#!/usr/bin/env bash
# EventLog::event on 1 and 16 threads and one 4 MiB ship pass against the log-intake double.
set -euo pipefail
build=$(realpath "${1:-build}")
"$build/bench/log/log_bench" --benchmark_min_time=1
