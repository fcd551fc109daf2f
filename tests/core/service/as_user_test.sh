#!/usr/bin/env bash
# The service roads as an ordinary user, end to end: two accounts this test makes, a machine
# folder that does not exist under a folder only root may write, the programs in a prefix of
# their own, and the elevated step through `sudo -n` with a rule for the first account alone
# (in a mount namespace, so the rule exists for this test only). As that account: the take-over
# installs the service through one elevated step, the service runs as the account with its
# socket (0660, the account's), a tick reaches it, an upgrade replaces it, a data-root switch
# rewrites runtime_dir without elevation and the service follows, the removal removes it. The
# other account cannot connect to the socket or change a file of the machine folder. A second
# round starts from a machine folder whose logs/ an earlier root run left (with a wrapper and
# an "OK" result of its own in it): nothing of it is run or read.
#
# Usage: as_user_test.sh BUILD
set -euo pipefail
build=$(realpath "$1")
if [ "$(id -u)" != 0 ]; then
  echo "SKIP: making accounts needs root"
  exit 77
fi
for tool in sudo runuser unshare useradd userdel python3; do
  command -v "$tool" >/dev/null || { echo "SKIP: no $tool"; exit 77; }
done
driver="$build/tests/core/service/zyv_service_as_user_driver"

work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-as-user.XXXXXX")
chmod 0755 "$work"
a="zyv$$a"
b="zyv$$b"
made_users=()
cleanup() {
  local pid
  # Whatever still runs as the test's accounts was started by this test.
  for user in "${made_users[@]}"; do
    for pid in $(ps -o pid= -u "$user" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null || true; done
  done
  for user in "${made_users[@]}"; do userdel "$user" >/dev/null 2>&1 || true; done
  rm -rf "$work"
}
trap cleanup EXIT
for user in "$a" "$b"; do
  useradd --system --no-create-home --home-dir "$work/home-$user" --shell /usr/sbin/nologin \
    "$user"
  made_users+=("$user")
  mkdir -p "$work/home-$user/lad" "$work/tmp-$user"
  chown -R "$user:" "$work/home-$user" "$work/tmp-$user"
  chmod 0700 "$work/home-$user" "$work/tmp-$user"
done

# The product as `make install` lays it out, in a prefix of root's: the programs in bin/, the
# service files the take-over carries in lib/zyv/.
prefix="$work/prefix"
cmake --install "$build" --prefix "$prefix" >"$work/install.txt" 2>&1 ||
  { cat "$work/install.txt" >&2; exit 1; }
carried="$prefix/lib/zyv"
[ -f "$carried/zyvnet" ] && [ -f "$carried/version.txt" ] || { echo "no service files in $carried"; exit 1; }

# The machine folder's parent: only root may write it.
mkdir -m 0755 "$work/sys"
machine="$work/sys/machine"
for d in data-1 data-2; do
  mkdir -p "$work/$d"
  chown "$a:" "$work/$d"
done

mkdir -m 0755 "$work/sudoers.d"
printf '%s ALL=(root) NOPASSWD: ALL\n' "$a" >"$work/sudoers.d/zyv-as-user"
chmod 0440 "$work/sudoers.d/zyv-as-user"

export work machine prefix carried driver a b
unshare -m --propagation private bash -euo pipefail <<'EOF'
fail() {
  echo "FAIL: $*"
  [ -f "$machine/install.log" ] && tail -n 20 "$machine/install.log"
  exit 1
}
mount --bind "$work/sudoers.d" /etc/sudoers.d
as() {  # user command...
  local user=$1
  shift
  runuser -u "$user" -- env -i PATH=/usr/bin:/bin LANG=C.UTF-8 HOME="$work/home-$user" \
    LOCALAPPDATA="$work/home-$user/lad" TMPDIR="$work/tmp-$user" ZYV_MACHINE_DIR="$machine" \
    "$@"
}
step() {  # expected-answer verb [data]
  local want=$1 got
  shift
  got=$(as "$a" "$driver" "$prefix/bin" "$@" 2>"$work/err") || fail "$*: $(cat "$work/err")"
  case "$got" in
    $want) echo "ok: $* -> $got" ;;
    *) fail "$*: expected $want, got $got" ;;
  esac
}
# The end of each elevated step (its start line comes before the first one has made the folder).
elevations() { grep -c '提权安装进程已结束' "$machine/install.log" 2>/dev/null || true; }
service_pid() { ZYV_MACHINE_DIR="$machine" "$prefix/bin/zyvsc" query ZyvNet | sed -n 's/^PID : //p'; }
owner() { stat -c %U -- "$1"; }
mode() { stat -c %a -- "$1"; }

