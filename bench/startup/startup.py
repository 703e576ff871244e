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
Both read the page locally: Tarvix Studio from memory through its own
scheme, MiniBrowser from a copy of the build on disk by file: URLs (the
font request is seen as the font file's opening, by inotify). What still
differs: MiniBrowser reads files from disk (page cache) rather than memory,
runs without the app's security-policy header and its bridge, needs file
access from file URLs allowed for the module script, and loads a copy
whose root-relative asset addresses were made relative.
"""
import argparse
import ctypes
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


class OpenWatch:
    """Reports when any process opens one file (inotify IN_OPEN): how a page
    loaded from local files shows its font request without a server."""
    IN_OPEN = 0x20

    def __init__(self, path):
        libc = ctypes.CDLL(None, use_errno=True)
        self.fd = libc.inotify_init1(os.O_CLOEXEC)
        if self.fd < 0 or libc.inotify_add_watch(self.fd, path.encode(), self.IN_OPEN) < 0:
            raise OSError(ctypes.get_errno(), "inotify on " + path)
        self.opened = None
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        try:
            os.read(self.fd, 4096)  # blocks until the first open
            self.opened = time.monotonic()
        except OSError:
            pass

    def close(self):
        os.close(self.fd)


def file_copy_of(dist):
    """The build copied to a temporary folder with its root-relative asset
    addresses made relative, so it runs from file: URLs as the app runs it
    from its own scheme."""
    folder = tempfile.mkdtemp(prefix="bench-page-")
    shutil.copytree(dist, folder, dirs_exist_ok=True)
    for root, _, names in os.walk(folder):
        for name in names:
            path = os.path.join(root, name)
            if name.endswith(".html"):
                prefix = "./assets/"
            elif name.endswith(".css"):
                prefix = "./"  # beside the stylesheet
            elif name.endswith(".js"):
                prefix = "./assets/"  # image addresses, resolved against the page
            else:
                continue
            with open(path, encoding="utf-8") as f:
                text = f.read()
            with open(path, "w", encoding="utf-8") as f:
                f.write(text.replace('"/assets/', '"' + prefix).replace("`/assets/", "`" + prefix)
                        .replace("(/assets/", "(" + prefix))
    return folder


def run_minibrowser(page_dir, timeout, settle):
    fonts = [n for n in os.listdir(os.path.join(page_dir, "assets")) if n.startswith("inter-latin-variable-")]
    if not fonts:
        raise SystemExit("the build has no inter-latin-variable font")
    watch = OpenWatch(os.path.join(page_dir, "assets", fonts[0]))
    url = "file://" + os.path.join(page_dir, "index.html")
    home = tempfile.mkdtemp(prefix="bench-minibrowser-")
    t0 = time.monotonic()
    # A module script is fetched in CORS mode, which file: pages may do only
    # with file access from file URLs allowed.
    proc = subprocess.Popen([MINIBROWSER, "--allow-file-access-from-file-urls=true", url], env=env_for(home),
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, start_new_session=True)
    sampler = Sampler(proc.pid)
    sampler.start()
    deadline = t0 + timeout
    while watch.opened is None and time.monotonic() < deadline and proc.poll() is None:
        time.sleep(0.005)
    ready = watch.opened
    finish(proc, sampler, ready, settle)
    watch.close()
    shutil.rmtree(home, ignore_errors=True)
    if ready is None:
        raise SystemExit("MiniBrowser: the page never opened its font")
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

    page_dir = file_copy_of(args.dist)
    results = {"tarvix-studio": [], "MiniBrowser": []}
    # One warm-up start of each (page cache, fontconfig cache), not counted.
    run_tarvix(args.binary, args.timeout, 0.2)
    run_minibrowser(page_dir, args.timeout, 0.2)
    for i in range(args.rounds):
        order = [("tarvix-studio", lambda: run_tarvix(args.binary, args.timeout, args.settle)),
                 ("MiniBrowser", lambda: run_minibrowser(page_dir, args.timeout, args.settle))]
        if i % 2:
            order.reverse()
        for name, fn in order:
            r = fn()
            results[name].append(r)
            print(f"round {i + 1} {name:14s} ready {r['ready_s'] * 1000:7.1f} ms  font {r['font_s'] * 1000:7.1f} ms"
                  f"  peak RSS {r['peak_rss_mib']:6.1f} MiB", flush=True)

    shutil.rmtree(page_dir, ignore_errors=True)
    summary = {}
    for name, rs in results.items():
        summary[name] = {k: statistics.median(r[k] for r in rs) for k in ("ready_s", "font_s", "peak_rss_mib")}

    def spread(values, fmt):
        return f"{fmt % min(values)} / {fmt % statistics.median(values)} / {fmt % max(values)}"

    t_runs, m_runs = results["tarvix-studio"], results["MiniBrowser"]
    print()
    print(f"over {args.rounds} interleaved rounds, min / median / max; load average {open('/proc/loadavg').read().split()[:3]}")
    for key, label, unit, scale in (("ready_s", "exec -> first answered invoke*", "ms", 1000),
                                    ("font_s", "exec -> font request", "ms", 1000),
                                    ("peak_rss_mib", "peak RSS (with WebKit procs)", "MiB", 1)):
        t = [r[key] * scale for r in t_runs]
        m = [r[key] * scale for r in m_runs]
        ratios = [a / b for a, b in zip(t, m)]
        print(f"{label:31s} tarvix-studio {spread(t, '%.1f')} {unit}; MiniBrowser {spread(m, '%.1f')} {unit}; "
              f"ratio {spread(ratios, '%.2f')}")
    print("* MiniBrowser has no bridge: its 'first invoke' is its font request (page script ran and drew text)")
    print("  MiniBrowser loads a file: copy of the build (asset addresses made relative, file access from file")
    print("  URLs allowed, no security-policy header); Tarvix Studio serves the same files from memory")
    print(json.dumps({"summary": summary, "runs": results}))


if __name__ == "__main__":
    main()
