#!/usr/bin/env bash
# Fails when a C++ source outside platform/ calls the operating system itself: every such call
# goes through the platform layer, so that another system needs only another platform folder.
# Usage: scripts/check-platform-calls.sh [ROOT]   (ROOT: the source tree, default this one)
#
# Scanned: every .h/.hpp/.cc/.cpp file below ROOT except platform/ (the layer itself), tests/
# and bench/ (they drive the system on purpose: doubles, fixtures, measurements) and build
# folders. Comments, string and character literals are blanked first, so words there never
# count. A finding is one of:
#  - an include of a system header (<unistd.h>, <fcntl.h>, <sys/...>, <netinet/...>, ...);
#  - a call of a system function spelled with the global qualifier ("::close(fd)");
#  - a call of a system function whose name nothing else carries ("recvmmsg(", "fcntl(", ...),
#    with or without the qualifier.
# Names that members and libraries share with the system (open, read, close, send, connect,
# ...) count only with the global qualifier: "file.close()", "fs::rename(...)" and Qt's
# "connect(...)" are not system calls, and an unqualified system call of such a name needs a
# system header, which the first rule finds. Standard C++ names (std::...) are not system calls.
# Each finding is printed as "file:line: ..."; the exit status is 1 when there is one.
set -euo pipefail
root=$(realpath "${1:-$(dirname "$0")/..}")
cd "$root"

find . \( -path ./platform -o -path ./tests -o -path ./bench -o -path './build*' -o -path ./.git \) \
  -prune -o -type f \( -name '*.h' -o -name '*.hpp' -o -name '*.cc' -o -name '*.cpp' \) -print0 |
  sort -z | xargs -0 -r perl -e '
use strict;
use warnings;

# System headers: POSIX and Linux (and those of the other system, should one be included).
my $headers = qr{^(?:unistd|fcntl|dirent|poll|signal|pwd|grp|dlfcn|ifaddrs|netdb|termios|spawn|
                    sched|pthread|malloc|syslog|utmp|pty|mntent|fnmatch|glob|ftw|libgen|
                    strings|syscall|windows|winsock2|ws2tcpip|io|direct)\.h$
                 |^(?:sys|netinet|arpa|linux|net|asm|bits)/}x;
# Names that are only ever the system function.
my @own = qw(
  recvmmsg sendmmsg sendmsg recvmsg setsockopt getsockopt getsockname getpeername socketpair
  getifaddrs freeifaddrs if_nametoindex if_indextoname inet_pton inet_ntop inet_aton inet_ntoa
  getaddrinfo freeaddrinfo gai_strerror getnameinfo epoll_create epoll_create1 epoll_ctl
  epoll_wait epoll_pwait ppoll pselect eventfd timerfd_create timerfd_settime signalfd
  inotify_init inotify_init1 inotify_add_watch memfd_create copy_file_range sendfile splice
  fallocate posix_fallocate posix_fadvise posix_madvise posix_spawn posix_spawnp sigaction
  sigprocmask pthread_sigmask sigaltstack pthread_setname_np pthread_getname_np pthread_kill
  prctl setrlimit getrlimit getrusage sysinfo statvfs fstatvfs sched_setaffinity
  sched_getaffinity clock_gettime clock_nanosleep malloc_trim mallopt dlopen dlsym dlclose
  dlerror getpwnam getpwnam_r getpwuid getpwuid_r getgrnam getgrnam_r getgrgid getgrgid_r
  initgroups setgroups setresuid setresgid waitid waitpid wait4 openpty mkstemp mkostemp mkdtemp
  nftw fchdir syscall ioctl fcntl flock uname getrandom futimens utimensat fstatat faccessat
  openat unlinkat renameat renameat2 mkdirat readlinkat symlinkat linkat fchmodat fchownat
  fdopendir opendir readdir closedir rewinddir mmap munmap mprotect madvise msync mlock munlock
  pread pwrite preadv pwritev readv writev ftruncate fdatasync fsync lseek dup2 dup3 pipe2
  accept4 getpid getppid getuid geteuid getgid getegid setuid setgid setsid isatty realpath
  gethostname sysconf umask lstat fstat fchmod fchown lchown execv execve execvp execvpe
  execl execlp vfork posix_openpt
);
# Names members and libraries share with the system: only "::name(" counts.
my @shared = qw(
  open creat read write close stat access unlink rename mkdir rmdir link symlink readlink chmod
  chown truncate sync dup pipe socket bind connect listen accept send sendto recv recvfrom
  shutdown poll select kill raise signal alarm pause sleep usleep nanosleep fork wait chdir
  getcwd
);
my $own = join("|", @own);
my $any = join("|", @own, @shared);
my $found = 0;

# Blanks comments and literals, keeping every line break where it was.
sub blank {
  my ($t) = @_;
  my $nl = sub { my $s = shift; my $n = ($s =~ tr/\n//); return "\n" x $n; };
  $t =~ s{
      (//[^\n]*)
    | (/\*.*?\*/)
    | (R"([^()\\\s]{0,16})\(.*?\)\4")
    | ("(?:\\.|[^"\\\n])*")
    | (\x27(?:\\.|[^\x27\\\n])*\x27)
  }{
      defined $1 ? "" : defined $2 ? " " . $nl->($2) : defined $3 ? "\"\"" . $nl->($3)
    : defined $5 ? "\"\"" : "\x27\x27"
  }gsex;
  return $t;
}

for my $file (@ARGV) {
  open(my $fh, "<", $file) or die "check-platform-calls: cannot read $file: $!\n";
  local $/;
  my $text = <$fh>;
  close($fh);
  (my $name = $file) =~ s{^\./}{};
  my @lines = split(/\n/, blank($text), -1);
  for my $i (0 .. $#lines) {
    my $line = $lines[$i];
    my $at = "$name:" . ($i + 1);
    if ($line =~ /^\s*#\s*include\s*<([^>]+)>/) {
      my $header = $1;
      if ($header =~ $headers) {
        print "$at: includes <$header>, a system header, outside platform/\n";
        $found = 1;
      }
    }
    my %seen;
    # "::name(" not preceded by a name or a template (so not "Type::name(").
    while ($line =~ /(?<![\w>])::\s*($any)\s*\(/g) {
      next if $seen{$1}++;
      print "$at: calls the system function $1 outside platform/\n";
      $found = 1;
    }
    # "name(" of a system-only name, not a member ("." "->") nor qualified ("x::").
    while ($line =~ /(?<![\w.>:])($own)\s*\(/g) {
      next if $seen{$1}++;
      print "$at: calls the system function $1 outside platform/\n";
      $found = 1;
    }
  }
}
exit($found);
' || {
  echo "check-platform-calls: the calls above go through the platform layer (platform/)" >&2
  exit 1
}
echo "check-platform-calls: no system call outside platform/"
