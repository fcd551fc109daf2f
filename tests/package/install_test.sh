#!/usr/bin/env bash
# `cmake --install` as a user gets the product: into a fresh prefix, whose tree must hold
# exactly the deliverables (expected_files.txt); once more below a DESTDIR, which must give the
# same tree; then the prefix is moved elsewhere (nothing may depend on where it was installed)
# and the installed programs run from there, with the build folder out of sight, as an
# ordinary account: the one running this test, or, run as root, an account this test makes.
# Usage: install_test.sh CMAKE BUILD SOURCE LAYOUT_PROBE CC [CFLAG...]
# (the flags: the build's sanitizers, which a program linking its library needs too)
set -euo pipefail
cmake=$1
build=$(realpath "$2")
source=$(realpath "$3")
probe=$4
cc=$5
shift 5
cflags=("$@")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-package-test.XXXXXX")
account=""
desk_pid=""
cleanup() {
  if [ -n "$desk_pid" ]; then kill "$desk_pid" 2>/dev/null || true; wait "$desk_pid" 2>/dev/null || true; fi
  if [ -n "$account" ]; then
    for _ in $(seq 20); do /usr/sbin/userdel "$account" 2>/dev/null && break; sleep 0.5; done
  fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAILED: $*"; exit 1; }

# Every file and link below $1, links with their targets, sorted.
tree() { (cd "$1" && find . \( -type f -o -type l \) -printf '%P\n' | sort | while read -r f; do
  if [ -L "$f" ]; then echo "$f -> $(readlink "$f")"; else echo "$f"; fi
done); }

"$cmake" --install "$build" --prefix "$work/prefix" >"$work/install.log"
diff -u "$here/expected_files.txt" <(tree "$work/prefix") || fail "the installed tree is not the deliverables"
DESTDIR="$work/stage" "$cmake" --install "$build" --prefix /usr >/dev/null
diff -u <(tree "$work/prefix") <(tree "$work/stage/usr") || fail "DESTDIR gives another tree"
[ "$(find "$work/stage" -mindepth 1 -maxdepth 1)" = "$work/stage/usr" ] || fail "DESTDIR: files outside the prefix"
rm -rf "$work/stage"

mv "$work/prefix" "$work/moved"
prefix="$work/moved"
[ "$(cat "$prefix/lib/zyv/version.txt")" = 1.0.37 ] || fail "version.txt: $(cat "$prefix/lib/zyv/version.txt")"

# No program keeps a run path into the build or source folder, and every library each one
# needs is found without them.
for f in "$prefix"/bin/* "$prefix"/lib/*.so "$prefix"/lib/zyv/*; do
  head -c 4 "$f" | grep -q ELF || continue
  if readelf -d "$f" | grep -E 'R(UN)?PATH' | grep -qF -e "$build" -e "$source"; then
    fail "$f keeps a run path into the build or source folder"
  fi
  missing=$(env -i PATH=/usr/bin:/bin ldd "$f" | grep 'not found' || true)
  [ -z "$missing" ] || fail "$f: $missing"
done

# The desktop takes the service files it deploys from lib/zyv/, beside its own bin/.
[ "$("$probe" "$prefix/bin")" = "$prefix/lib/zyv" ] || fail "service files looked for in $("$probe" "$prefix/bin")"

# A C program against the installed header and library.
"$cc" -std=c11 -Wall -Wextra -Wpedantic -Werror "${cflags[@]}" -I"$prefix/include" \
  "$source/tests/core/bridge/c_header_test.c" -o "$work/c_header_test" \
  -L"$prefix/lib" -lzyv_core -Wl,-rpath,"$prefix/lib"
[ "$("$work/c_header_test")" = ok ] || fail "the C program against the installed library"

# The ordinary account and what the system gives it: a home and a runtime folder.
chmod 0755 "$work"
mkdir -p "$work/home" "$work/run" "$work/unit"
printf 'abc' >"$work/unit/file.txt"
if [ "$(id -u)" -eq 0 ]; then
  name="zyvt$(od -An -N6 -tx1 /dev/urandom | tr -d ' \n')"
  for _ in $(seq 10); do
    /usr/sbin/useradd -M -d /nonexistent -s /usr/sbin/nologin "$name" 2>/dev/null && account=$name && break
    sleep 0.3
  done
  [ -n "$account" ] || fail "no account could be made"
  chown "$account:" "$work/home" "$work/run"
  as_user=(setpriv --reuid="$account" --regid="$(id -g "$account")" --init-groups --)
else
  as_user=()
fi
chmod 0700 "$work/home" "$work/run"
user_env=(env -i PATH=/usr/bin:/bin HOME="$work/home" XDG_RUNTIME_DIR="$work/run"
  ZYV_MACHINE_DIR="$work/machine" ZYVUDPX_STUN=)

out=$(cd "$work" && "${as_user[@]}" "${user_env[@]}" "$prefix/bin/zyv-varo" hash unit)
grep -qE '^ +file\.txt +3 ba7816bf8f01cfea$' <<<"$out" || fail "zyv-varo hash: $out"
err=$("${as_user[@]}" "${user_env[@]}" "$prefix/bin/zyvsc" query ZyvNet 2>&1 >/dev/null || true)
grep -qF "服务未安装: ZyvNet" <<<"$err" || fail "zyvsc query: $err"

# The installed window opens (its single-instance channel appears once it shows). A simple
# command, so that $! is the program itself (setpriv and env replace themselves with it).
"${as_user[@]}" "${user_env[@]}" QT_QPA_PLATFORM=offscreen QT_QUICK_BACKEND=software \
  "$prefix/bin/zyvdesk" >"$work/desk.txt" 2>&1 &
desk_pid=$!
for _ in $(seq 200); do
  [ -S "$work/run/ZYV.Manager.Singleton.v1.sock" ] && break
  kill -0 "$desk_pid" 2>/dev/null || fail "zyvdesk ended: $(tail -n 3 "$work/desk.txt")"
  sleep 0.1
done
[ -S "$work/run/ZYV.Manager.Singleton.v1.sock" ] || fail "zyvdesk showed no window: $(tail -n 3 "$work/desk.txt")"
echo "installed tree: $(tree "$prefix" | wc -l) entries; zyvdesk, zyvsc and zyv-varo ran as ${account:-$(id -un)}"
