#!/usr/bin/env python3
"""Runs a command and prints one JSON line: wall seconds, CPU seconds (user + system of the
command and its children) and peak resident set size in KiB."""
import json
import os
import subprocess
import sys
import time

start = time.monotonic()
proc = subprocess.Popen(sys.argv[1:], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
_, status, ru = os.wait4(proc.pid, 0)
wall = time.monotonic() - start
err = proc.stderr.read().decode(errors="replace")
code = os.waitstatus_to_exitcode(status)
print(json.dumps({"wall": wall, "cpu": ru.ru_utime + ru.ru_stime, "rss_kb": ru.ru_maxrss, "code": code}))
if code != 0:
    sys.stderr.write(err)
    sys.exit(1)
