#!/usr/bin/env bash
# Installs the build into a fresh prefix, moves the prefix elsewhere (so nothing may depend on
# where it was installed either), and runs the installed `zyv-varo hash` and `zyv-varo-demo`
# from a folder of their own, with the build folder out of sight.
set -euo pipefail
cmake=$1
build=$(realpath "$2")
source=$(realpath "$3")
work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-install-test.XXXXXX")
trap 'rm -rf "$work"' EXIT

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"
mv "$work/prefix" "$work/moved"
prefix="$work/moved"
for f in bin/zyv-varo bin/zyv-varo-demo; do
  [ -x "$prefix/$f" ] || { echo "missing after install: $f"; exit 1; }
done

# The program finds its libraries without the build folder: no run path names it.
if readelf -d "$prefix/bin/zyv-varo" | grep -E 'R(UN)?PATH' | grep -qF -e "$build" -e "$source"; then
  echo "installed zyv-varo keeps a run path into the build or source folder"
  exit 1
fi
# The scripts name no build or source folder either.
if grep -lF -e "$build" -e "$source" "$prefix/bin/zyv-varo-demo"; then
  echo "installed demo names the build or source folder"
  exit 1
fi

mkdir "$work/run" && cd "$work/run"
mkdir unit && printf 'abc' >unit/file.txt
out=$(env -i HOME="$work/run" PATH=/usr/bin:/bin "$prefix/bin/zyv-varo" hash unit)
echo "$out"
grep -qE '^ +file\.txt +3 ba7816bf8f01cfea$' <<<"$out" || {
  echo "installed zyv-varo hash: unexpected output"
  exit 1
}
env -i HOME="$work/run" PATH=/usr/bin:/bin TMPDIR="$work/run" "$prefix/bin/zyv-varo-demo"
