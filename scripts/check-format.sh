#!/usr/bin/env bash
# Fails when clang-format (the root .clang-format) would change a C++ file of the tree.
# Every tracked file is checked, not only those of the last change: the tree is kept formatted,
# the whole check takes a few seconds, and it needs no history (a fresh clone in CI has only
# main). `scripts/check-format.sh --fix` formats them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  list() { git ls-files -z -- '*.h' '*.cc' '*.cpp' '*.hpp'; }
else
  list() { find . -path ./build -prune -o -path ./build-asan -prune -o \
    \( -name '*.h' -o -name '*.cc' -o -name '*.cpp' -o -name '*.hpp' \) -print0; }
fi
if [ "${1:-}" = --fix ]; then
  list | xargs -0 -r clang-format -i
  exit 0
fi
if ! list | xargs -0 -r clang-format --dry-run --Werror; then
  echo "check-format: the files above are not formatted; run scripts/check-format.sh --fix" >&2
  exit 1
fi
echo "check-format: every C++ file is formatted"
