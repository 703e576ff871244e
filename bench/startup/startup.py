#!/usr/bin/env python3
"""Start-up benchmark: Tarvix Studio against Debian's WebKitGTK MiniBrowser
loading the same built index.html, side by side in one run (same Xvfb, same
session bus, alternating rounds).

Measured for each start:
  * ready: from exec to the page's first answered invoke (Tarvix Studio:
    the shell's debug line for the first answered page call). MiniBrowser has
    no bridge; its page makes the same first call and fails it, so its
    endpoint is the moment its page, having run its script and drawn text,
    asks for the font file.
  * font: from exec to the font request, for both programs (the same endpoint).
  * peak RSS: the sum of the resident sizes of the program and all its
    descendant processes (WebKit's web and network processes), sampled every
    20 ms from exec until 2 s after ready.
MiniBrowser gets the build over a loopback HTTP server (file: pages cannot
load a crossorigin module script); Tarvix Studio serves it from memory.
"""
import argparse
import http.server
import json
import os
import re
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

MINIBROWSER = "/usr/lib/x86_64-linux-gnu/webkit2gtk-4.1/MiniBrowser"


def tree_rss_kib(root):
    """Sum of VmRSS of `root` and every descendant."""
    parents = {}
    for name in os.listdir("/proc"):
        if not name.isdigit():
            continue
        try:
            with open(f"/proc/{name}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            parents[int(name)] = ppid
        except (OSError, ValueError):
            pass
    members, frontier = {root}, [root]
    while frontier:
        p = frontier.pop()
        for child, ppid in parents.items():
            if ppid == p and child not in members:
                members.add(child)
                frontier.append(child)
    total = 0
    for pid in members:
        try:
            with open(f"/proc/{pid}/status") as f:
                for line in f:
                    if line.startswith("VmRSS:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total


class Sampler(threading.Thread):
    def __init__(self, pid):
        super().__init__(daemon=True)
        self.pid, self.peak, self.stop = pid, 0, threading.Event()

    def run(self):
        while not self.stop.is_set():
            self.peak = max(self.peak, tree_rss_kib(self.pid))
            time.sleep(0.02)


def finish(proc, sampler, ready_at, settle):
    if ready_at is not None:
        while time.monotonic() < ready_at + settle:
            time.sleep(0.02)
    sampler.stop.set()
    sampler.join()
    os.killpg(proc.pid, signal.SIGKILL)  # the process group this script started
    proc.wait()


def env_for(home):
    env = dict(os.environ)
    env.update(HOME=home, XDG_DATA_HOME=f"{home}/data", XDG_CONFIG_HOME=f"{home}/config",
               XDG_CACHE_HOME=f"{home}/cache", GSETTINGS_BACKEND="memory", NO_AT_BRIDGE="1")
    return env


def run_tarvix(binary, timeout, settle):
    home = tempfile.mkdtemp(prefix="bench-tarvix-")
    env = env_for(home)
    env.update(TARVIX_LOG="info,lumbra_uploader_lib::shell=debug", TARVIX_LOG_STYLE="never")
    t0 = time.monotonic()
    proc = subprocess.Popen([binary], env=env, stderr=subprocess.PIPE, stdout=subprocess.DEVNULL,
                            start_new_session=True, text=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    marks = {}

    def reader():
        for line in proc.stderr:
            now = time.monotonic()
            if "font" not in marks and re.search(r"\] served /assets/inter-latin-variable-", line):
                marks["font"] = now
            if "ready" not in marks and re.search(r"\] page call \S+ answered", line):
                marks["ready"] = now
                marks["first_call"] = line.split("] ", 1)[1].strip()

    threading.Thread(target=reader, daemon=True).start()
    deadline = t0 + timeout
    while "ready" not in marks and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.005)
    ready = marks.get("ready")
    finish(proc, sampler, ready, settle)
    shutil.rmtree(home, ignore_errors=True)
    if ready is None:
        raise SystemExit("tarvix-studio: no answered page call (is TARVIX_LOG debug output working?)")
    return {"ready_s": ready - t0, "font_s": marks.get("font", float("nan")) - t0,
            "peak_rss_mib": sampler.peak / 1024, "first_call": marks.get("first_call")}


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def run_minibrowser(dist, timeout, settle):
    marks = {}

    class Handler(http.server.SimpleHTTPRequestHandler):
        def __init__(self, *a, **kw):
            super().__init__(*a, directory=dist, **kw)

        def log_message(self, *a):
            pass

        def do_GET(self):
            if self.path.startswith("/assets/inter-latin-variable-") and "font" not in marks:
                marks["font"] = time.monotonic()
            super().do_GET()

    server = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    url = f"http://127.0.0.1:{server.server_address[1]}/index.html"
    home = tempfile.mkdtemp(prefix="bench-minibrowser-")
    t0 = time.monotonic()
    proc = subprocess.Popen([MINIBROWSER, url], env=env_for(home), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL, start_new_session=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    deadline = t0 + timeout
    while "font" not in marks and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.005)
    ready = marks.get("font")
    finish(proc, sampler, ready, settle)
    server.shutdown()
    shutil.rmtree(home, ignore_errors=True)
    if ready is None:
        raise SystemExit("MiniBrowser: the page never asked for its font")
    return {"ready_s": ready - t0, "font_s": ready - t0, "peak_rss_mib": sampler.peak / 1024}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--binary", required=True)
    ap.add_argument("--dist", required=True)
    ap.add_argument("--rounds", type=int, default=5)
    ap.add_argument("--settle", type=float, default=2.0)
    ap.add_argument("--timeout", type=float, default=60.0)
    args = ap.parse_args()
    if not os.path.exists(MINIBROWSER):
        raise SystemExit(f"{MINIBROWSER} is missing (package libwebkit2gtk-4.1-0)")

    results = {"tarvix-studio": [], "MiniBrowser": []}
    # One warm-up start of each (page cache, fontconfig cache), not counted.
    run_tarvix(args.binary, args.timeout, 0.2)
    run_minibrowser(args.dist, args.timeout, 0.2)
    for i in range(args.rounds):
        order = [("tarvix-studio", lambda: run_tarvix(args.binary, args.timeout, args.settle)),
                 ("MiniBrowser", lambda: run_minibrowser(args.dist, args.timeout, args.settle))]
        if i % 2:
            order.reverse()
        for name, fn in order:
            r = fn()
            results[name].append(r)
            print(f"round {i + 1} {name:14s} ready {r['ready_s'] * 1000:7.1f} ms  font {r['font_s'] * 1000:7.1f} ms"
                  f"  peak RSS {r['peak_rss_mib']:6.1f} MiB", flush=True)

    summary = {}
    for name, rs in results.items():
        summary[name] = {k: statistics.median(r[k] for r in rs) for k in ("ready_s", "font_s", "peak_rss_mib")}
    t, m = summary["tarvix-studio"], summary["MiniBrowser"]
    print()
    print(f"median over {args.rounds} rounds        tarvix-studio   MiniBrowser   ratio")
    print(f"exec -> first answered invoke  {t['ready_s'] * 1000:9.1f} ms  {m['ready_s'] * 1000:9.1f} ms*"
          f"  {t['ready_s'] / m['ready_s']:5.2f}")
    print(f"exec -> font request           {t['font_s'] * 1000:9.1f} ms  {m['font_s'] * 1000:9.1f} ms "
          f"  {t['font_s'] / m['font_s']:5.2f}")
    print(f"peak RSS (with WebKit procs)   {t['peak_rss_mib']:9.1f} MiB {m['peak_rss_mib']:9.1f} MiB"
          f"  {t['peak_rss_mib'] / m['peak_rss_mib']:5.2f}")
    print("* MiniBrowser has no bridge: its 'first invoke' is its font request (page script ran and drew text)")
    print(json.dumps({"summary": summary, "runs": results}))


if __name__ == "__main__":
    main()
