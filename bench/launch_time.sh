#!/usr/bin/env bash
# Time from starting the kestrel process to the main view controller's loaded view in the
# player edition (the launch logs "launched2!" right after the view has loaded), on a fresh
# home each run. Usage: bench/launch_time.sh [BUILD_DIR] [RUNS] [window]
# With "window" (and a display), the time is to the window's first drawing ("Window drawn").
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build=${1:-$root/build/release}
runs=${2:-10}
mode=${3:-shell}
prefix="$(python3 -c 'import json,sys; print(json.load(open(sys.argv[1]))["identifierPrefix"])' "$root/resources/config.json")"
python3 - "$build/host/kestrel" "$prefix.marlin" "$runs" "$mode" <<'PY'
import os, subprocess, sys, tempfile, time, statistics, shutil
exe, app_id, runs, mode = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]
marker = "Window drawn" if mode == "window" else "launched2!"
times = []
for _ in range(runs):
    home = tempfile.mkdtemp(prefix="kestrel-launch-")
    start = time.perf_counter()
    p = subprocess.Popen([exe, "--app-id", app_id, "--home", home, "--ui", mode, "--log", "-"],
                         stdin=subprocess.PIPE,
                         stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    for line in p.stderr:
        if marker in line:
            times.append((time.perf_counter() - start) * 1000)
            break
    p.stdin.write("quit\n"); p.stdin.close()
    p.wait(timeout=10)
    shutil.rmtree(home, ignore_errors=True)
print(f"launch to {'window drawn' if mode == 'window' else 'view loaded'}: median {statistics.median(times):.1f} ms, "
      f"min {min(times):.1f} ms, max {max(times):.1f} ms over {len(times)} runs")
PY
