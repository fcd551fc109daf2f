#!/usr/bin/env bash
# The platform-call check (scripts/check-platform-calls.sh) on fixture trees:
# platform_calls_test.sh <check script>
# Each case is one source file (its path below the tree and its text) and what the check must
# say: "ok", or the finding it must print ("file:line: ...").
set -euo pipefail
script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

failures=0
n=0
# run_case <name> <expected> <file> <text>
run_case() {
  local name=$1 expect=$2 file=$3 text=$4
  n=$((n + 1))
  local root=$work/$n
  mkdir -p "$root/$(dirname "$file")"
  printf '%s\n' "$text" >"$root/$file"
  local out status=0
  out=$(bash "$script" "$root" 2>&1) || status=$?
  if [ "$expect" = ok ]; then
    if [ $status -ne 0 ]; then
      echo "FAIL $name: expected no finding, got ($status): $out"
      failures=$((failures + 1))
    fi
  elif [ $status -eq 0 ] || [[ "$out" != *"$expect"* ]]; then
    echo "FAIL $name: expected a finding '$expect', got ($status): $out"
    failures=$((failures + 1))
  fi
}

# Real calls and system headers are found, with their file and line.
run_case "a global-qualified call" \
  'src/a.cc:2: calls the system function close outside platform/' \
  src/a.cc $'void f(int fd) {\n  ::close(fd);\n}'
run_case "a call behind a cast" \
  'src/a.cc:1: calls the system function setsockopt outside platform/' \
  src/a.cc '(void)::setsockopt(fd, 1, 2, &v, sizeof v);'
run_case "a system-only name without the qualifier" \
  'src/a.cc:1: calls the system function recvmmsg outside platform/' \
  src/a.cc 'int n = recvmmsg(fd, msgs, 8, 0, nullptr);'
run_case "a system-only name in a condition" \
  'src/a.h:1: calls the system function fcntl outside platform/' \
  src/a.h 'inline bool nb(int fd) { return fcntl(fd, 3) >= 0; }'
run_case "a system header" \
  'src/a.cc:1: includes <sys/socket.h>, a system header, outside platform/' \
  src/a.cc '#include <sys/socket.h>'
run_case "an indented system header" \
  'src/a.cc:2: includes <unistd.h>, a system header, outside platform/' \
  src/a.cc $'#if 1\n#  include <unistd.h>\n#endif'
run_case "a call after a block comment on the same line" \
  'src/a.cc:1: calls the system function getpid outside platform/' \
  src/a.cc '/* pid */ int p = ::getpid();'
run_case "the line counts past a comment of several lines" \
  'src/a.cc:4: calls the system function uname outside platform/' \
  src/a.cc $'/* one\n   two\n*/\nuname(&u);'

# Words that are not system calls.
run_case "comments" ok src/a.cc $'// ::close(fd) and recvmmsg(fd) here\n/* ::open(p)\n   fcntl(fd) */'
run_case "string and character literals" ok src/a.cc \
  $'const char* s = "::read(fd) recvmmsg(x)";\nchar c = \x27(\x27; auto r = R"x(::write(fd))x";'
run_case "a raw string of several lines" ok src/a.cc $'auto r = R"(\n::close(fd);\n)";'
run_case "members, qualified names and standard names" ok src/a.cc \
  $'file.close();\nsock->open(p);\nfs::rename(a, b);\nstd::filesystem::remove(p);\nplatform::read_at(fd, b, 1, 0);\nUdpSocket::close() {}\nFoo<int>::read(x);'
run_case "names that members share with the system, unqualified" ok src/a.cc \
  $'connect(window, &QWindow::visibleChanged, this, f);\nread(r, v);\nif (send(buf, n)) close();'
run_case "standard C++ headers" ok src/a.cc $'#include <cerrno>\n#include <csignal>\n#include <filesystem>'
run_case "the platform layer itself" ok platform/src/posix/a.cc $'#include <unistd.h>\nint f(int fd) { return ::close(fd); }'
run_case "tests and benchmarks" ok tests/a.cc $'#include <unistd.h>\nint f(int fd) { return ::close(fd); }'

if [ $failures -ne 0 ]; then
  echo "$failures of $n cases failed"
  exit 1
fi
echo "all $n cases passed"
