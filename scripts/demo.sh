#!/usr/bin/env bash
# The whole system on this machine: a demo catalogue made from small text sources and served by
# the mirror double on 127.0.0.1, the zyvnet service installed into a temporary machine folder
# as its install script does and run through zyvsc, and the zyvdesk window (offscreen unless
# --display) that takes the service over and shows the installed system. It ends with one line,
# "demo: ok: …" or "demo: FAILED at <screen>: <reason>" (exit 1), after every process it started
# was stopped and checked gone by its pid.
#
# Usage: demo.sh [--display] [BUILD]
#   --display   the window on the display (make run); it runs until the window is closed
#   BUILD       the build folder (default "build")
# PEER=1 also seeds the model from a second data root through zyv-varo.
# DEMO_LIMIT  seconds the window has to reach home (default 240).
# DEMO_AT_HOME  a program run once home is shown, with --at-home, the window's pid, BUILD and
#               DEMO_AT_HOME_SECONDS (default 60), before everything stops (bench/desktop/idle.sh).
set -uo pipefail

display=0
if [ "${1-}" = --display ]; then
  display=1
  shift
fi
build=$(realpath "${1:-build}")
limit=${DEMO_LIMIT:-240}
peer=${PEER:-0}
here=$(dirname "$(realpath "$0")")

if [ "$display" = 1 ] && [ -z "${DISPLAY-}" ] && [ -z "${WAYLAND_DISPLAY-}" ]; then
  echo "run: no display (neither DISPLAY nor WAYLAND_DISPLAY is set); make demo runs the same offscreen" >&2
  exit 1
fi

desk="$build/manager/desktop/src/main/zyvdesk"
zyvnet="$build/manager/service/zyvnet"
zyvsc="$build/manager/service/zyvsc"
doubles="$build/tests/doubles/standalone/zyv-doubles"
varo="$build/p2p_udp/zyv-varo"
for p in "$desk" "$zyvnet" "$zyvsc" "$doubles" "$varo" "$(dirname "$zyvnet")/zyvnet_install.sh"; do
  if [ ! -e "$p" ]; then
    echo "demo: FAILED at start: $p is missing (build first: make build)"
    exit 1
  fi
done

work=$(mktemp -d "${TMPDIR:-/tmp}/zyv-demo.XXXXXX")
machine="$work/machine"      # ZYV_MACHINE_DIR: the service's machine folder
data="$work/data"            # the data root the window and the service share
site="$work/site"            # what the mirror serves
shots="$work/shots"
logs="$work/logs"
# The machine folder is not made here: the product's elevated step makes it.
mkdir -p "$data/config" "$site" "$shots" "$logs" "$work/home" "$work/lad/ZYV" \
  "$work/xdg-run" "$work/tmp"
chmod 0700 "$work/xdg-run"

# Everything below runs against this demo's folders only: no outside address, no real home.
export ZYV_MACHINE_DIR="$machine"
export HOME="$work/home"
export LOCALAPPDATA="$work/lad"
export XDG_RUNTIME_DIR="$work/xdg-run"
export XDG_DATA_HOME="$work/home/.local/share"
export TMPDIR="$work/tmp"
export ZYV_CRASH_DIR="$work/crash"
export ZYVUDPX_STUN=""
unset ZYV_RUNTIME ZYV_RUNTIME_DIR ZYV_HOME ZYV_GROUP_ROOT ZYV_UI_SLEEP_DAYS ZYV_SKIP_ONBOARD \
  NOTIFY_SOCKET INVOCATION_ID http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
export no_proxy="127.0.0.1,localhost" NO_PROXY="127.0.0.1,localhost"
export LANG=C.UTF-8

say() { echo "== $*"; }
started_pids=()
desk_pid=""
screen="start"
outcome=""

