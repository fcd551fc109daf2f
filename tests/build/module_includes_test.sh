#!/usr/bin/env bash
# The DEPS-against-includes check (cmake/ZyvCheckModuleIncludes.cmake) on fixture modules:
# module_includes_test.sh <cmake> <check script>
# Each case is a few modules, their DEPS, their files' include lines, and what the check must
# say: "ok", or a text its failure must contain.
set -euo pipefail
cmake=$1
script=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
n=0
# run_case <name> <expected> <module spec>...
# A module spec is "<name>|<spelling>|<deps, space-separated>|<include lines, ';'-separated>".
run_case() {
  local name=$1 expect=$2
  shift 2
  n=$((n + 1))
  local root=$work/$n
  mkdir -p "$root"
  local manifest=$root/manifest.cmake modules=()
  : >"$manifest"
  local spec mod spelling deps includes
  for spec in "$@"; do
    IFS='|' read -r mod spelling deps includes <<<"$spec"
    modules+=("$mod")
    mkdir -p "$root/src/$spelling"
    tr ';' '\n' <<<"$includes" >"$root/src/$spelling/code.cc"
    printf 'set(ZYV_CHECK_%s_DIR "%s")\nset(ZYV_CHECK_%s_SPELLING "%s")\nset(ZYV_CHECK_%s_DEPS %s)\n' \
      "$mod" "$root/src/$spelling" "$mod" "$spelling" "$mod" "$deps" >>"$manifest"
  done
  printf 'set(ZYV_CHECK_MODULES %s)\n' "${modules[*]}" >>"$manifest"
  local out status=0
  out=$("$cmake" -DMANIFEST="$manifest" -DSTAMP="$root/stamp" -P "$script" 2>&1) || status=$?
  if [ "$expect" = ok ]; then
    if [ $status -ne 0 ] || [ ! -e "$root/stamp" ]; then
      echo "FAIL $name: expected the check to pass, got ($status): $out"
      failures=$((failures + 1))
    fi
  elif [ $status -eq 0 ] || [ -e "$root/stamp" ] || [[ "$out" != *"$expect"* ]]; then
    echo "FAIL $name: expected a failure saying '$expect', got ($status): $out"
    failures=$((failures + 1))
  fi
}

run_case "exact DEPS pass" ok \
  'low|low||#include <vector>' \
  'mid|mid|low|#include "low/a.h"' \
  'top|top|mid low|#include "mid/b.h";#include "low/c.h"'
run_case "an undeclared module fails, naming the file" \
  'core module top includes low/a.h (code.cc) but does not declare low in DEPS' \
  'low|low||' \
  'mid|mid|low|#include "low/a.h"' \
  'top|top|mid|#include "mid/b.h";#include "low/a.h"'
run_case "an indented directive counts" \
  'core module top includes low/a.h (code.cc) but does not declare low in DEPS' \
  'low|low||' \
  'top|top||#if 1;  #  include "low/a.h";#endif'
run_case "a declared module that is not included fails" \
  'core module top declares low in DEPS but includes none of its headers' \
  'low|low||' \
  'mid|mid||' \
  'top|top|mid low|#include "mid/b.h"'
run_case "a commented-out include is no use" \
  'core module top declares low in DEPS but includes none of its headers' \
  'low|low||' \
  'top|top|low|// #include "low/a.h"'
run_case "the longer spelling wins" ok \
  'api|api||' \
  'api_core|api/core||' \
  'top|top|api_core|#include "api/core/h.h"'
run_case "the longer spelling is its own module" \
  'core module top includes api/core/h.h (code.cc) but does not declare api_core in DEPS' \
  'api|api||' \
  'api_core|api/core||' \
  'top|top|api|#include "api/core/h.h";#include "api/x.h"'
run_case "own, platform and system headers are no module" ok \
  'low|low||' \
  'top|top|low|#include "top/own.h";#include "zyv/platform/fs.h";#include "lower/x.h";#include <low/sys.h>;#include "low/a.h"'

echo "$n cases, $failures failed"
[ $failures -eq 0 ]
