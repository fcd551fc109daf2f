#!/usr/bin/env bash
# Network-namespace lab for zyv-varo: a "wan" bridge with a tracker and three STUN servers,
# home networks behind nftables NATs of every kind, and a public host; then the scenarios.
#
#   netlab.sh --varo PATH --doubles PATH [--scenarios 1,2,3,4,5] [--big] [--poll N]
#             [--logs DIR] [--bare-nat] [--poll-probe LIST]
#             [--delay MS] [--loss PERCENT] [--big-mib N]   (scenario 6; defaults 50, 1, 256)
#             [--bench CC_BENCH] [--bench-limit SECONDS]     (scenario 8; default 120)
#
#   1  `zyv-varo nat` in every host prints the kind of its network
#   2  cone seed, cone fetcher: the fetch completes only through the punch (diff -r clean)
#   3  the same with a tracker that hides downloaders from seeds: no punch, the fetch fails
#   4  cone seed with a symmetric fetcher (port-restricted filtering defeats it), and a public
#      seed with the same symmetric fetcher (works)
#   5  `selftest --echo` from a cone and a symmetric home to a public echo seed: relay=PASS
#   6  (--big only) 50 ms delay and 1 % loss on both home wan links, 256 MiB fetch, MB/s
#      next to the same fetch over loopback
#   7  (--poll-probe LIST only) for each seed poll interval in LIST: a fetch whose first
#      connect wait is the one to the seed's public address starts right after a seed
#      announce, so the seed's punch lands about one interval into that 25 s wait
#   8  (--bench only) the fetch with each congestion controller (CUBIC, BBR, BBRv2; the
#      program bench/netlab/cc_bench.cc) over loopback, a clean and a lossy link (--delay on
#      each home wan link, --loss on each home router), --big-mib MiB from a seed in one home
#      to a fetch in the other (the seed's router forwards the ports, so no punch is needed),
#      next to iperf3 TCP (CUBIC and BBR) on the same path in the same run. A fetch that
#      takes longer than --bench-limit is cut there; its rate is what arrived by then
#
# Exit codes: 0 every scenario passed, 1 one failed, 77 the machine cannot run the lab.
# Everything lives in namespaces named after this process; the trap removes them, their
# links and every process in them. Addresses: 198.51.100.0/24 (documentation range) on the
# wan, 10.x inside the homes. The root namespace is never touched, so nothing leaves the lab.
set -uo pipefail

VARO=""
DOUBLES=""
SCENARIOS="1,2,3,4,5"
BIG=0
POLL=2
LOGS=""
BARE_NAT=0
POLL_PROBE=""
DELAY_MS=50
LOSS_PCT=1
BIG_MIB=256
CC_BENCH=""
BENCH_LIMIT=120
SKIP=77

die() {
  echo "netlab: $*" >&2
  exit 1
}
skip() {
  echo "netlab: SKIP: $*"
  exit "$SKIP"
}

while [ $# -gt 0 ]; do
  case "$1" in
    --varo) VARO="$2"; shift 2 ;;
    --doubles) DOUBLES="$2"; shift 2 ;;
    --scenarios) SCENARIOS="$2"; shift 2 ;;
    --big) BIG=1; shift ;;
    --poll) POLL="$2"; shift 2 ;;
    --logs) LOGS="$2"; shift 2 ;;
    --bare-nat) BARE_NAT=1; shift ;;
    --poll-probe) POLL_PROBE="$2"; shift 2 ;;
    --delay) DELAY_MS="$2"; shift 2 ;;
    --loss) LOSS_PCT="$2"; shift 2 ;;
    --big-mib) BIG_MIB="$2"; shift 2 ;;
    --bench) CC_BENCH="$2"; shift 2 ;;
    --bench-limit) BENCH_LIMIT="$2"; shift 2 ;;
    *) die "unknown option $1" ;;
  esac
done
[ "$BIG" = 1 ] && SCENARIOS="$SCENARIOS,6"
[ -n "$POLL_PROBE" ] && SCENARIOS="$SCENARIOS,7"
if [ -n "$CC_BENCH" ]; then
  SCENARIOS="$SCENARIOS,8"
  [ -x "$CC_BENCH" ] || die "--bench: no program at '$CC_BENCH'"
  CC_BENCH="$(readlink -f "$CC_BENCH")"
fi
[ -x "$VARO" ] || die "--varo: no program at '$VARO'"
[ -x "$DOUBLES" ] || die "--doubles: no program at '$DOUBLES'"
VARO="$(readlink -f "$VARO")"
DOUBLES="$(readlink -f "$DOUBLES")"

# --- can this machine run it? -------------------------------------------------------------
for tool in ip nft timeout python3 diff; do
  command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (scripts/install-deps.sh)"
done
if [ "$BIG" = 1 ] || [ -n "$CC_BENCH" ]; then
  for tool in vde_switch wirefilter; do
    command -v "$tool" >/dev/null 2>&1 || skip "$tool is not installed (vde-switch, vde-wirefilter)"
  done