one_round() {
  step '已接管后台服务（本机还没有后台服务）' takeover "$work/data-1"
  [ "$(elevations)" = 1 ] || fail "elevated steps: $(elevations)"
  pid=$(service_pid)
  [ -n "$pid" ] && [ "$pid" != 0 ] || fail "no service process"
  [ "$(stat -c %U "/proc/$pid")" = "$a" ] || fail "the service runs as $(stat -c %U "/proc/$pid")"
  sock="$machine/run/zyvnet.sock"
  [ -S "$sock" ] || fail "no socket"
  [ "$(mode "$sock")" = 660 ] && [ "$(owner "$sock")" = "$a" ] ||
    fail "socket $(mode "$sock") $(owner "$sock")"
  for d in "$machine" "$machine/service" "$machine/run" "$machine/logs" "$machine/scm"; do
    [ "$(owner "$d")" = "$a" ] || fail "$d belongs to $(owner "$d")"
  done
  [ "$(mode "$machine/run")" = 750 ] || fail "run/ is $(mode "$machine/run")"
  # The peer transfer program came along: the service looks for it beside itself.
  cmp -s "$prefix/bin/zyv-varo" "$machine/service/zyv-varo" || fail "zyv-varo was not deployed"
  step '*"kicked":true*' tick

  # The other account: no connection, no file of the machine folder to change.
  as "$b" python3 - "$sock" <<'PY' || fail "the other account connected to the socket"
import socket, sys
s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
try:
    s.connect(sys.argv[1])
except PermissionError:
    sys.exit(0)
sys.exit(1)
PY
  writable=$(as "$b" find "$machine" -writable 2>/dev/null || true)
  [ -z "$writable" ] || fail "the other account may write: $writable"
  as "$b" touch "$machine/intruder" 2>/dev/null && fail "the other account made a file"

  printf '1.0.38' >"$carried/version.txt"
  step '后台服务已从 1.0.37 换成 1.0.38' swap "$work/data-1"
  [ "$(service_pid)" != "$pid" ] || fail "the upgrade did not replace the service"
  [ "$(elevations)" = 2 ] || fail "elevated steps after the upgrade: $(elevations)"

  step '后台服务已是本版' switch "$work/data-2"
  [ "$(elevations)" = 2 ] || fail "the switch took an elevated step"
  grep -q "\"runtime_dir\": \"$work/data-2\"" "$machine/service.json" || fail "runtime_dir"
  [ "$(owner "$machine/service.json")" = "$a" ] || fail "service.json belongs to someone else"
  step '*"kicked":true*' tick
  [ -f "$work/data-2/state/device.id" ] || fail "the service did not open the new root"

  step '系统服务 ZyvNet 已卸载（管理器将按门禁禁止使用）' uninstall
  ZYV_MACHINE_DIR="$machine" "$prefix/bin/zyvsc" query ZyvNet >/dev/null 2>&1 && fail "still registered"
  # (An ended supervisor whose parent is gone may wait as a zombie for init to reap it.)
  # ps ends with status 1 when the account has no process left at all: that is the good case.
  left=$(ps -o pid=,stat=,args= -u "$a" | awk '$2 !~ /^Z/' || true)
  [ -z "$left" ] || fail "processes of $a remain: $left"
  printf '1.0.37' >"$carried/version.txt"
}

echo "== round 1: no machine folder"
[ ! -e "$machine" ] || fail "the machine folder is there already"
one_round

echo "== round 2: logs/ of an earlier root run"
rm -rf "$machine"
mkdir -p "$machine/logs"
printf '#!/bin/sh\ntouch %s/stale-ran\nprintf OK > "$res"\n' "$work" >"$machine/logs/swap_step.sh"
printf 'OK\n' >"$machine/logs/swap_result.txt"
echo "panic from a root run" >"$machine/logs/panic.log"
one_round
[ ! -e "$work/stale-ran" ] || fail "the stale wrapper ran"
echo "as user: ok"
EOF
