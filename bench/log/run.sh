#!/usr/bin/env bash
# EventLog::event on 1 and 16 threads and one 4 MiB ship pass against the log-intake double;
# then core_log_error while the intake is down, its late calls against its first.
set -euo pipefail
build=$(realpath "${1:-build}")
"$build/bench/log/log_bench" --benchmark_min_time=1
"$build/bench/log/log_error_bench"
