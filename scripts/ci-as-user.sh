#!/usr/bin/env bash
# CI: the product as the ordinary user it is for. Runs the service-control, service and desktop
# tests and the demo (`make demo` against the tree `make test` built) as an unprivileged
# account, which it creates when missing. The service's elevated step goes through `sudo -n`
# with a rule this script writes for that account alone: that rule makes the account root in
# effect, so the script runs only on a CI or test machine (CI set, or --test-machine given).
#
# Usage: scripts/ci-as-user.sh [--test-machine] [BUILD]   (run as root; BUILD default "build")
set -euo pipefail
cd "$(dirname "$0")/.."

if [ "${1-}" = --test-machine ]; then
  shift
elif [ -z "${CI-}" ]; then
  echo "ci-as-user: writes a sudo rule that makes an account root; only on a CI or test machine" \
    "(CI set, or --test-machine)" >&2
  exit 2
fi
build=$(realpath "${1:-build}")
if [ "$(id -u)" != 0 ]; then
  echo "ci-as-user: run as root (it creates the account and its sudo rule)" >&2
  exit 2
fi
for tool in sudo runuser useradd visudo; do
  command -v "$tool" >/dev/null || {
    echo "ci-as-user: $tool is missing (scripts/install-deps.sh installs it)" >&2
    exit 2
  }
done

user=zyv-ci
if ! id -u "$user" >/dev/null 2>&1; then
  useradd --create-home --shell /bin/bash "$user"
fi
home=$(getent passwd "$user" | cut -d: -f6)
rule=/etc/sudoers.d/zyv-ci
printf '%s ALL=(root) NOPASSWD: ALL\n' "$user" >"$rule.tmp"
chmod 0440 "$rule.tmp"
visudo -cqf "$rule.tmp"
mv -f "$rule.tmp" "$rule"

# The build tree and the source tree readable by the account, every folder on the way to them
# searchable; its temporary folders are its own.
dir=$(pwd -P)
while [ "$dir" != / ]; do
  chmod o+x "$dir"
  dir=$(dirname "$dir")
done
dir="$build"
while [ "$dir" != / ]; do
  chmod o+x "$dir"
  dir=$(dirname "$dir")
done
chmod -R o+rX "$build" .
tmp=$(mktemp -d "${TMPDIR:-/tmp}/zyv-ci-user.XXXXXX")
chown "$user:" "$tmp"
chmod 0700 "$tmp"
# CTest keeps its records in the tree's Testing/ folder: the account's for its run, root's
# again afterwards.
mkdir -p "$build/Testing/Temporary"
chown -R "$user:" "$build/Testing"
trap 'chown -R root: "$build/Testing"; rm -rf "$tmp"' EXIT

as_user() {
  runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" \
    LOGNAME="$user" LANG=C.UTF-8 TMPDIR="$tmp" CI="${CI-}" "$@"
}

echo "== as $user: service and desktop tests"
start=$(date +%s)
as_user ctest --test-dir "$build" -L 'service|desktop' -j "$(nproc)" --output-on-failure \
  --timeout 600
echo "== as $user: tests took $(($(date +%s) - start)) s"

echo "== as $user: make demo"
# The demo's folders (its screenshots and logs stay) in a folder of the account's in the tree.
shots="$build/demo-as-user"
mkdir -p "$shots"
chown "$user:" "$shots"
start=$(date +%s)
runuser -u "$user" -- env -i PATH=/usr/local/bin:/usr/bin:/bin HOME="$home" USER="$user" \
  LOGNAME="$user" LANG=C.UTF-8 TMPDIR="$shots" CI="${CI-}" \
  make --no-print-directory demo BUILD="$build"
echo "== as $user: demo took $(($(date +%s) - start)) s"
