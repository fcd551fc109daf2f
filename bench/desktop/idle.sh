#!/usr/bin/env bash
# zyvdesk idling at home on the demo's system (software backend, offscreen) beside a bare Qt
# Quick window, in the same run: CPU over SECONDS and the resident memory of each (with its
# anonymous and file-backed parts: heap and stacks, and the pages of programs, libraries and
# fonts), and the ratios. The aim: at most 0.2 % CPU and 60 MB for zyvdesk.
# Usage: idle.sh [BUILD] [SECONDS]   (SECONDS defaults to 60)
set -euo pipefail
here=$(dirname "$(realpath "$0")")
root=$(realpath "$here/../..")

if [ "${1-}" = --at-home ]; then
  # Called by scripts/demo.sh once the window shows home: PID BUILD SECONDS.
  desk=$2 build=$3 secs=$4
  conf=$(mktemp "${TMPDIR:-/tmp}/bare-screen.XXXXXX.json")
  printf '{"screens":[{"name":"b","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96}],"windowFrameMargins":false}\n' >"$conf"
  QT_QUICK_BACKEND=software QT_QPA_PLATFORM="offscreen:configfile=$conf" \
    "$build/bench/desktop/zyv_bare_window" >/dev/null 2>&1 &
  bare=$!
  sleep 3  # both settle
  ticks() { awk '{ print $14 + $15 }' "/proc/$1/stat"; }
  rss_kb() { awk -v k="$2:" '$1 == k { print $2 }' "/proc/$1/status"; }
  d0=$(ticks "$desk") b0=$(ticks "$bare")
  sleep "$secs"
  d1=$(ticks "$desk") b1=$(ticks "$bare")
  drss=$(rss_kb "$desk" VmRSS) brss=$(rss_kb "$bare" VmRSS)
  danon=$(rss_kb "$desk" RssAnon) banon=$(rss_kb "$bare" RssAnon)
  kill -TERM "$bare"
  wait "$bare" 2>/dev/null || true
  rm -f "$conf"
  hz=$(getconf CLK_TCK)
  awk -v d=$((d1 - d0)) -v b=$((b1 - b0)) -v dr="$drss" -v br="$brss" -v da="$danon" \
    -v ba="$banon" -v s="$secs" -v hz="$hz" 'BEGIN {
    dc = 100 * d / hz / s; bc = 100 * b / hz / s
    printf "idle %d s at home        CPU %%     RSS MB   ticks   anon MB   file MB\n", s
    printf "zyvdesk (software)     %6.2f   %7.1f   %5d   %7.1f   %7.1f\n", dc, dr / 1024, d, da / 1024, (dr - da) / 1024
    printf "bare Qt Quick window   %6.2f   %7.1f   %5d   %7.1f   %7.1f\n", bc, br / 1024, b, ba / 1024, (br - ba) / 1024
    printf "ratio zyvdesk/bare     CPU %s   RSS %.2f\n", (b > 0 ? sprintf("%.2f", d / b) : "n/a (bare 0 ticks)"), dr / br
  }'
  exit 0
fi

build=$(realpath "${1:-build}")
secs=${2:-60}
[ -x "$build/bench/desktop/zyv_bare_window" ] || { echo "idle: build first (zyv_bare_window missing)" >&2; exit 1; }
DEMO_AT_HOME="$here/idle.sh" DEMO_AT_HOME_SECONDS="$secs" bash "$root/scripts/demo.sh" "$build"
