#!/usr/bin/env bash
# Peer transfer on loopback: zyv-varo fetch of one 1 GiB file and of 10,000 files of 4 KiB from
# one seed, and of 1 GiB (16 files of 64 MiB, so that every seed gets a share) from 4 seeds; in
# the same run the ceilings: iperf3 TCP on loopback and raw SHA-256 (OpenSSL) speed.
# Usage: bench/p2p/run.sh BUILD_DIR   (needs the zyv-varo target built)
set -euo pipefail
build=$(realpath "${1:-build}")
here=$(dirname "$(realpath "$0")")
varo="$build/p2p_udp/zyv-varo"
[ -x "$varo" ] || { echo "p2p bench: $varo missing (build the zyv-varo target)"; exit 1; }
if ! command -v iperf3 >/dev/null; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends iperf3 >/dev/null
fi
exec python3 "$here/varo_bench.py" "$varo" "${@:2}"
