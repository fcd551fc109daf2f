"""Loopback benchmark of zyv-varo fetch against real seeds, with iperf3 and SHA-256 ceilings.

The ceilings are the real tools in the same run: iperf3 TCP on loopback and `openssl dgst
-sha256` of the 1 GiB file (page cache warm); each fetch figure is also given as a ratio of
them. One case times a fetch whose seed announces two private addresses nobody answers on
before the reachable one (the staggered attempts), against the same fetch without them.

Every figure comes from one run on this machine: MB/s (10^6 bytes per second) of the transfer
phase as the fetch's DONE line measures it and of the whole fetch process, CPU seconds
(user + system) and peak RSS of the fetch and of each seed.
"""
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import time

VARO = sys.argv[1]
TICK = os.sysconf("SC_CLK_TCK")
ENV = dict(os.environ, ZYVUDPX_STUN="127.0.0.1:9")  # no STUN answers: loopback only


def fill(path, size, chunk=8 << 20):
    with open(path, "wb") as f:
        left = size
        while left:
            n = min(chunk, left)
            f.write(os.urandom(n))
            left -= n


def proc_usage(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    cpu = (int(fields[11]) + int(fields[12])) / TICK
    rss = 0
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmHWM:"):
                rss = int(line.split()[1])
    return cpu, rss


class Tracker(http.server.BaseHTTPRequestHandler):
    """Just enough tracker for the 4-seed case: peers are their loopback address only."""
    units = {}

    def log_message(self, *a):
        pass

    def reply(self, obj):
        body = json.dumps(obj).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers["Content-Length"])) or b"{}")
        if self.path == "/announce":
            u = Tracker.units.setdefault(body["id"], {"manifest": None, "peers": []})
            if body.get("complete"):
                if u["manifest"] is None:
                    u["manifest"] = {k: body[k] for k in ("name", "id", "total", "files", "cert_fp")}
                addr = f"127.0.0.1:{body['port']}"
                if addr not in [p["addr"] for p in u["peers"]]:
                    u["peers"].append({"addr": addr, "priv_ip": [], "cert_fp": body["cert_fp"],
                                       "seen": "now", "dev": body["dev"]})
            self.reply({"ok": True, "you": "127.0.0.1", "peers": []})
        else:
            self.reply({"ok": True})

    def do_GET(self):
        uid = self.path.split("id=", 1)[1] if "id=" in self.path else ""
        u = Tracker.units.get(uid)
        if not u:
            self.reply({"ok": False, "error": "none"})
        else:
            self.reply({"ok": True, "manifest": u["manifest"], "peers": u["peers"]})


def start_seed(folder, uid, tracker=None, dev=None, log=None):
    args = [VARO, "seed", folder, "--port", "0", "--bind", "127.0.0.1", "--id", uid]
    if tracker:
        args += ["--tracker", tracker, "--dev", dev, "--poll", "30"]
    p = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=log or subprocess.DEVNULL, env=ENV,
                         text=True)
    port = fp = None
    for line in p.stdout:
        m = re.match(r"SEED port=(\d+) cert_fp=([0-9a-f]{64})", line)
        if m:
            port, fp = m.group(1), m.group(2)
            break
    threading.Thread(target=lambda: [None for _ in p.stdout], daemon=True).start()
    return p, port, fp


def measure_fetch(args):
    """Runs one fetch under GNU time for its CPU seconds and peak RSS (wait4 of a child forked
    from this Python process would report Python's own high-water mark)."""
    stats = tempfile.mktemp(prefix="zyv_time_")
    t0 = time.monotonic()
    p = subprocess.run(["/usr/bin/time", "-o", stats, "-f", "%U %S %M", VARO, "fetch"] + args,
                       capture_output=True, env=ENV)
    wall = time.monotonic() - t0
    out = p.stdout.decode(errors="replace")
    if p.returncode != 0:
        raise SystemExit(f"fetch failed ({p.returncode}):\n{out[-3000:]}\n"
                         f"{p.stderr.decode(errors='replace')[-3000:]}")
    with open(stats) as f:
        user, sys_, rss = f.read().split()[-3:]
    os.unlink(stats)
    done = re.search(r"DONE (\d+) B / ([\d.]+)s", out)
    return {"wall": wall, "transfer_s": float(done.group(2)), "bytes": int(done.group(1)),
            "cpu": float(user) + float(sys_), "rss_kib": int(rss)}