# --- the processes this demo started, found by pid ---------------------------------------------
# Every process that carries this demo's machine folder in its environment: the service, its
# supervisor, any seed the install started, and the doubles and the window.
demo_pids() {
  local d pid
  for d in /proc/[0-9]*; do
    pid=${d#/proc/}
    [ "$pid" = $$ ] && continue
    if { tr '\0' '\n' <"$d/environ"; } 2>/dev/null | grep -qxF "ZYV_MACHINE_DIR=$machine"; then
      # The demo's own subshells are not programs it started.
      [ "$(readlink "$d/exe" 2>/dev/null)" = "$(readlink /proc/$$/exe)" ] && continue
      echo "$pid"
    fi
  done
}
alive() { [ -n "$1" ] && kill -0 "$1" 2>/dev/null && [ "$(ps -o stat= -p "$1" 2>/dev/null | cut -c1)" != Z ]; }
wait_gone() {  # pid seconds
  local i
  for i in $(seq $(($2 * 10))); do
    alive "$1" || return 0
    sleep 0.1
  done
  ! alive "$1"
}

stop_all() {
  local leftovers=() pid
  if [ -n "$desk_pid" ] && alive "$desk_pid"; then
    say "stop the window (SIGTERM to $desk_pid)"
    kill -TERM "$desk_pid" 2>/dev/null
    # A normal close runs the last upload, bounded to 10 s.
    if ! wait_gone "$desk_pid" 15; then
      echo "the window did not end within 15 s of SIGTERM" >&2
      leftovers+=("zyvdesk:$desk_pid")
    fi
  fi
  wait "$desk_pid" 2>/dev/null
  if "$zyvsc" query ZyvNet >/dev/null 2>&1; then
    say "zyvsc stop ZyvNet"
    "$zyvsc" stop ZyvNet >"$logs/zyvsc-stop.txt" 2>&1
    cat "$logs/zyvsc-stop.txt"
    if grep -qF "run_host 正常返回（收到停服信号）" "$ZYV_CRASH_DIR"/* "$machine"/logs/* \
      "$machine"/scm/* 2>/dev/null; then
      echo "service: run_host 正常返回（收到停服信号）"
    else
      echo "service: no sign of a normal stop in its logs" >&2
      service_stop_unclean=1
    fi
  fi
  # The seeds the install started (a finished set is offered to others by a detached
  # "zyv-varo seed" of the service's copy) are the system's own: stopped here by their pid.
  for pid in $(demo_pids); do
    if [ "$(readlink "/proc/$pid/exe" 2>/dev/null)" = "$machine/service/zyv-varo" ] &&
      [ "$(tr '\0' '\n' <"/proc/$pid/cmdline" 2>/dev/null | sed -n 2p)" = seed ]; then
      say "stop the install's seed (pid $pid)"
      started_pids+=("$pid")
    fi
  done
  for pid in "${started_pids[@]}"; do
    alive "$pid" && kill -TERM "$pid" 2>/dev/null
  done
  for pid in "${started_pids[@]}"; do
    wait_gone "$pid" 5 || leftovers+=("$pid")
    wait "$pid" 2>/dev/null
  done
  # Whatever else the system started (a seed of the install) goes by its pid too.
  for pid in $(demo_pids); do
    echo "still running after the stop: $pid $(tr '\0' ' ' <"/proc/$pid/cmdline" 2>/dev/null)" >&2
    kill -TERM "$pid" 2>/dev/null
    wait_gone "$pid" 5 || kill -KILL "$pid" 2>/dev/null
    leftovers+=("$pid")
  done
  for pid in $(demo_pids); do leftovers+=("$pid"); done
  if [ ${#leftovers[@]} -gt 0 ]; then
    stop_problem="processes outlived the stop: ${leftovers[*]}"
  fi
}

finish() {
  local code=0
  stop_problem=""
  service_stop_unclean=0
  stop_all
  if [ -z "$outcome" ]; then
    outcome="demo: FAILED at $screen: interrupted"
  fi
  if [ -n "$stop_problem" ] && [[ "$outcome" == "demo: ok:"* ]]; then
    outcome="demo: FAILED at stop: $stop_problem"
  elif [ "$service_stop_unclean" = 1 ] && [[ "$outcome" == "demo: ok:"* ]]; then
    outcome="demo: FAILED at stop: the service did not report a normal stop"
  fi
  [[ "$outcome" == "demo: ok:"* ]] || code=1
  if [ "$code" = 0 ]; then
    # The screenshots and the logs stay; the demo's system goes.
    rm -rf "$machine" "$data" "$site" "$work/src" "$work/lad" "$work/home" "$work/tmp" \
      "$work/seed-root" "$work/carried"
  else
    echo "logs and folders kept in $work" >&2
  fi
  echo "$outcome"
  exit "$code"
}
trap finish EXIT
trap 'outcome="demo: FAILED at $screen: interrupted"; exit 1' INT TERM HUP

fail() {  # reason
  outcome="demo: FAILED at $screen: $*"
  exit 1
}

# --- the demo catalogue from small text sources -----------------------------------------------
say "build the demo catalogue in $site"
python3 - "$work/src" "$site" <<'EOF' || { screen=catalogue; fail "the demo packages could not be made"; }
# Text only: a runtime dependency, an application and a two-file model, each large enough that
# the downloads are seen to run (about 3 MB in all).
import os, sys, zipfile, hashlib
src, site = sys.argv[1], sys.argv[2]

def text(name, lines):
    return "".join(f"{name} {i:06d}: 安装、下载、校验，一行一行都是演示用的文字。\n" for i in range(lines))

def zip_of(path, files):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    # Stored, not deflated: the byte count over HTTP is the packages' own size.
    with zipfile.ZipFile(path, "w", zipfile.ZIP_STORED) as z:
        for name, body in files:
            info = zipfile.ZipInfo(name, date_time=(2026, 1, 1, 0, 0, 0))
            z.writestr(info, body)

zip_of(f"{site}/deps/demo-runtime-1.0.zip", [
    ("demo-runtime-1.0/bin/demo-runtime.sh", "#!/bin/sh\necho demo-runtime 1.0\n"),
    ("demo-runtime-1.0/bin/doc/readme.txt", "说明文字，安装时去掉。\n"),
    ("demo-runtime-1.0/lib/runtime.txt", text("runtime", 9000)),
    ("demo-runtime-1.0/LICENSE", "MIT\n")])
zip_of(f"{site}/apps/demo-notes-1.0.0.zip", [
    ("demo-notes/", ""),
    ("demo-notes/demo-notes.exe", "#!/bin/sh\necho 演示笔记\n"),
    ("demo-notes/data/notes.txt", text("notes", 9000))])
os.makedirs(f"{site}/models/demo-voice", exist_ok=True)
with open(f"{site}/models/demo-voice/voice.txt", "w") as f:
    f.write(text("voice", 12000))
with open(f"{site}/models/demo-voice/config.json", "w") as f:
    f.write('{"voice": "演示", "rate": 16000}\n')
EOF

say "start the doubles: mirror $site, log intake, tracker"
"$doubles" mirror "$site" >"$logs/mirror.txt" 2>&1 &
started_pids+=($!)
"$doubles" log 127.0.0.1 >"$logs/log-intake.txt" 2>&1 &
started_pids+=($!)
"$doubles" tracker 127.0.0.1 >"$logs/tracker.txt" 2>&1 &
started_pids+=($!)
first_line() {  # file prefix
  local i
  for i in $(seq 100); do
    grep -m1 "^$2 " "$1" 2>/dev/null | cut -d' ' -f2 && return 0
    sleep 0.1
  done
  return 1
}
screen=doubles
mirror=$(first_line "$logs/mirror.txt" MIRROR) || fail "the mirror did not start: $(cat "$logs/mirror.txt")"
intake=$(first_line "$logs/log-intake.txt" LOG) || fail "the log intake did not start"
tracker=$(first_line "$logs/tracker.txt" TRACKER) || fail "the tracker did not start"
echo "mirror $mirror · log intake $intake · tracker $tracker"

python3 - "$site" "$mirror" <<'EOF' || { screen=catalogue; fail "manifest.json could not be written"; }
import hashlib, json, os, sys
site, base = sys.argv[1], sys.argv[2]
def entry(rel):
    body = open(os.path.join(site, rel), "rb").read()
    return {"url": f"{base}/{rel}", "sha256": hashlib.sha256(body).hexdigest(), "size": len(body)}
runtime = {"name": "runtime", "version": "1.0",
           "extract": {"from": "demo-runtime-1.0/bin", "to": "deps/demo-runtime", "drop": "doc"}}
runtime.update(entry("deps/demo-runtime-1.0.zip"))
app = {"id": "demo-notes", "title": "演示笔记", "install_dir": "demo-notes",
       "exe": "demo-notes.exe", "version": "1.0.0"}
app.update(entry("apps/demo-notes-1.0.0.zip"))
files = []
for name in ("voice.txt", "config.json"):
    f = {"path": f"demo-voice/{name}"}
    f.update(entry(f"models/demo-voice/{name}"))
    files.append(f)
manifest = {"version": "demo-1", "layout_rev": 2.5, "apps": [app],
            "models": [{"name": "demo-voice", "files": files}], "deps": [runtime]}
tmp = os.path.join(site, ".manifest.json.tmp")
with open(tmp, "w") as f:
    json.dump(manifest, f, ensure_ascii=False, indent=1)
os.rename(tmp, os.path.join(site, "manifest.json"))
EOF

# --- PEER=1: another user's data root that holds the model and seeds it --------------------------
# Laid out as the product leaves a finished model set for sharing: the files under their
# catalogue paths in the unit's share folder ("demo-voice", the unit key of the model), seeded
# by zyv-varo with the tracker its settings name, on 127.0.0.1 and a port of the system's choice.
seed_pid=""
if [ "$peer" = 1 ]; then
  screen=seed
  seed_root="$work/seed-root"
  seed_share="$seed_root/share/demo-voice"
  mkdir -p "$seed_share/demo-voice" "$seed_root/config"
  cp "$site/models/demo-voice/voice.txt" "$site/models/demo-voice/config.json" \
    "$seed_share/demo-voice/"
  python3 - "$seed_root/config/zyv_config.json" "$tracker" <<'EOF'
import json, sys
with open(sys.argv[1], "w") as f:
    json.dump({"schema": 1, "udp.tracker": sys.argv[2]}, f)
EOF
  seed_tracker=$(python3 -c 'import json, sys; print(json.load(open(sys.argv[1]))["udp.tracker"])' \
    "$seed_root/config/zyv_config.json")
  say "seed demo-voice from $seed_root through zyv-varo (tracker $seed_tracker)"
  "$varo" seed "$seed_share" --id demo-voice --name demo-voice --tracker "$seed_tracker" \
    --port 0 --bind 127.0.0.1 >"$logs/seed.txt" 2>&1 &
  seed_pid=$!
  started_pids+=("$seed_pid")
  for _ in $(seq 100); do
    grep -q '^TRACKER you=' "$logs/seed.txt" 2>/dev/null && break
    alive "$seed_pid" || break
    sleep 0.1
  done
  grep -q '^TRACKER you=' "$logs/seed.txt" ||
    fail "the seed did not announce itself: $(tail -n 3 "$logs/seed.txt" | tr '\n' ' ')"
  echo "seed: pid $seed_pid, $(grep -m1 '^TRACKER you=' "$logs/seed.txt")"
fi

# --- the data root, its settings and location.json ---------------------------------------------
# With PEER=1 the service's fetch gets a source port of its own ("udp.port"), free on this
# machine, so that demos running side by side do not meet on the default one.
fetch_port=""
if [ "$peer" = 1 ]; then
  fetch_port=$(python3 -c 'import socket; s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
fi
python3 - "$data/config/zyv_config.json" "$work/lad/ZYV/location.json" "$data" "$mirror" \
  "$intake" "$tracker" "$fetch_port" <<'EOF'
import json, sys
cfg, loc, data, website, intake, tracker, fetch_port = sys.argv[1:8]
settings = {"schema": 1, "website": website, "log_endpoint": intake, "udp.tracker": tracker}
if fetch_port:
    settings["udp.port"] = fetch_port
with open(cfg, "w") as f:
    json.dump(settings, f)
with open(loc, "w") as f:
    json.dump({"data_root": data}, f)
EOF
chmod 0600 "$data/config/zyv_config.json"

# --- the service, installed through the product's elevated step ---------------------------------
# As root the install script runs directly; an ordinary account goes through `sudo -n`, as the
# desktop does without a display. The script makes the machine folder for this account and
# copies the service files from the carried set into it.
screen=service
say "install the service into $machine/service"
carried="$work/carried"
mkdir -p "$carried"
cp "$zyvnet" "$zyvsc" "$(dirname "$zyvnet")/zyvnet_install.sh" "$carried/"
printf '1.0.37' >"$carried/version.txt"
elevated() { if [ "$(id -u)" = 0 ]; then "$@"; else sudo -n "$@"; fi; }
elevated env ZYV_MACHINE_DIR="$machine" /bin/sh "$carried/zyvnet_install.sh" -Action install \
  -From "$carried" -Exe "$machine/service/zyvnet" -RuntimeDir "$data" -ServiceVersion 1.0.37 \
  >"$logs/install.txt" 2>&1 || fail "zyvnet_install.sh failed: $(tail -n 3 "$logs/install.txt" | tr '\n' ' ')"
# The service looks for the peer transfer program beside itself; with PEER=1 it is there (the
# deployed folder is this account's now).
[ "$peer" = 1 ] && cp "$varo" "$machine/service/"
"$zyvsc" query ZyvNet | grep -q RUNNING || fail "the service is not running after its install"
echo "service: $("$zyvsc" query ZyvNet | grep STATE | tr -s ' ')"

# --- the window ----------------------------------------------------------------------------------
screen=take_over
desk_env=(QT_QUICK_BACKEND=software)
if [ "$display" = 0 ]; then
  # The tests' large offscreen screen, so the window keeps its size.
  printf '{"screens":[{"name":"demo","x":0,"y":0,"width":1920,"height":1080,"logicalDpi":96}],"windowFrameMargins":false}\n' \
    >"$work/screen.json"
  desk_env+=("QT_QPA_PLATFORM=offscreen:configfile=$work/screen.json")
fi
say "start zyvdesk --screenshots=$shots"
env "${desk_env[@]}" "$desk" "--screenshots=$shots" >"$logs/zyvdesk.txt" 2>&1 &
desk_pid=$!
started=$(date +%s)

# The window's screen: the last screenshot it printed.
follow_screen() {
  local last
  last=$(grep -E "^$shots/[0-9]+-[a-z_]+\.png$" "$logs/zyvdesk.txt" | tail -n 1)
  if [ -n "$last" ]; then
    last=${last##*/}
    last=${last%.png}
    screen=${last#*-}
  fi
}
activity() { cat "$data/state/service_activity.json" 2>/dev/null | tr -d '\n' | tr -s ' '; }

ticked=0
reached_home=0
while :; do
  follow_screen
  now=$(date +%s)
  if ! alive "$desk_pid"; then
    wait "$desk_pid"
    code=$?
    desk_pid=""
    [ "$display" = 1 ] && [ "$reached_home" = 1 ] && break
    fail "the window ended (exit $code): $(grep -v '^/' "$logs/zyvdesk.txt" | tail -n 2 | tr '\n' ' ')"
  fi
  if [ "$ticked" = 0 ] && [ -e "$data/state/ui_last_seen" ]; then
    say "ui_last_seen is there: one tick to the service"
    python3 - "$machine/run/zyvnet.sock" <<'EOF' || fail "the service did not answer the tick"
import socket, sys, time
for attempt in range(6):  # six connects 600 ms apart, as the desktop does
    try:
        s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        s.settimeout(30)
        s.connect(sys.argv[1])
        s.sendall(b'{"cmd":"tick"}\n')
        reply = s.makefile("rb").readline()
        if reply:
            print("tick:", reply.decode("utf-8", "replace").strip())
            sys.exit(0)
    except OSError:
        pass
    time.sleep(0.6)
sys.exit(1)
EOF
    ticked=1
  fi
  if [ "$screen" = home ] && [ "$reached_home" = 0 ]; then
    reached_home=1
    home_secs=$((now - started))
    [ "$display" = 0 ] && break
  fi
  if [ "$display" = 0 ] && [ $((now - started)) -ge "$limit" ]; then
    if [ ! -e "$data/state/ui_last_seen" ]; then
      fail "no home after $limit s; the window never marked itself seen (no state/ui_last_seen), so the service was never asked to prepare"
    fi
    fail "no home after $limit s (service: $(activity))"
  fi
  sleep 0.5
done

if [ -n "${DEMO_AT_HOME-}" ]; then
  "$DEMO_AT_HOME" --at-home "$desk_pid" "$build" "${DEMO_AT_HOME_SECONDS:-60}" ||
    fail "the step at home ($DEMO_AT_HOME) failed"
fi

# --- what was installed, and from where ------------------------------------------------------
installed=()
[ -n "$(find "$data" -path '*deps/demo-runtime*' -name demo-runtime.sh 2>/dev/null | head -n 1)" ] &&
  installed+=(demo-runtime)
[ -n "$(find "$data" -name demo-notes.exe 2>/dev/null | head -n 1)" ] && installed+=(demo-notes)
[ -n "$(find "$data" -path '*demo-voice*' -name voice.txt 2>/dev/null | head -n 1)" ] &&
  installed+=(demo-voice)
if [ ${#installed[@]} -ne 3 ]; then
  fail "home is shown but not everything is installed (found: ${installed[*]:-nothing})"
fi
http_bytes=$(grep '^SERVED ' "$logs/mirror.txt" | tail -n 1 | cut -d' ' -f2)
mb() { awk -v b="${1:-0}" 'BEGIN { printf "%.1f MB", b / 1000000 }'; }
human() { local b=${1:-0}; if [ "$b" -lt 1000 ]; then echo "$b B"; else mb "$b"; fi; }
# From peers: what the service's peer fetches received and verified (each "GOT … N B ok" line of
# its udp_fetch_<unit>.log is a file whose SHA-256 matched), set beside the seed's own count of
# what it sent.
peer_bytes=$(cat "$data"/logs/udp_fetch_*.log 2>/dev/null |
  awk '/^GOT \[.*\] .* [0-9]+ B ok$/ { n += $(NF-2) } END { printf "%.0f", n + 0 }')
if [ "$peer" = 1 ]; then
  seed_sent=$(awk '/^SENT / { n += $(NF-1) } END { printf "%.0f", n + 0 }' "$logs/seed.txt")
  echo "peers: the service's fetch received $peer_bytes B (sha256 checked), the seed sent $seed_sent B"
  [ "${peer_bytes:-0}" -gt 0 ] || fail "PEER=1 but nothing came from the seed ($(grep -v '^PROGRESS' \
    "$data"/logs/udp_fetch_demo-voice.log 2>/dev/null | tail -n 2 | tr '\n' ' '))"
fi

# --- a window whose core cannot start -----------------------------------------------------------
# The same system with ZYV_HOME naming a file: the core opens no data root, and the inspect
# screen says so in place of its table (its own shots, under core-failed/).
if [ "$display" = 0 ]; then
  screen=core-failed
  say "stop the window (SIGTERM to $desk_pid); one more over a data root that cannot open"
  kill -TERM "$desk_pid" 2>/dev/null
  wait_gone "$desk_pid" 15 || fail "the window did not end within 15 s of SIGTERM"
  wait "$desk_pid" 2>/dev/null
  : >"$work/not-a-folder"
  env "${desk_env[@]}" ZYV_HOME="$work/not-a-folder" "$desk" "--screenshots=$shots/core-failed" \
    >"$logs/zyvdesk-core-failed.txt" 2>&1 &
  desk_pid=$!
  since=$(date +%s)
  until grep -qE "^$shots/core-failed/[0-9]+-inspect\.png$" "$logs/zyvdesk-core-failed.txt"; do
    alive "$desk_pid" || fail "the window ended: $(tail -n 2 "$logs/zyvdesk-core-failed.txt" | tr '\n' ' ')"
    [ $(($(date +%s) - since)) -lt 30 ] || fail "no inspect screen within 30 s"
    sleep 0.2
  done
fi

outcome="demo: ok: home in ${home_secs} s; installed demo-runtime, demo-notes, demo-voice; $(human "$http_bytes") over HTTP, $(human "$peer_bytes") from peers; shots: $shots"
exit 0
