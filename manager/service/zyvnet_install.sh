#!/bin/sh
# Registers the ZyvNet background service with the machine's service registry (zyvsc) and
# writes service.json. Ships beside the zyvnet program; the desktop runs it with full rights.
#
#   zyvnet_install.sh -Action install -Exe PROGRAM -RuntimeDir FOLDER -ServiceVersion V
#                     [-User U] [-From FOLDER]
#   zyvnet_install.sh -Action uninstall
#
# -From copies the service files (zyvnet, zyvnet_install.sh, version.txt, zyvsc and, when it is
# there, zyv-varo, which the service looks for beside itself) from FOLDER
# into the deployed folder first and prints one line "copied=N", then one "fail=NAME: WHY" per
# file that could not be copied; when no program is deployed after the copy it fails with
# "服务件搬不到 …". Nothing else goes to standard output.
#
# With full rights the script lays out the machine folder for the service's user U (the one
# who asked, under sudo or pkexec): the folder itself and service/, run/, logs/ and scm/ in
# it belong to U and only U and root may write them. Everything written inside is written as
# U; root itself only creates the folder, hands it over and moves aside what belongs to
# someone else. Every value is taken as data: nothing of it is ever evaluated.
set -eu

action=""
exe=""
runtime_dir=""
version=""
user=""
from=""
while [ "$#" -gt 0 ]; do
  case "$1" in
    -Action) action="${2-}" ;;
    -Exe) exe="${2-}" ;;
    -RuntimeDir) runtime_dir="${2-}" ;;
    -ServiceVersion) version="${2-}" ;;
    -User) user="${2-}" ;;
    -From) from="${2-}" ;;
    *) echo "未知参数：$1" >&2; exit 2 ;;
  esac
  [ "$#" -ge 2 ] || { echo "参数 $1 缺值" >&2; exit 2; }
  shift 2
done

name=ZyvNet
default_machine=/var/lib/zyv
machine="${ZYV_MACHINE_DIR:-}"
case "$machine" in
  *[![:space:]]*) ;;
  *) machine=$default_machine ;;