fi
P="zyvlab$$"
# Namespaces of an earlier run whose script is gone (killed before its trap ran): remove
# them and end what still runs inside them, so that runs never pile up.
for ns in $(ip netns list 2>/dev/null | awk '{print $1}' | grep -E '^zyvlab[0-9]+(wan|pub|probe|r[a-z0-9]{2}|h[a-z0-9]{2})$'); do
  owner="${ns#zyvlab}"
  owner="${owner%%[a-z]*}"
  [ "$owner" = "$$" ] && continue
  kill -0 "$owner" 2>/dev/null && continue
  for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  ip netns del "$ns" 2>/dev/null && echo "netlab: removed the stale namespace $ns"
done
if ! ip netns add "${P}probe" 2>/dev/null; then
  skip "network namespaces are not allowed here (ip netns add failed; needs root or CAP_SYS_ADMIN)"
fi
ip netns del "${P}probe" 2>/dev/null
if ! ip netns add "${P}probe" 2>/dev/null ||
  ! ip netns exec "${P}probe" nft list tables >/dev/null 2>&1; then
  ip netns del "${P}probe" 2>/dev/null
  skip "nftables does not work inside a network namespace here"
fi
ip netns del "${P}probe" 2>/dev/null

# --- bookkeeping and cleanup ---------------------------------------------------------------
WORK="$(mktemp -d "${TMPDIR:-/tmp}/zyv-netlab.XXXXXX")"
[ -n "$LOGS" ] || LOGS="$WORK/logs"
mkdir -p "$LOGS"
rm -f "$LOGS"/*.log
NSLIST=()
PIDS=()

cleanup() {
  set +e
  local pid ns
  for pid in "${PIDS[@]}"; do kill -TERM "$pid" 2>/dev/null; done
  # Whatever still runs in our namespaces (seeds, vde_switch daemons, wirefilters) was
  # started by this script: end it by process id.
  for ns in "${NSLIST[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -TERM "$pid" 2>/dev/null; done
  done
  sleep 0.3
  for ns in "${NSLIST[@]}"; do
    for pid in $(ip netns pids "$ns" 2>/dev/null); do kill -KILL "$pid" 2>/dev/null; done
  done
  for pid in "${PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  # Deleting a namespace removes its veth pairs, taps and bridges with it.
  for ns in "${NSLIST[@]}"; do ip netns del "$ns" 2>/dev/null; done
  rm -rf "$WORK/units" "$WORK/out" "$WORK/vde"
  case "$LOGS" in "$WORK"/*) ;; *) rm -rf "$WORK" ;; esac
}
trap cleanup EXIT
trap 'exit 130' INT TERM

# nsx NS CMD...: run in a namespace (ip netns exec execs, so $! is the program's own pid).
nsx() {
  local ns="$1"
  shift
  ip netns exec "$ns" "$@"
}
mkns() {
  ip netns add "$1" || die "ip netns add $1"
  NSLIST+=("$1")
  nsx "$1" ip link set lo up
  nsx "$1" sysctl -qw net.ipv6.conf.all.disable_ipv6=1 2>/dev/null || true
}
# wait_for FILE REGEX SECONDS: poll a log for a line, bounded.
wait_for() {
  local file="$1" re="$2" limit="$3" i
  for ((i = 0; i < limit * 10; i++)); do
    grep -qE -- "$re" "$file" 2>/dev/null && return 0
    sleep 0.1
  done
  return 1
}
now_ms() { date +%s%3N; }

# --- topology ------------------------------------------------------------------------------
WAN="${P}wan"
PUB_NS="${P}pub"
TRACKER_IP=198.51.100.2
STUN_IPS=(198.51.100.3 198.51.100.4 198.51.100.5)
PUB_IP=198.51.100.20
# home name, NAT kind, router wan address(es), LAN prefix
HOMES=(c1 c2 sy cg un)
declare -A KIND=([c1]=cone [c2]=cone [sy]=symmetric [cg]=cgnat [un]=unknown)
declare -A WANIP=([c1]=198.51.100.11 [c2]=198.51.100.12 [sy]=198.51.100.13 [cg]=198.51.100.14
  [un]=198.51.100.15)
declare -A LANNET=([c1]=10.1.0 [c2]=10.2.0 [sy]=10.3.0 [cg]=10.4.0 [un]=10.5.0)
CG_EXTRA=(198.51.100.41 198.51.100.42)

mkns "$WAN"
nsx "$WAN" ip link add br0 type bridge
nsx "$WAN" ip link set br0 up
nsx "$WAN" ip addr add 198.51.100.1/24 dev br0
for a in "$TRACKER_IP" "${STUN_IPS[@]}"; do nsx "$WAN" ip addr add "$a/24" dev br0; done

# A router: wan0 on the wan bridge, lan0 to its one host, NAT and a home-router firewall.
mkhome() {
  local h="$1" r="${P}r$1" n="${P}h$1" lan="${LANNET[$1]}"
  mkns "$r"
  mkns "$n"
  nsx "$WAN" ip link add "p$h" type veth peer name wan0 netns "$r"
  nsx "$WAN" ip link set "p$h" master br0 up
  nsx "$r" ip addr add "${WANIP[$h]}/24" dev wan0
  if [ "$h" = cg ]; then
    for a in "${CG_EXTRA[@]}"; do nsx "$r" ip addr add "$a/24" dev wan0; done
  fi
  nsx "$r" ip link set wan0 up
  nsx "$r" ip link add lan0 type veth peer name eth0 netns "$n"
  nsx "$r" ip addr add "$lan.1/24" dev lan0
  nsx "$r" ip link set lan0 up
  nsx "$r" sysctl -qw net.ipv4.ip_forward=1
  nsx "$n" ip addr add "$lan.2/24" dev eth0
  nsx "$n" ip link set eth0 up
  nsx "$n" ip route add default via "$lan.1"
  local nat
  case "${KIND[$h]}" in
    cone | unknown) nat='oifname "wan0" masquerade' ;;
    symmetric) nat='oifname "wan0" masquerade fully-random' ;;
    cgnat)
      nat="oifname \"wan0\" ip daddr ${STUN_IPS[1]} snat to ${CG_EXTRA[0]}
      oifname \"wan0\" ip daddr ${STUN_IPS[2]} snat to ${CG_EXTRA[1]}
      oifname \"wan0\" snat to ${WANIP[cg]}"
      ;;
  esac
  local block=""
  if [ "${KIND[$h]}" = unknown ]; then
    block="oifname \"wan0\" ip daddr { ${STUN_IPS[0]}, ${STUN_IPS[1]}, ${STUN_IPS[2]} } drop"
  fi
  # Like every home router: nothing unsolicited from the wan is taken in. Without this
  # input rule, a peer's early punch leaves a conntrack entry on the router that later
  # makes the NAT move the seed's own reply to another port (--bare-nat shows it).
  local fw_in='iifname "wan0" ct state established,related accept
      iifname "wan0" drop'
  [ "$BARE_NAT" = 1 ] && fw_in=""
  nsx "$r" nft -f - <<EOF || die "nft on $r"
table ip nat {
  chain post {
    type nat hook postrouting priority srcnat; policy accept;
    $nat
  }
}
table inet fw {
  chain input {
    type filter hook input priority filter; policy accept;
    $fw_in
  }
  chain forward {
    type filter hook forward priority filter; policy accept;
    iifname "wan0" ct state established,related accept
    iifname "wan0" drop
    $block
  }
}
EOF
}
for h in "${HOMES[@]}"; do mkhome "$h"; done

mkns "$PUB_NS"
nsx "$WAN" ip link add ppub type veth peer name eth0 netns "$PUB_NS"
nsx "$WAN" ip link set ppub master br0 up
nsx "$PUB_NS" ip addr add "$PUB_IP/24" dev eth0
nsx "$PUB_NS" ip link set eth0 up

hostns() { [ "$1" = pub ] && echo "$PUB_NS" || echo "${P}h$1"; }

# --- services on the wan -------------------------------------------------------------------
start_tracker() { # name, extra args; sets TRACKER_<name>
  local name="$1"
  shift
  ip netns exec "$WAN" "$DOUBLES" tracker "$TRACKER_IP" "$@" >"$LOGS/tracker-$name.log" 2>&1 &
  PIDS+=($!)
  eval "TRACKER_PID_$name=$!"
  wait_for "$LOGS/tracker-$name.log" '^TRACKER http' 10 || die "tracker $name did not start"
  eval "TRACKER_$name=$(sed -n 's/^TRACKER //p' "$LOGS/tracker-$name.log" | head -1)"
}
start_tracker main
start_tracker hide --hide-on-signal
ip netns exec "$WAN" "$DOUBLES" stun "${STUN_IPS[@]}" >"$LOGS/stun.log" 2>&1 &
PIDS+=($!)
wait_for "$LOGS/stun.log" "^STUN ${STUN_IPS[2]}:" 10 || die "STUN servers did not start"
ZYVUDPX_STUN="$(sed -n 's/^STUN //p' "$LOGS/stun.log" | paste -sd,)"
export ZYVUDPX_STUN
echo "netlab: tracker $TRACKER_main (hiding one: $TRACKER_hide), STUN $ZYVUDPX_STUN"
echo "netlab: logs in $LOGS"

# Reachability check of the wan: every router sees the tracker.
for h in "${HOMES[@]}"; do
  nsx "${P}r$h" ping -c1 -W2 "$TRACKER_IP" >/dev/null 2>&1 || die "router $h cannot reach the wan"
done

# --- helpers for the scenarios -------------------------------------------------------------
RESULTS="$WORK/results"
mkdir -p "$RESULTS"
# result N STATUS SECONDS TEXT
result() { printf '%s %s %s %s\n' "$1" "$2" "$3" "$4" >"$RESULTS/$1"; }

# make_unit DIR: a small unit with nested folders, an empty file and a 3 MiB file.
make_unit() {
  local d="$1"
  mkdir -p "$d/models/sub" "$d/bin"
  head -c 3145728 /dev/urandom >"$d/models/weights.bin"
  head -c 200000 /dev/urandom >"$d/bin/tool"
  printf 'hello lab\n' >"$d/models/sub/readme.txt"
  : >"$d/empty.cfg"
}

# start_seed HOST UNITDIR ID TRACKER PORT LOG [extra...]: background seed, pid in SEED_PID.
start_seed() {
  local host="$1" dir="$2" id="$3" tr="$4" port="$5" log="$6"
  shift 6
  local args=(seed "$dir" --id "$id" --port "$port" --dev "seed-$id" --poll "$POLL")
  [ -n "$tr" ] && args+=(--tracker "$tr")
  ip netns exec "$(hostns "$host")" env ZYVUDPX_STUN="$ZYVUDPX_STUN" "$VARO" "${args[@]}" "$@" \
    >"$log" 2>&1 </dev/null &
  SEED_PID=$!
  PIDS+=("$SEED_PID")
}

# fetch_run HOST OUTDIR ID TRACKER LOG LIMIT: foreground fetch under a time limit; sets RC, SECS.
fetch_run() {
  local host="$1" out="$2" id="$3" tr="$4" log="$5" limit="$6" t0
  t0=$(now_ms)
  timeout -k 5 "$limit" ip netns exec "$(hostns "$host")" env ZYVUDPX_STUN="$ZYVUDPX_STUN" \
    "$VARO" fetch "$out" --id "$id" --tracker "$tr" --me "fetch-$id-$host" >"$log" 2>&1 </dev/null
  RC=$?
  SECS=$(awk -v a="$t0" -v b="$(now_ms)" 'BEGIN{printf "%.1f", (b-a)/1000}')
}

# --- scenario 1: NAT kinds -----------------------------------------------------------------
scenario1() {
  local t0 h want got fails=0 detail=""
  t0=$(now_ms)
  local pids=()
  for h in "${HOMES[@]}" pub pubbind; do
    local ns args=(nat)
    if [ "$h" = pubbind ]; then
      ns="$PUB_NS"
      args+=(--bind "$PUB_IP")
    else
      ns="$(hostns "$h")"
    fi
    timeout 30 ip netns exec "$ns" env ZYVUDPX_STUN="$ZYVUDPX_STUN" "$VARO" "${args[@]}" \
      >"$LOGS/s1-nat-$h.log" 2>&1 </dev/null &
    pids+=($!)
  done
  wait "${pids[@]}"
  for h in "${HOMES[@]}" pub pubbind; do
    case "$h" in
      pub) want=cone ;; # bound to 0.0.0.0: never "public", all servers see one address
      pubbind) want=public ;;
      *) want="${KIND[$h]}" ;;
    esac
    got=$(python3 -c 'import json,sys; print(json.loads(open(sys.argv[1]).readline())["nat"])' \
      "$LOGS/s1-nat-$h.log" 2>/dev/null || echo "?")
    detail+=" $h=$got"
    [ "$got" = "$want" ] || {
      fails=$((fails + 1))
      detail+="(want $want)"
    }
  done
  local secs
  secs=$(awk -v a="$t0" -v b="$(now_ms)" 'BEGIN{printf "%.1f", (b-a)/1000}')
  if [ "$fails" = 0 ]; then result 1 PASS "$secs" "$detail"; else result 1 FAIL "$secs" "$detail"; fi
}

# --- scenario 2: punch between two cone homes ----------------------------------------------
scenario2() {
  local unit="$WORK/units/s2" out="$WORK/out/s2" id="lab.s2"
  make_unit "$unit"
  mkdir -p "$out"
  start_seed c1 "$unit" "$id" "$TRACKER_main" 49000 "$LOGS/s2-seed.log"
  if ! wait_for "$LOGS/s2-seed.log" '^TRACKER you=' 20; then
    result 2 FAIL 0 "seed did not announce"
    return
  fi
  fetch_run c2 "$out" "$id" "$TRACKER_main" "$LOGS/s2-fetch.log" 90
  local why=""
  [ "$RC" = 0 ] || why+=" fetch exit $RC;"
  diff -r "$unit" "$out" >"$LOGS/s2-diff.log" 2>&1 || why+=" diff -r differs;"
  # Proof that the seed's punch opened the way: it punched the fetcher's public address,
  # and the connection that carried the unit is the one to the seed's public address.
  grep -qE "^PUNCH -> ${WANIP[c2]}:" "$LOGS/s2-seed.log" || why+=" seed never punched ${WANIP[c2]};"
  grep -qE "^PEER connected ${WANIP[c1]}:49000" "$LOGS/s2-fetch.log" ||
    why+=" no connection to ${WANIP[c1]}:49000;"
  if [ -z "$why" ]; then
    result 2 PASS "$SECS" "fetch exit 0, diff -r clean, seed punched ${WANIP[c2]}, $(grep -m1 '^DONE' "$LOGS/s2-fetch.log")"
  else
    result 2 FAIL "$SECS" "$why"
  fi
}

# --- scenario 3: the tracker hides downloaders: no punch, no transfer ----------------------
scenario3() {
  local unit="$WORK/units/s3" out="$WORK/out/s3" id="lab.s3"
  make_unit "$unit"
  mkdir -p "$out"
  start_seed c1 "$unit" "$id" "$TRACKER_hide" 49001 "$LOGS/s3-seed.log"
  if ! wait_for "$LOGS/s3-seed.log" '^TRACKER you=' 20; then
    result 3 FAIL 0 "seed did not announce"
    return
  fi
  kill -USR1 "$TRACKER_PID_hide"
  wait_for "$LOGS/tracker-hide.log" '^HIDE' 5 || {
    result 3 FAIL 0 "tracker did not switch to hiding"
    return
  }
  fetch_run c2 "$out" "$id" "$TRACKER_hide" "$LOGS/s3-fetch.log" 90
  local why=""
  [ "$RC" = 1 ] || why+=" fetch exit $RC (want 1);"
  grep -qE "^PUNCH -> ${WANIP[c2]}:" "$LOGS/s3-seed.log" && why+=" seed punched the fetcher;"
  grep -q "超时（可能没打洞成功）" "$LOGS/s3-fetch.log" || why+=" no connect time-out line;"
  grep -qE "^(PEER connected|DONE)" "$LOGS/s3-fetch.log" && why+=" a connection was made;"
  local last
  last=$(grep -v '^PROGRESS' "$LOGS/s3-fetch.log" | tail -n 3 | tr '\n' ' ')
  if [ -z "$why" ]; then
    result 3 PASS "$SECS" "fetch exit 1 after its connect waits: $last"
  else
    result 3 FAIL "$SECS" "$why $last"
  fi
}

# --- scenario 4: symmetric fetcher ----------------------------------------------------------
scenario4() {
  local unit="$WORK/units/s4" id="lab.s4" idp="lab.s4p"
  make_unit "$unit"
  mkdir -p "$WORK/out/s4c" "$WORK/out/s4p"
  start_seed c1 "$unit" "$id" "$TRACKER_main" 49002 "$LOGS/s4-seed-cone.log"
  start_seed pub "$unit" "$idp" "$TRACKER_main" 49002 "$LOGS/s4-seed-pub.log"
  if ! wait_for "$LOGS/s4-seed-cone.log" '^TRACKER you=' 20 ||
    ! wait_for "$LOGS/s4-seed-pub.log" '^TRACKER you=' 20; then
    result 4 FAIL 0 "seeds did not announce"
    return
  fi
  local rc_c secs_c rc_p secs_p
  (
    fetch_run sy "$WORK/out/s4c" "$id" "$TRACKER_main" "$LOGS/s4-fetch-cone.log" 90
    echo "$RC $SECS" >"$WORK/s4-cone.rc"
  ) &
  local bg=$!
  fetch_run sy "$WORK/out/s4p" "$idp" "$TRACKER_main" "$LOGS/s4-fetch-pub.log" 90
  rc_p=$RC
  secs_p=$SECS
  wait "$bg"
  read -r rc_c secs_c <"$WORK/s4-cone.rc"
  local why=""
  # Cone (port-restricted) seed: the seed punches the port the tracker saw, the symmetric
  # NAT sends the fetcher's packets from another one, so no packet gets in either way.
  grep -qE "^NAT symmetric can_upload=false" "$LOGS/s4-fetch-cone.log" || why+=" fetcher not symmetric;"
  grep -qE "^PUNCH -> ${WANIP[sy]}:" "$LOGS/s4-seed-cone.log" || why+=" cone seed never punched;"
  grep -q "超时（可能没打洞成功）" "$LOGS/s4-fetch-cone.log" || why+=" cone seed: no time-out;"
  [ "$rc_c" = 1 ] || why+=" cone seed: fetch exit $rc_c (want 1);"
  grep -qE "^(PEER connected|DONE)" "$LOGS/s4-fetch-cone.log" && why+=" cone seed: a connection was made;"
  [ "$rc_p" = 0 ] || why+=" public seed: fetch exit $rc_p;"
  diff -r "$unit" "$WORK/out/s4p" >/dev/null 2>&1 || why+=" public seed: diff -r differs;"
  if [ -z "$why" ]; then
    result 4 PASS "$secs_c" "cone seed: no connection, fetch exit 1 after ${secs_c}s ($(grep -m1 '^Error' "$LOGS/s4-fetch-cone.log")); public seed: fetch exit 0 in ${secs_p}s, diff -r clean"
  else
    result 4 FAIL "$secs_p" "$why"
  fi
}

# --- scenario 5: selftest relay across namespaces --------------------------------------------
scenario5() {
  local unit="$WORK/units/s5" id="lab.s5" t0
  make_unit "$unit"
  t0=$(now_ms)
  start_seed pub "$unit" "$id" "" 49005 "$LOGS/s5-echo.log"
  if ! wait_for "$LOGS/s5-echo.log" '^SEED port=' 20; then
    result 5 FAIL 0 "echo seed did not start"
    return
  fi
  local fp
  fp=$(sed -n 's/^SEED port=[0-9]* cert_fp=\([0-9a-f]*\).*/\1/p' "$LOGS/s5-echo.log" | head -1)
  local h why="" items=""
  for h in c2 sy; do
    timeout -k 5 60 ip netns exec "$(hostns "$h")" env ZYVUDPX_STUN="$ZYVUDPX_STUN" \
      "$VARO" selftest --echo "$PUB_IP:49005" --echo-fp "$fp" --echo-id "$id" \
      >"$LOGS/s5-selftest-$h.log" 2>&1 </dev/null
    local rc=$?
    local line
    line=$(grep -m1 '^SELFTEST' "$LOGS/s5-selftest-$h.log")
    items+=" [$h: $line]"
    [ "$rc" = 0 ] || why+=" $h exit $rc;"
    echo "$line" | grep -q 'local=PASS' || why+=" $h local not PASS;"
    echo "$line" | grep -q 'relay=PASS' || why+=" $h relay not PASS;"
  done
  local secs
  secs=$(awk -v a="$t0" -v b="$(now_ms)" 'BEGIN{printf "%.1f", (b-a)/1000}')
  if [ -z "$why" ]; then result 5 PASS "$secs" "$items"; else result 5 FAIL "$secs" "$why$items"; fi
}