def report(name, r, seeds):
    mbps = r["bytes"] / 1e6 / max(r["transfer_s"], 1e-3)
    whole = r["bytes"] / 1e6 / r["wall"]
    seed_cpu = sum(c for c, _ in seeds)
    seed_rss = max(m for _, m in seeds)
    print(f"{name}: {mbps:.0f} MB/s transfer ({r['transfer_s']:.2f} s), {whole:.0f} MB/s whole "
          f"process ({r['wall']:.2f} s incl. 1.5 s STUN wait); fetch CPU {r['cpu']:.2f} s, "
          f"peak RSS {r['rss_kib'] / 1024:.0f} MiB; seed CPU {seed_cpu:.2f} s "
          f"({len(seeds)} seed(s)), seed peak RSS {seed_rss / 1024:.0f} MiB", flush=True)
    return mbps


def iperf3_mbps():
    srv = subprocess.Popen(["iperf3", "-s", "-1", "-p", "5299"], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
    time.sleep(0.5)
    out = subprocess.run(["iperf3", "-c", "127.0.0.1", "-p", "5299", "-t", "5", "-J"],
                         capture_output=True, text=True, check=True).stdout
    srv.wait(timeout=10)
    return json.loads(out)["end"]["sum_received"]["bits_per_second"] / 8 / 1e6


def sha256_mbps(path):
    size = os.path.getsize(path)
    with open(path, "rb") as f:  # warm the page cache
        while f.read(8 << 20):
            pass
    t0 = time.monotonic()
    subprocess.run(["openssl", "dgst", "-sha256", path], check=True, stdout=subprocess.DEVNULL)
    return size / 1e6 / (time.monotonic() - t0)


def connect_case(work, tracker_cls):
    """Wall time of a fetch of a tiny unit from a seed that the tracker lists with two dead
    private addresses first, and of the same fetch with none."""
    import socket
    unit = os.path.join(work, "tiny")
    os.makedirs(unit)
    with open(os.path.join(unit, "t.bin"), "wb") as f:
        f.write(os.urandom(4096))
    dead = []
    for _ in range(2):  # bound and never read: datagrams to them vanish
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", 0))
        dead.append(s)
    srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), tracker_cls)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    tracker = f"http://127.0.0.1:{srv.server_address[1]}"
    seed, _, _ = start_seed(unit, "benchc", tracker, "devC")
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline and not tracker_cls.units.get("benchc", {}).get("peers"):
        time.sleep(0.1)
    peer = tracker_cls.units["benchc"]["peers"][0]
    walls = {}
    for name, priv in (("none", []),
                       ("two dead", [f"127.0.0.1:{s.getsockname()[1]}" for s in dead])):
        peer["priv_ip"] = priv
        out = os.path.join(work, "out_c")
        shutil.rmtree(out, ignore_errors=True)
        os.makedirs(out)
        t0 = time.monotonic()
        p = subprocess.run([VARO, "fetch", out, "--id", "benchc", "--tracker", tracker, "--me",
                            "devZ"], capture_output=True, text=True, env=ENV)
        walls[name] = time.monotonic() - t0
        if p.returncode != 0:
            raise SystemExit(f"connect case fetch failed:\n{p.stdout[-2000:]}")
    srv.shutdown()
    seed.kill()
    seed.wait()
    for s in dead:
        s.close()
    print(f"connect: fetch of a 4 KiB unit {walls['none']:.2f} s; with two unreachable private "
          f"addresses announced first {walls['two dead']:.2f} s "
          f"(+{walls['two dead'] - walls['none']:.2f} s)", flush=True)


