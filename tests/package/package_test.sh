#!/usr/bin/env bash
# The Debian package `make package` builds (CPack, from the build folder's CPackConfig.cmake,
# into a folder of its own): its contents are the installed tree under /usr, its Depends hold
# what dpkg-shlibdeps found and what it cannot see, and installing it starts nothing.
# Usage: package_test.sh CPACK BUILD
set -euo pipefail
cpack=$1
build=$(realpath "$2")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAILED: $*"; exit 1; }

"$cpack" --config "$build/CPackConfig.cmake" -B "$work" >"$work/cpack.log" 2>&1 ||
  fail "cpack: $(tail -n 5 "$work/cpack.log")"
deb=$(find "$work" -maxdepth 1 -name 'zyv_1.0.37_*.deb')
[ -n "$deb" ] || fail "no zyv_1.0.37_*.deb: $(ls "$work")"

# Every deliverable, under /usr, and nothing else but their folders.
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { $1 = $2 = $3 = $4 = $5 = ""; sub(/^ +/, ""); print }' |
  sed 's|^\./usr/||' | sort >"$work/contents.txt"
diff -u "$here/expected_files.txt" "$work/contents.txt" || fail "the package is not the deliverables"

info=$(dpkg-deb -I "$deb")
depends=$(dpkg-deb -f "$deb" Depends)
echo "Depends: $depends"
# What the programs link (dpkg-shlibdeps) and what they load or run without linking it.
names=$(tr ',' '\n' <<<"$depends" | sed 's/^ *//; s/ .*//')
for dep in libc6 libstdc++6 libqt6quick6 libqt6qml6 libcurl4 libssl3 libarchive13 libngtcp2-9 \
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates \
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript \
  fonts-noto-cjk 7zip; do
  grep -qxF "$dep" <<<"$names" || fail "Depends lacks $dep"
done

# No maintainer script does anything but CPack's ldconfig call for the shared library.
dpkg-deb -e "$deb" "$work/control"
for script in preinst postinst prerm postrm config triggers; do
  [ -e "$work/control/$script" ] || continue
  extra=$(grep -vxE '#!/bin/sh|set -e|if \[ "\$1" = "(configure|remove)" \]; then|	ldconfig|fi|' \
    "$work/control/$script" || true)
  [ -z "$extra" ] || fail "$script does more than ldconfig: $extra"
done
grep -qE '^ Package: zyv$' <<<"$info" || fail "package name: $info"
echo "package: $(basename "$deb"), $(wc -l <"$work/contents.txt") entries"
