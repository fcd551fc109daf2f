#!/usr/bin/env bash
# The service on a machine that systemd runs, in a mount namespace of its own: /run/systemd/system
# is there, a recording systemctl lies over the real one, and /etc/systemd/system and /var/lib
# are empty folders of this test. The install writes and enables the unit, the registry's
# start, stop and query go to that unit, "zyvsc boot" leaves it to systemd, the removal
# disables it; a machine folder other than the machine's own never touches systemd.
#
# Usage: systemd_road_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: mount namespaces need root"
  exit 77
fi
real=$(command -v systemctl || true)
if [ -z "$real" ] || ! command -v unshare >/dev/null; then
  echo "SKIP: no systemctl to lay the recording one over, or no unshare"
  exit 77
fi

work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-systemd.XXXXXX")
chmod 0755 "$work"
cleanup() {
  # The other machine folder's service ran for real: stopped by its registry.
  ZYV_MACHINE_DIR="$work/other" "$work/other/service/zyvsc" stop ZyvNet >/dev/null 2>&1 || true
  rm -rf "$work"
}
trap cleanup EXIT
prog="$work/prog"
mkdir -p "$prog" "$work/data"
chown nobody "$work/data"
for f in zyvnet zyvnet_install.sh zyvsc; do cp "$build/manager/service/$f" "$prog/"; done
printf '1.0.37' >"$prog/version.txt"

# One call a line; the unit's state in a file, MainPID 4242 while it is active.
cat >"$work/systemctl" <<EOF
#!/bin/sh
printf '%s\n' "\$*" >>'$work/calls'
state='$work/state'
case "\$1" in
  daemon-reload) ;;
  enable) [ "\$2" = --now ] && echo active >"\$state" ;;
  start) echo active >"\$state" ;;
  stop) echo inactive >"\$state" ;;
  disable) [ "\$2" = --now ] && echo inactive >"\$state" ;;
  show)
    s=\$(cat "\$state" 2>/dev/null || echo inactive)
    pid=0
    [ "\$s" = active ] && pid=4242
    printf 'ActiveState=%s\nMainPID=%s\n' "\$s" "\$pid" ;;
  *) echo "unexpected systemctl \$*" >&2; exit 1 ;;
esac
EOF
chmod 0755 "$work/systemctl"

export work prog real
unshare -m --propagation private bash -euo pipefail <<'EOF'
fail() { echo "FAIL: $*"; exit 1; }
calls() { cat "$work/calls" 2>/dev/null; }
expect_calls() {  # the calls since the last check
  local got
  got=$(calls)
  : >"$work/calls"
  [ "$got" = "$1" ] || fail "systemctl calls: expected [$1], got [$got]"
}
mount -t tmpfs tmpfs /run/systemd
mkdir /run/systemd/system
mount --bind "$work/systemctl" "$real"
mount -t tmpfs tmpfs /etc/systemd/system
mount -t tmpfs tmpfs /var/lib
unset ZYV_MACHINE_DIR ZYV_CRASH_DIR
: >"$work/calls"

m=/var/lib/zyv
sh "$prog/zyvnet_install.sh" -Action install -From "$prog" -Exe "$m/service/zyvnet" \
  -RuntimeDir "$work/data" -ServiceVersion 1.0.37 -User nobody >"$work/out" 2>"$work/err" ||
  fail "install: $(cat "$work/err")"
[ "$(cat "$work/out")" = "copied=4" ] || fail "copy report: $(cat "$work/out")"
expect_calls "daemon-reload
enable --now zyvnet.service"
unit=/etc/systemd/system/zyvnet.service
grep -qx 'User=65534' "$unit" || fail "unit user: $(cat "$unit")"
grep -qx "ExecStart=\"$m/service/zyvnet\" service" "$unit" || fail "unit program: $(cat "$unit")"
grep -qx 'WantedBy=multi-user.target' "$unit" || fail "unit target"
grep -q '"systemd": true' "$m/scm/ZyvNet.json" || fail "record: $(cat "$m/scm/ZyvNet.json")"

zyvsc="$m/service/zyvsc"
q=$("$zyvsc" query ZyvNet)
echo "$q" | grep -qx 'STATE : 4 RUNNING' || fail "query: $q"
echo "$q" | grep -qx 'PID : 4242' || fail "query pid: $q"
expect_calls "show --property=ActiveState --property=MainPID -- zyvnet.service"

"$zyvsc" stop ZyvNet || fail "stop"
expect_calls "show --property=ActiveState --property=MainPID -- zyvnet.service
stop -- zyvnet.service"
"$zyvsc" query ZyvNet | grep -qx 'STATE : 1 STOPPED' || fail "query after stop"
: >"$work/calls"
"$zyvsc" start ZyvNet || fail "start"
expect_calls "show --property=ActiveState --property=MainPID -- zyvnet.service
start -- zyvnet.service"

# At machine start systemd brings the unit back: the registry's boot starts nothing itself.
"$zyvsc" boot >/dev/null || fail "boot"
expect_calls ""

sh "$prog/zyvnet_install.sh" -Action uninstall 2>"$work/err" || fail "uninstall: $(cat "$work/err")"
expect_calls "show --property=ActiveState --property=MainPID -- zyvnet.service
show --property=ActiveState --property=MainPID -- zyvnet.service
stop -- zyvnet.service
show --property=ActiveState --property=MainPID -- zyvnet.service
disable --now -- zyvnet.service
daemon-reload"
[ ! -e "$unit" ] || fail "the unit stayed"
[ ! -e "$m/scm/ZyvNet.json" ] || fail "the record stayed"

# Another machine folder (ZYV_MACHINE_DIR) keeps to the registry's own supervisor.
export ZYV_MACHINE_DIR="$work/other"
sh "$prog/zyvnet_install.sh" -Action install -From "$prog" -Exe "$ZYV_MACHINE_DIR/service/zyvnet" \
  -RuntimeDir "$work/data" -ServiceVersion 1.0.37 -User nobody >/dev/null 2>"$work/err" ||
  fail "install elsewhere: $(cat "$work/err")"
expect_calls ""
"$ZYV_MACHINE_DIR/service/zyvsc" query ZyvNet | grep -qx 'STATE : 4 RUNNING' || fail "supervised"
grep -q '"systemd"' "$ZYV_MACHINE_DIR/scm/ZyvNet.json" && fail "a systemd record elsewhere"
echo "systemd road: ok"
EOF