# --- scenario 6: delay, loss and a 256 MiB unit ------------------------------------------
# delay_link HOME MS: move the router's wan port behind a vde hub and a wirefilter.
delay_link() {
  local h="$1" ms="$2" dir="$WORK/vde/$1"
  mkdir -p "$dir"
  nsx "$WAN" ip tuntap add "ta$h" mode tap
  nsx "$WAN" ip tuntap add "tb$h" mode tap
  nsx "$WAN" ip link add "bd$h" type bridge
  nsx "$WAN" ip link set "p$h" nomaster
  nsx "$WAN" ip link set "p$h" master "bd$h"
  nsx "$WAN" ip link set "ta$h" master "bd$h"
  nsx "$WAN" ip link set "tb$h" master br0
  for l in "bd$h" "ta$h" "tb$h"; do nsx "$WAN" ip link set "$l" up; done
  nsx "$WAN" vde_switch --daemon --hub --tap "ta$h" --sock "$dir/sw" </dev/null >"$LOGS/vde-$h.log" 2>&1
  nsx "$WAN" setsid -f sh -c "sleep infinity | wirefilter -v $dir/sw:tap://tb$h -d $ms" \
    </dev/null >"$LOGS/wirefilter-$h.log" 2>&1
}
# lose HOME PERCENT: drop that share of the packets the router forwards, both directions.
lose() {
  nsx "${P}r$1" nft -f - <<EOF
table inet loss {
  chain forward {
    type filter hook forward priority filter - 10; policy accept;
    iifname "wan0" numgen random mod 100 < $2 drop
    oifname "wan0" numgen random mod 100 < $2 drop
  }
}
EOF
}

