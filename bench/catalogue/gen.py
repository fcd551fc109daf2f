#!/usr/bin/env python3
"""Makes a catalogue of N applications and N models and a data root in which every one of them
is installed, the state a service reaches once it has installed a grown catalogue: the settings
record each application and model, each application's program and each model's file are in
place. Every thousandth application is one version behind and its program (BUSY, shared by
them) runs, so that the pass asks the process table and skips them.

Usage: gen.py OUT_DIR N
Writes OUT_DIR/manifest.json (one line per entry, as a publishing tool would) and OUT_DIR/data
(the data root; its "website" setting names the catalogue file)."""
import hashlib
import json
import os
import sys

BUSY = "zyvbenchbusy"


def sha(text):
    return hashlib.sha256(text.encode()).hexdigest()


def main():
    out, n = sys.argv[1], int(sys.argv[2])
    root = os.path.join(out, "data")
    os.makedirs(os.path.join(root, "config"), exist_ok=True)
    os.makedirs(os.path.join(root, "models"), exist_ok=True)
    apps, models, app_records, dep_records = [], [], {}, {}
    for i in range(n):
        aid, mid = f"app-{i:06d}", f"model-{i:06d}"
        folder, exe, version = f"app{i:06d}", f"app{i:06d}.exe", f"1.{i % 7}.{i % 13}"
        behind = i % 1000 == min(n, 1000) - 1
        if behind:
            exe = BUSY + ".exe"
        digest = sha(aid)
        apps.append({
            "id": aid, "title": f"应用 {i}", "tagline": "把视频变成文字",
            "desc": f"第 {i} 个演示应用：本地运行，不上传数据。", "category": "工具",
            "install_dir": folder, "exe": exe, "version": version,
            "url": f"https://mirror.zyv.example/apps/{folder}.zip", "sha256": digest,
            "size": 1000 + i, "models": [mid],
        })
        app_records[aid] = {"version": "0.9" if behind else version, "installed_at": 1700000000,
                            "sha256": digest, "dir": f"{folder}@{version}"}
        program = os.path.join(root, f"{folder}@{version}")
        os.makedirs(program, exist_ok=True)
        with open(os.path.join(program, exe), "w") as f:
            f.write("#!/bin/sh\n")
        file_digest = sha(mid)
        path = f"{mid}/w.bin"
        models.append({"name": mid, "version": "2", "files": [{
            "path": path, "url": f"https://mirror.zyv.example/models/{mid}.bin",
            "sha256": file_digest, "size": 4096}]})
        dep_records["model:" + mid] = {"version": "2", "installed": True,
                                       "sha256": sha(f"{path}:{file_digest}")}
        os.makedirs(os.path.join(root, "models", mid), exist_ok=True)
        with open(os.path.join(root, "models", mid, "w.bin"), "w") as f:
            f.write("w")
    manifest = os.path.join(out, "manifest.json")
    with open(manifest, "w") as f:
        f.write('{"version":"bench-1","layout_rev":1,"deps":[],\n"apps":[\n')
        f.write(",\n".join(json.dumps(a, ensure_ascii=False, separators=(",", ":")) for a in apps))
        f.write('\n],\n"models":[\n')
        f.write(",\n".join(json.dumps(m, ensure_ascii=False, separators=(",", ":")) for m in models))
        f.write("\n]}\n")
    config = {"website": manifest, "apps": app_records, "deps": dep_records}
    with open(os.path.join(root, "config", "zyv_config.json"), "w") as f:
        json.dump(config, f, ensure_ascii=False, indent=2)


if __name__ == "__main__":
    main()