def main():
    work = tempfile.mkdtemp(prefix="zyv_p2p_bench_")
    try:
        one = os.path.join(work, "one")
        os.makedirs(one)
        fill(os.path.join(one, "big.bin"), 1 << 30)
        small = os.path.join(work, "small")
        os.makedirs(small)
        blob = os.urandom(4096 * 10000)
        for i in range(10000):
            d = os.path.join(small, f"d{i // 100:03d}")
            os.makedirs(d, exist_ok=True)
            with open(os.path.join(d, f"f{i:05d}.bin"), "wb") as f:
                f.write(blob[i * 4096:(i + 1) * 4096])
        multi = os.path.join(work, "multi")
        os.makedirs(multi)
        with open(os.path.join(one, "big.bin"), "rb") as src:
            for i in range(16):
                with open(os.path.join(multi, f"part{i:02d}.bin"), "wb") as f:
                    f.write(src.read(64 << 20))

        tcp = iperf3_mbps()
        sha = sha256_mbps(os.path.join(one, "big.bin"))
        print(f"ceiling: iperf3 TCP loopback {tcp:.0f} MB/s", flush=True)
        print(f"ceiling: openssl dgst -sha256 of the 1 GiB file (page cache) {sha:.0f} MB/s",
              flush=True)

        results = {}
        for name, folder in (("1 GiB, 1 seed", one), ("10,000 x 4 KiB, 1 seed", small)):
            seed, port, fp = start_seed(folder, "bench1")
            out = os.path.join(work, "out_" + str(len(results)))
            r = measure_fetch([out, "--id", "bench1", "--peer", f"127.0.0.1:{port}", "--fp", fp])
            usage = proc_usage(seed.pid)
            seed.kill()
            seed.wait()
            results[name] = report(name, r, [usage])
            if folder == small:
                print(f"10,000 x 4 KiB: {10000 / r['transfer_s']:.0f} files/s", flush=True)
            shutil.rmtree(out)

        srv = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Tracker)
        threading.Thread(target=srv.serve_forever, daemon=True).start()
        tracker = f"http://127.0.0.1:{srv.server_address[1]}"
        seeds = [start_seed(multi, "bench4", tracker, f"dev{i}") for i in range(4)]
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline and len(
                Tracker.units.get("bench4", {}).get("peers", [])) < 4:
            time.sleep(0.1)
        out = os.path.join(work, "out_multi")
        r = measure_fetch([out, "--id", "bench4", "--tracker", tracker, "--me", "devZ"])
        usages = [proc_usage(s.pid) for s, _, _ in seeds]
        for s, _, _ in seeds:
            s.kill()
            s.wait()
        results["1 GiB, 4 seeds"] = report("1 GiB (16 x 64 MiB), 4 seeds", r, usages)
        srv.shutdown()
        one_seed = results["1 GiB, 1 seed"]
        print(f"ratios: 1 GiB from 1 seed = {one_seed / sha:.2f}x SHA-256, {one_seed / tcp:.3f}x "
              f"iperf3 TCP; 1 GiB from 4 seeds = {results['1 GiB, 4 seeds'] / sha:.2f}x SHA-256",
              flush=True)
        connect_case(work, Tracker)

        if os.environ.get("ZYV_BENCH_PERF") and shutil.which("perf"):
            seed, port, fp = start_seed(one, "bench1")
            out = os.path.join(work, "out_perf")
            perf = os.path.join(work, "fetch.perf")
            subprocess.run(["perf", "record", "-F", "499", "-g", "-o", perf, "--", VARO, "fetch",
                            out, "--id", "bench1", "--peer", f"127.0.0.1:{port}", "--fp", fp],
                           env=ENV, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            seed.kill()
            rep = subprocess.run(["perf", "report", "-i", perf, "--no-children", "--sort", "dso",
                                  "--stdio"], capture_output=True, text=True).stdout
            print("fetch profile by library (perf, 1 GiB case):")
            for line in rep.splitlines():
                if re.match(r"\s+\d+\.\d+%", line):
                    print("  " + line.strip())
                    if line.count("%") and float(line.split("%")[0]) < 1.0:
                        break
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