mib_s() { sed -n 's/^DONE .* = \([0-9.]*\) MiB\/s.*/\1/p' "$1" | head -1; }

scenario6() {
  local unit="$WORK/units/s6" out="$WORK/out/s6" id="lab.s6" t0
  mkdir -p "$unit" "$out"
  head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$unit/big.bin"
  t0=$(now_ms)
  # Loopback figure first: seed and fetch in one namespace over 127.0.0.1.
  start_seed c1 "$unit" "$id.lo" "" 49010 "$LOGS/s6-lo-seed.log" --bind 127.0.0.1
  wait_for "$LOGS/s6-lo-seed.log" '^SEED port=' 120 || {
    result 6 FAIL 0 "loopback seed did not start"
    return
  }
  local fp
  fp=$(sed -n 's/^SEED port=[0-9]* cert_fp=\([0-9a-f]*\).*/\1/p' "$LOGS/s6-lo-seed.log" | head -1)
  mkdir -p "$WORK/out/s6lo"
  timeout -k 5 600 ip netns exec "${P}hc1" "$VARO" fetch "$WORK/out/s6lo" --id "$id.lo" \
    --peer 127.0.0.1:49010 --fp "$fp" --bind 127.0.0.1 >"$LOGS/s6-lo-fetch.log" 2>&1 </dev/null
  local lo_rc=$? lo_rate
  lo_rate=$(mib_s "$LOGS/s6-lo-fetch.log")
  rm -rf "$WORK/out/s6lo"

  delay_link c1 "$DELAY_MS"
  delay_link c2 "$DELAY_MS"
  if [ "$LOSS_PCT" != 0 ]; then
    lose c1 "$LOSS_PCT"
    lose c2 "$LOSS_PCT"
  fi
  # Routers take no unsolicited ping, so the home-to-home round trip is the sum of each
  # home's round trip to the tracker (the wan itself adds nothing).
  local rtt r1 r2
  r1=$(nsx "${P}hc1" ping -c 5 -i 0.2 "$TRACKER_IP" 2>/dev/null | sed -n 's/.*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p')
  r2=$(nsx "${P}hc2" ping -c 5 -i 0.2 "$TRACKER_IP" 2>/dev/null | sed -n 's/.*= [0-9.]*\/\([0-9.]*\)\/.*/\1/p')
  rtt=$(awk -v a="${r1:-0}" -v b="${r2:-0}" 'BEGIN{printf "%.0f", a+b}')
  start_seed c1 "$unit" "$id" "$TRACKER_main" 49006 "$LOGS/s6-seed.log"
  wait_for "$LOGS/s6-seed.log" '^TRACKER you=' 180 || {
    result 6 FAIL 0 "seed did not announce"
    return
  }
  fetch_run c2 "$out" "$id" "$TRACKER_main" "$LOGS/s6-fetch.log" 3000
  local why="" rate
  rate=$(mib_s "$LOGS/s6-fetch.log")
  [ "$RC" = 0 ] || why+=" fetch exit $RC;"
  cmp -s "$unit/big.bin" "$out/big.bin" || why+=" big.bin differs;"
  [ "$lo_rc" = 0 ] || why+=" loopback fetch exit $lo_rc;"
  local text="$BIG_MIB MiB, ${DELAY_MS} ms delay and ${LOSS_PCT} % loss per wan link (ping rtt ${rtt:-?} ms between the homes): ${rate:-?} MiB/s (fetch ${SECS}s); loopback ${lo_rate:-?} MiB/s"
  if [ -z "$why" ]; then result 6 PASS "$SECS" "$text"; else result 6 FAIL "$SECS" "$why $text"; fi
  : "$t0"
}