esac
case "$machine" in
  /*) ;;
  *) echo "机器目录必须是绝对路径：$machine" >&2; exit 2 ;;
esac

# The registry's command line by its absolute path: beside this script (the service files
# carry it), else in the bin/ folder of an installed tree. A search path is never used: the
# elevation resets it, and with full rights it would run whatever comes first.
here=$(CDPATH= cd -- "$(dirname -- "$0")" && pwd -P)
if [ -x "$here/zyvsc" ] && [ -f "$here/zyvsc" ]; then
  zyvsc="$here/zyvsc"
elif [ -x "$here/../bin/zyvsc" ] && [ -f "$here/../bin/zyvsc" ]; then
  zyvsc="$here/../bin/zyvsc"
else
  echo "找不到 zyvsc（$here/zyvsc）" >&2
  exit 3
fi
root=0
[ "$(id -u)" -eq 0 ] && root=1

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

# systemd keeps the service only for the machine's own folder: a folder named by
# ZYV_MACHINE_DIR (a test, a copy beside the real one) never touches the machine's units.
unit=/etc/systemd/system/zyvnet.service
use_systemd=0
if [ "$root" = 1 ] && [ -d /run/systemd/system ] && [ ! -L /run/systemd/system ] &&
  [ "$machine" = "$default_machine" ]; then
  use_systemd=1
fi

remove_old() {
  if "$zyvsc" query "$name" >/dev/null 2>&1; then
    "$zyvsc" stop "$name" >/dev/null 2>&1 || true
    "$zyvsc" delete "$name" >&2
  fi
  if [ "$use_systemd" = 1 ] && [ -f "$unit" ]; then
    systemctl disable --now zyvnet.service >/dev/null 2>&1 || true
    rm -f -- "$unit"
    systemctl daemon-reload >/dev/null 2>&1 || true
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
if [ -n "$from" ]; then
  case "$from" in
    /*) ;;
    *) echo "-From 必须是绝对路径：$from" >&2; exit 2 ;;
  esac
  [ -d "$from" ] || { echo "服务件目录不存在：$from" >&2; exit 2; }
fi

if [ -z "$user" ]; then
  user="${SUDO_USER:-}"
  if [ -z "$user" ] && [ -n "${PKEXEC_UID:-}" ]; then
    user=$(id -un -- "$PKEXEC_UID")
  fi
  [ -n "$user" ] || user=$(id -un)
fi
id -u -- "$user" >/dev/null 2>&1 || { echo "没有这个用户：$user" >&2; exit 2; }
uid=$(id -u -- "$user")
gid=$(id -g -- "$user")
if [ "$root" = 0 ] && [ "$uid" != "$(id -u)" ]; then
  echo "没有管理员权限，不能为 $user 安装" >&2
  exit 2
fi

# A command as the service's user. Root runs nothing of theirs and writes nothing of theirs
# itself.
as_user() {
  if [ "$root" = 1 ] && [ "$uid" != 0 ]; then
    prog=$1
    case "$prog" in
      /*) ;;
      *) prog=$(command -v -- "$prog") ;;
    esac
    shift
    "$zyvsc" run-as "$user" "$prog" "$@"
  else
    "$@"
  fi
}

owner_of() { stat -c %u -- "$1"; }

remove_old
umask 022

# --- the machine folder and the folders in it, for the service's user ---------------------------
if [ "$root" = 1 ]; then
  if [ -L "$machine" ]; then
    echo "机器目录不能是链接：$machine" >&2
    exit 4
  fi
  mkdir -p -- "$machine"
  parent=$(CDPATH= cd -P -- "$(dirname -- "$machine")" && pwd -P)
  # From here on root works inside the folder it checked, whatever is renamed around it.
  cd -P -- "$machine"
  if [ "$(pwd -P)" != "${parent%/}/$(basename -- "$machine")" ]; then
    echo "机器目录不能是链接：$machine" >&2
    exit 4
  fi
  # install.log of root's, made before the folder was handed over (by a desktop that ran as
  # root): the user's from now on. Only while nobody but root may change the folder's entries.
  if [ "$(owner_of .)" = 0 ] && [ -f install.log ] && [ ! -L install.log ] &&
    [ "$(stat -c %h -- install.log)" = 1 ] && [ "$(owner_of install.log)" = 0 ]; then
    case "$(stat -c %A -- .)" in
      ?????w???? | ????????w?) ;;
      *) chown -h -- "$uid:$gid" install.log ;;
    esac
  fi
  chown -h -- "$uid:$gid" .
  as_user chmod 0755 -- "$machine"
  for entry in service:0755 run:0750 logs:0750 scm:0755; do
    sub=${entry%%:*}
    mode=${entry#*:}
    # What an earlier run left for another account (root's crash folder, say) is moved aside
    # untouched: the user gets a folder of its own.
    if [ -e "$sub" ] || [ -L "$sub" ]; then
      if [ -L "$sub" ] || [ ! -d "$sub" ] || [ "$(owner_of "$sub")" != "$uid" ]; then
        rm -rf -- ".$sub.old"
        mv -- "$sub" ".$sub.old"
      fi
    fi
    as_user mkdir -p -- "$machine/$sub"
    as_user chmod "$mode" -- "$machine/$sub"
  done
  # install.log is appended to by the user's desktop: one that belongs to someone else goes.
  if [ -e install.log ] && [ "$(owner_of install.log)" != "$uid" ]; then
    mv -f -- install.log .install.log.old
  fi
else
  mkdir -p -- "$machine"
fi

# --- the service files ----------------------------------------------------------------------------
deployed="$machine/service"
if [ -n "$from" ]; then
  as_user mkdir -p -- "$deployed"
  copied=0
  fails=""
  for f in zyvnet zyvnet_install.sh version.txt zyvsc zyv-varo; do
    [ -f "$from/$f" ] || continue
    if [ "$(cd -P -- "$from" && pwd -P)/$f" = "$(cd -P -- "$deployed" && pwd -P)/$f" ]; then
      continue
    fi
    if [ -f "$deployed/$f" ] && cmp -s -- "$from/$f" "$deployed/$f"; then continue; fi
    mode=0755
    [ "$f" = version.txt ] && mode=0644
    n=0
    why=""
    until why=$( { as_user rm -f -- "$deployed/.$f.tmp" &&
      as_user cp -- "$from/$f" "$deployed/.$f.tmp" &&
      as_user chmod "$mode" -- "$deployed/.$f.tmp" &&
      as_user mv -f -- "$deployed/.$f.tmp" "$deployed/$f"; } 2>&1); do
      n=$((n + 1))
      if [ "$n" -gt 2 ]; then
        why=$(printf '%s' "$why" | tr '\n' ' ')
        fails="$fails$f: ${why:-复制失败}
"
        break
      fi
      sleep 2
    done
    [ "$n" -gt 2 ] || copied=$((copied + 1))
  done
  if [ ! -f "$exe" ]; then
    list=$(printf '%s' "$fails" | awk 'NF { printf "%s%s", sep, $0; sep = "；" }')
    echo "服务件搬不到 $deployed（$list）。这一步需要管理员权限" >&2
    exit 5
  fi
  printf 'copied=%s\n' "$copied"
  printf '%s' "$fails" | while IFS= read -r line; do
    [ -n "$line" ] && printf 'fail=%s\n' "$line"
  done
fi
[ -f "$exe" ] || { echo "程序不存在：$exe" >&2; exit 2; }
# The registry's command line of the deployed files runs the service from now on.
if [ -x "$deployed/zyvsc" ] && [ -f "$deployed/zyvsc" ]; then
  svc="$deployed/zyvsc"
else
  svc="$zyvsc"
fi

systemd_flag=""
[ "$use_systemd" = 1 ] && systemd_flag=--systemd
as_user "$svc" create --user="$user" $systemd_flag "$name" "$exe" service >&2
as_user "$svc" failure "$name" restart >&2

# service.json, replaced in one step so the service and the desktop never read half of it.
tmp=$(as_user mktemp "$machine/.service.json.XXXXXX")
{
  printf '{\n'
  printf '  "exe": %s,\n' "$(json_str "$exe")"
  printf '  "runtime_dir": %s,\n' "$(json_str "$runtime_dir")"
  printf '  "version": %s\n' "$(json_str "$version")"
  printf '}\n'
} | as_user tee -- "$tmp" >/dev/null
as_user chmod 0644 -- "$tmp"
# The desktop changes "runtime_dir" in place under service.json.lock; the replacement waits for
# that change to end rather than landing between its read and its write. The lock file is the
# user's and private to them, as the desktop makes it.
if command -v flock >/dev/null 2>&1; then
  (umask 077 && as_user flock -w 30 "$machine/service.json.lock" mv -f -- "$tmp" "$machine/service.json")
else
  as_user mv -f -- "$tmp" "$machine/service.json"
fi

if [ "$use_systemd" = 1 ]; then
  # The unit is the service on this machine: enabled, so it comes back after a reboot.
  unit_value() {
    case "$1" in
      *[\"\\]* | *'
'*) echo "systemd 单元里放不下这个值：$1" >&2; exit 4 ;;
    esac
    printf '"%s"' "$(printf '%s' "$1" | sed -e 's/%/%%/g' -e 's/\$/$$/g')"
  }
  exec_value=$(unit_value "$exe")
  {
    printf '[Unit]\nDescription=ZYV background service (ZyvNet)\n'
    printf 'After=network-online.target\nWants=network-online.target\n\n'
    printf '[Service]\nType=notify\nNotifyAccess=main\nUser=%s\n' "$uid"
    printf 'ExecStart=%s service\n' "$exec_value"
    printf 'Restart=on-failure\nRestartSec=5\nTimeoutStopSec=10\nKillSignal=SIGTERM\n'
    printf 'NoNewPrivileges=yes\n\n[Install]\nWantedBy=multi-user.target\n'
  } >"$unit.tmp"
  mv -f -- "$unit.tmp" "$unit"
  systemctl daemon-reload >&2
  systemctl enable --now zyvnet.service >&2
else
  "$svc" start "$name" >&2
fi
