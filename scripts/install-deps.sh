#!/usr/bin/env bash
# Installs the Debian packages that building and testing need; only the missing ones.
# Usage: scripts/install-deps.sh [--bench]   (--bench: also the benchmarks' comparison tools)
set -euo pipefail

PACKAGES=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ca-certificates
  # the format check of .ci/run (scripts/check-format.sh)
  clang-format
  # the fuzz targets (make fuzz): Debian's default clang 14 cannot compile the project
  clang-16 libclang-rt-16-dev
  # core library
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libpcre2-dev libfmt-dev
  libarchive-dev zlib1g-dev 7zip libicu-dev
  # peer transfer program
  libasio-dev libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libcpp-httplib-dev
  python3 curl iproute2 procps
  # the elevated step of the service install as an ordinary user (`sudo -n`; .ci/run's
  # unprivileged run) and the mount namespaces of the tests (util-linux's unshare)
  sudo util-linux
  # the ceilings the benchmarks compare with (bench/p2p, bench/netlab)
  iperf3
  # network-namespace lab (tests/netlab): NAT, loss, delay
  nftables iputils-ping vde-switch vde-wirefilter
  # desktop window (Qt Quick, Basic style) and its Chinese font
  qt6-base-dev qt6-declarative-dev
  qml6-module-qtquick qml6-module-qtquick-controls qml6-module-qtquick-templates
  qml6-module-qtquick-layouts qml6-module-qtquick-window qml6-module-qtqml-workerscript
  qml6-module-qttest
  fonts-noto-cjk
)

# The tools the benchmarks compare against (bench/*/run.sh); only with --bench.
BENCH_PACKAGES=(
  libarchive-tools aria2 nginx openssl
)
if [ "${1:-}" = "--bench" ]; then PACKAGES+=("${BENCH_PACKAGES[@]}"); fi

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all packages present"
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
echo "install-deps: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