# --- scenario 7: how late may the seed's punch come? ---------------------------------------
# One probe: the fetch names the seed's public address as its only source (peer mode) but
# still announces to the tracker, so the seed learns of it at its next announce, one poll
# interval after the one the fetch started behind.
poll_probe_one() {
  local poll="$1" port=$((49100 + $1)) id="lab.p$1" unit="$WORK/units/p$1" out="$WORK/out/p$1"
  make_unit "$unit"
  mkdir -p "$out"
  local POLL="$poll"
  start_seed c1 "$unit" "$id" "$TRACKER_main" "$port" "$LOGS/s7-seed-$poll.log"
  wait_for "$LOGS/s7-seed-$poll.log" '^TRACKER you=' 20 || {
    echo "$poll FAIL seed did not announce" >"$WORK/p$poll.res"
    return
  }
  local fp t0
  fp=$(sed -n 's/^SEED port=[0-9]* cert_fp=\([0-9a-f]*\).*/\1/p' "$LOGS/s7-seed-$poll.log" | head -1)
  t0=$(now_ms)
  timeout -k 5 60 ip netns exec "${P}hc2" env ZYVUDPX_STUN="$ZYVUDPX_STUN" "$VARO" fetch "$out" \
    --id "$id" --peer "${WANIP[c1]}:$port" --fp "$fp" --tracker "$TRACKER_main" --me "probe$poll" \
    >"$LOGS/s7-fetch-$poll.log" 2>&1 </dev/null
  local rc=$? secs
  secs=$(awk -v a="$t0" -v b="$(now_ms)" 'BEGIN{printf "%.1f", (b-a)/1000}')
  if [ "$rc" = 0 ] && diff -r "$unit" "$out" >/dev/null 2>&1; then
    echo "$poll connected fetch ${secs}s" >"$WORK/p$poll.res"
  else
    echo "$poll no-connection fetch exit $rc after ${secs}s" >"$WORK/p$poll.res"
  fi
}
scenario7() {
  local p pids=() text=""
  for p in ${POLL_PROBE//,/ }; do
    poll_probe_one "$p" &
    pids+=($!)
  done
  wait "${pids[@]}"
  for p in ${POLL_PROBE//,/ }; do text+=" [poll $(cat "$WORK/p$p.res" 2>/dev/null)]"; done
  result 7 INFO 0 "$text"
}

# --- scenario 8: congestion controllers and iperf3 on the same links -----------------------
# bench_fetch NS ADDR CC FP LOG: the unit from the bench seed at ADDR; prints MiB/s (DONE, or
# what the PROGRESS lines show when the time limit cut the fetch, marked "(cut)").
bench_fetch() {
  local ns="$1" addr="$2" cc="$3" fp="$4" log="$5" out="$WORK/out/s8"
  rm -rf "$out"
  mkdir -p "$out"
  timeout -k 5 "$BENCH_LIMIT" ip netns exec "$ns" env ZYVUDPX_STUN="$ZYVUDPX_STUN" \
    "$CC_BENCH" fetch "$out" "$addr" "$fp" "$cc" >"$log" 2>&1 </dev/null
  local rate
  rate=$(mib_s "$log")
  if [ -z "$rate" ]; then
    rate=$(awk '/^PROGRESS /{split($2, a, "/"); n++; b = a[1]} END {if (n) printf "%.2f", b / 1048576 / (2 * n)}' "$log")
    rate="${rate:-0}(cut)"
  fi
  rm -rf "$out"
  echo "$rate"
}
# bench_seed NS PORT CC LOG: a bench seed in NS; sets BENCH_FP and BENCH_PID.
bench_seed() {
  ip netns exec "$1" "$CC_BENCH" seed "$WORK/units/s8" "$2" "$3" >"$4" 2>&1 </dev/null &
  BENCH_PID=$!
  PIDS+=("$BENCH_PID")
  wait_for "$4" '^SEED port=' 600 || return 1
  BENCH_FP=$(sed -n 's/^SEED port=[0-9]* cert_fp=\([0-9a-f]*\).*/\1/p' "$4" | head -1)
}
# bench_iperf SERVER_NS CLIENT_NS ADDR CC: iperf3 TCP MiB/s over 10 s (0 when it fails).
bench_iperf() {
  ip netns exec "$1" iperf3 -s -1 -p 5201 >/dev/null 2>&1 </dev/null &
  local srv=$!
  PIDS+=("$srv")
  sleep 0.5
  ip netns exec "$2" timeout 40 iperf3 -c "$3" -p 5201 -t 10 -C "$4" -J 2>/dev/null </dev/null |
    python3 -c 'import json,sys
try: print("%.2f" % (json.load(sys.stdin)["end"]["sum_received"]["bits_per_second"] / 8 / 1048576))
except Exception: print("0")'
  kill "$srv" 2>/dev/null
  wait "$srv" 2>/dev/null
}
# bench_row NAME SEED_NS FETCH_NS HOST FIRST_PORT TCP_SERVER_NS: every controller, then iperf3.
bench_row() {
  local name="$1" sns="$2" fns="$3" host="$4" port="$5" cc rate row=""
  for cc in cubic bbr bbr2; do
    bench_seed "$sns" "$port" "$cc" "$LOGS/s8-$name-seed-$cc.log" || {
      echo " $cc=seed-failed"
      return
    }
    rate=$(bench_fetch "$fns" "$host:$port" "$cc" "$BENCH_FP" "$LOGS/s8-$name-fetch-$cc.log")
    kill "$BENCH_PID" 2>/dev/null
    wait "$BENCH_PID" 2>/dev/null
    row+=" $cc=$rate"
    port=$((port + 1))
  done
  for cc in "${TCP_CCS[@]}"; do row+=" tcp-$cc=$(bench_iperf "$sns" "$fns" "$host" "$cc")"; done
  echo "$row"
}
scenario8() {
  local unit="$WORK/units/s8" text=""
  mkdir -p "$unit"
  head -c $((BIG_MIB * 1024 * 1024)) /dev/urandom >"$unit/big.bin"
  TCP_CCS=(cubic)
  if nsx "${P}hc2" sysctl -n net.ipv4.tcp_available_congestion_control 2>/dev/null | grep -qw bbr; then
    TCP_CCS+=(bbr)
  else
    echo "netlab: tcp_bbr is not available in this kernel: iperf3 runs with CUBIC only"
  fi
  text+=" [loopback:$(bench_row lo "${P}hc1" "${P}hc1" 127.0.0.1 49400)]"
  # Home to home: the seed's router forwards the bench ports to the seed.
  nsx "${P}rc1" nft -f - <<EOF
table ip benchfwd {
  chain pre {
    type nat hook prerouting priority dstnat; policy accept;
    iifname "wan0" udp dport 49400-49420 dnat to ${LANNET[c1]}.2
    iifname "wan0" tcp dport 5201 dnat to ${LANNET[c1]}.2
  }
}
EOF
  nsx "${P}rc1" nft insert rule inet fw forward iifname "wan0" ct status dnat accept
  delay_link c1 "$DELAY_MS"
  delay_link c2 "$DELAY_MS"
  text+=" [clean ${DELAY_MS} ms per home link:$(bench_row clean "${P}hc1" "${P}hc2" "${WANIP[c1]}" 49404)]"
  lose c1 "$LOSS_PCT"
  lose c2 "$LOSS_PCT"
  text+=" [lossy, ${LOSS_PCT} % per router too:$(bench_row lossy "${P}hc1" "${P}hc2" "${WANIP[c1]}" 49408)]"
  result 8 INFO 0 "$BIG_MIB MiB, MiB/s:$text"
}

# --- run ---------------------------------------------------------------------------------
T_ALL=$(now_ms)
want() { case ",$SCENARIOS," in *",$1,"*) return 0 ;; esac; return 1; }
want 1 && scenario1
# 2 to 5 use different ports, trackers and units, so they run side by side (each connect
# wait is 25 s; one after the other they would take minutes).
SC_PIDS=()
for n in 2 3 4 5; do
  if want "$n"; then
    "scenario$n" &
    SC_PIDS+=($!)
  fi
done
for pid in "${SC_PIDS[@]}"; do wait "$pid"; done
want 6 && scenario6
want 7 && scenario7
want 8 && scenario8

fails=0
ran=0
for n in 1 2 3 4 5 6 7 8; do
  want "$n" || continue
  ran=$((ran + 1))
  if [ -f "$RESULTS/$n" ]; then
    read -r num status secs text <"$RESULTS/$n"
    printf 'scenario %s: %s (%ss)%s\n' "$num" "$status" "$secs" "${text:+ - $text}"
    case "$status" in PASS | INFO) ;; *) fails=$((fails + 1)) ;; esac
  else
    printf 'scenario %s: FAIL (no result)\n' "$n"
    fails=$((fails + 1))
  fi
done
total=$(awk -v a="$T_ALL" -v b="$(now_ms)" 'BEGIN{printf "%.1f", (b-a)/1000}')
echo "netlab: all scenarios took ${total}s"
echo "netlab: $((ran - fails)) passed, $fails failed"
[ "$fails" = 0 ]
