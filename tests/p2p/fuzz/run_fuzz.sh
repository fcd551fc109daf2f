#!/usr/bin/env bash
# Builds the record-reader fuzz target with clang and libFuzzer and runs it.
#   tests/p2p/fuzz/run_fuzz.sh [seconds=300] [jobs=1]
# Needs Debian's clang-16 and libclang-rt-16-dev (scripts/install-deps.sh installs them; `make
# fuzz` runs this target with the others). libstdc++ 12 gates std::expected on
# __cpp_concepts >= 202002, which clang 16 implements but does not announce, hence the -D below.
set -euo pipefail
SECONDS_TO_RUN=${1:-300}
JOBS=${2:-1}
HERE=$(cd "$(dirname "$0")" && pwd)
ROOT=$(cd "$HERE/../../.." && pwd)
OUT=${FUZZ_OUT:-$ROOT/build-fuzz}
CXX=${CXX_FUZZ:-clang++-16}
mkdir -p "$OUT/corpus" "$OUT/artifacts"
"$CXX" -std=c++2b -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -Wno-builtin-macro-redefined -Wno-macro-redefined -D__cpp_concepts=202002L \
  -I"$ROOT/p2p_udp/src" -I"$ROOT/platform/include" \
  "$HERE/records_fuzz.cc" "$ROOT/p2p_udp/src/transport/records.cc" \
  "$ROOT/platform/src/posix/text.cc" -lfmt -o "$OUT/records_fuzz"
cp -n "$HERE"/corpus/* "$OUT/corpus/" 2>/dev/null || true
cd "$OUT"
PAR=()
if [ "$JOBS" -gt 1 ]; then PAR=(-fork="$JOBS"); fi
./records_fuzz "${PAR[@]}" -max_total_time="$SECONDS_TO_RUN" -max_len=4096 \
  -artifact_prefix="$OUT/artifacts/" -dict="$HERE/json.dict" -print_final_stats=1 corpus
