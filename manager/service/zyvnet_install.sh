#!/bin/sh
# Registers the ZyvNet background service with the machine's service registry (zyvsc) and
# writes service.json. Ships beside the zyvnet program; the desktop runs it with full rights.
#
#   zyvnet_install.sh -Action install -Exe PROGRAM -RuntimeDir FOLDER -ServiceVersion V [-User U]
#   zyvnet_install.sh -Action uninstall
#
# Every value is taken as data: nothing of it is ever evaluated.
set -eu

action=""
exe=""
runtime_dir=""
version=""
user=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    -Action) action="${2-}" ;;
    -Exe) exe="${2-}" ;;
    -RuntimeDir) runtime_dir="${2-}" ;;
    -ServiceVersion) version="${2-}" ;;
    -User) user="${2-}" ;;
    *) echo "未知参数：$1" >&2; exit 2 ;;
  esac
  [ "$#" -ge 2 ] || { echo "参数 $1 缺值" >&2; exit 2; }
  shift 2
done

name=ZyvNet
machine="${ZYV_MACHINE_DIR:-}"
case "$machine" in
  *[![:space:]]*) ;;
  *) machine=/var/lib/zyv ;;
esac

here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd)
if [ -x "$here/zyvsc" ]; then
  zyvsc="$here/zyvsc"
elif zyvsc=$(command -v zyvsc); then
  :
else
  echo "找不到 zyvsc" >&2
  exit 3
fi

# A JSON string of "$1": quotes, backslashes and control characters escaped, other bytes kept.
json_str() {
  V="$1" awk 'BEGIN {
    s = ENVIRON["V"]; ctl = ""
    for (i = 1; i < 32; i++) ctl = ctl sprintf("%c", i)
    out = ""
    n = length(s)
    for (i = 1; i <= n; i++) {
      c = substr(s, i, 1)
      if (c == "\\") out = out "\\\\"
      else if (c == "\"") out = out "\\\""
      else if (c == "\n") out = out "\\n"
      else if (c == "\r") out = out "\\r"
      else if (c == "\t") out = out "\\t"
      else if ((k = index(ctl, c)) > 0) out = out sprintf("\\u%04x", k)
      else out = out c
    }
    printf "\"%s\"", out
  }'
}

remove_old() {
  if "$zyvsc" query "$name" >/dev/null 2>&1; then
    "$zyvsc" stop "$name" >/dev/null 2>&1 || true
    "$zyvsc" delete "$name"
  fi
}

case "$action" in
  install) ;;
  uninstall)
    remove_old
    exit 0
    ;;
  *) echo "未知操作：$action" >&2; exit 2 ;;
esac

[ -n "$exe" ] || { echo "缺 -Exe" >&2; exit 2; }
case "$exe" in
  /*) ;;
  *) echo "-Exe 必须是绝对路径：$exe" >&2; exit 2 ;;
esac
[ -f "$exe" ] || { echo "程序不存在：$exe" >&2; exit 2; }

if [ -z "$user" ]; then
  user="${SUDO_USER:-}"
  if [ -z "$user" ] && [ -n "${PKEXEC_UID:-}" ]; then
    user=$(id -un -- "$PKEXEC_UID")
  fi
  [ -n "$user" ] || user=$(id -un)
fi
id -u -- "$user" >/dev/null 2>&1 || { echo "没有这个用户：$user" >&2; exit 2; }
group=$(id -gn -- "$user")

# The service's files belong to the account it runs as, and nobody else may change them.
# With full rights nothing in the user's folder is followed or changed by root itself: links
# are never followed (chown -h, files that are links skipped) and the modes are set as the user.
as_user() {
  if [ "$(id -u)" -eq 0 ] && [ "$user" != root ]; then
    prog=$(command -v "$1")
    shift
    "$zyvsc" run-as "$user" "$prog" "$@"
  else
    "$@"
  fi
}
umask 022
mkdir -p -- "$machine"
dir=$(dirname -- "$exe")
if [ "$(id -u)" -eq 0 ]; then
  chown -h -- "$user:$group" "$dir"
  for f in "$dir"/zyvnet "$dir"/zyvnet_install.sh "$dir"/version.txt; do
    if [ -f "$f" ] && [ ! -L "$f" ]; then chown -h -- "$user:$group" "$f"; fi
  done
fi
as_user chmod 0755 -- "$dir"
for f in "$dir"/zyvnet "$dir"/zyvnet_install.sh; do
  if [ -f "$f" ] && [ ! -L "$f" ]; then as_user chmod 0755 -- "$f"; fi
done
if [ -f "$dir/version.txt" ] && [ ! -L "$dir/version.txt" ]; then
  as_user chmod 0644 -- "$dir/version.txt"
fi

remove_old
"$zyvsc" create --user="$user" "$name" "$exe" service
"$zyvsc" failure "$name" restart

# service.json, replaced in one step so the service and the desktop never read half of it.
tmp=$(mktemp "$machine/.service.json.XXXXXX")
{
  printf '{\n'
  printf '  "exe": %s,\n' "$(json_str "$exe")"
  printf '  "runtime_dir": %s,\n' "$(json_str "$runtime_dir")"
  printf '  "version": %s\n' "$(json_str "$version")"
  printf '}\n'
} > "$tmp"
chmod 0644 -- "$tmp"
if [ "$(id -u)" -eq 0 ]; then
  chown -h -- "$user:$group" "$tmp"
fi
mv -f -- "$tmp" "$machine/service.json"

# On machines that run systemd the unit is kept in step with the program and the user.
if [ -d /run/systemd/system ] && [ "$machine" = /var/lib/zyv ] && [ "$(id -u)" -eq 0 ]; then
  unit=/etc/systemd/system/zyvnet.service
  {
    printf '[Unit]\nDescription=ZYV background service (ZyvNet)\n'
    printf 'After=network-online.target\nWants=network-online.target\n\n'
    printf '[Service]\nType=notify\nNotifyAccess=main\nUser=%s\n' "$user"
    printf 'ExecStart=%s service\n' "$exe"
    printf 'Restart=on-failure\nRestartSec=5\nTimeoutStopSec=10\nKillSignal=SIGTERM\n'
    printf 'NoNewPrivileges=yes\n\n[Install]\nWantedBy=multi-user.target\n'
  } > "$unit.tmp"
  mv -f -- "$unit.tmp" "$unit"
  systemctl daemon-reload >/dev/null 2>&1 || true
fi

"$zyvsc" start "$name"
