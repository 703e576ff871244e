#!/usr/bin/env python3
"""Card backup through the test command host against the disks' floor.

    python3 bench/backup/floor.py [--host build/tests/tarvix-command-host]
                                  [--pairs 5] [--cards card,photo] [--work DIR]
                                  [--compare OTHER_HOST]

The card and each of the two drives are their own loop-mounted ext4 image
(loop devices reading and writing the image past the host's page cache where
the kernel allows it), so every copy crosses file systems as it would from a
card reader to two disks. Needs root, losetup and mkfs.ext4; says so and
exits 0 where the machine does not allow it.

Cards: "card", 1.44 GB of a few large videos, 25 MB RAW files and 4 KiB
sidecars; "photo", 3 x 100 MB clips and 40 x 6 MB RAW files.

Contenders, each copying the card into both drives:
  tarvix      backup_start through the command host, timed to its final
              "backup-progress" event
  dd floor    the same reads and writes with dd and no hashing: for every
              file dd to each drive (conv=fdatasync), then each copy read back
              with iflag=direct
  same I/O    those reads and writes made in this script (one read of the
              card, no process start per file)
  tee+openssl one read of each file through tee into both drives and
              openssl dgst -sha256, a sync, then both copies hashed by openssl
              from the drives (pages dropped first)
  cp+sha256   cp -a to both drives, sync, then sha256sum of the card and of
              both copies from the drives (pages dropped first)
  other build with --compare, the same backup by another build's command host

Before every run the drives are emptied, everything is synced and the caches
are dropped. Runs are interleaved in rotating order; every ratio is
tarvix / contender as min / median / max over the pairs, with the load
average before and after.
"""
import argparse
import json
import mmap
import os
import random
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

CHUNK = 1 << 20


def run(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, **kw)


def load():
    with open("/proc/loadavg") as f:
        return " ".join(f.read().split()[:3])


class Images:
    """Loop-mounted ext4 images, undone however the script ends."""

    def __init__(self, work):
        self.work = work
        self.points = []

    def mount(self, name, size):
        image = os.path.join(self.work, name + ".img")
        point = os.path.join(self.work, name)
        with open(image, "wb") as f:
            f.truncate(size)
        run(["mkfs.ext4", "-q", "-F", "-E", "lazy_itable_init=0,lazy_journal_init=0", image])
        try:
            dev = run(["losetup", "--find", "--show", "--direct-io=on", image]).stdout.strip()
        except subprocess.CalledProcessError:
            dev = run(["losetup", "--find", "--show", image]).stdout.strip()
        os.makedirs(point, exist_ok=True)
        try:
            run(["mount", dev, point])
        except subprocess.CalledProcessError:
            run(["losetup", "-d", dev])
            raise
        self.points.append((point, dev))
        return point

    def undo(self):
        for point, dev in reversed(self.points):
            subprocess.run(["umount", point], stderr=subprocess.DEVNULL)
            subprocess.run(["losetup", "-d", dev], stderr=subprocess.DEVNULL)
        self.points = []


def write_random(path, size, rng):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        while size > 0:
            n = min(size, CHUNK)
            f.write(rng.randbytes(n))
            size -= n


def make_card(card, kind):
    rng = random.Random(7)
    total = 0
    if kind == "card":
        size = 1_440_000_000
        video = size // 10
        i = 0
        while total + video <= size * 4 // 10:
            write_random(f"{card}/PRIVATE/M4ROOT/CLIP/C000{i}.MP4", video, rng)
            total += video
            i += 1
        i = 0
        while total + 25_000_000 + 4096 <= size:
            write_random(f"{card}/DCIM/100CANON/IMG_{1000 + i}.CR3", 25_000_000, rng)
            write_random(f"{card}/DCIM/100CANON/IMG_{1000 + i}.xmp", 4096, rng)
            total += 25_000_000 + 4096
            i += 1
    else:
        for i in range(3):
            write_random(f"{card}/PRIVATE/M4ROOT/CLIP/C000{i + 1}.MP4", 100_000_000, rng)
            total += 100_000_000
        for i in range(40):
            write_random(f"{card}/DCIM/100CANON/IMG_{2000 + i}.CR3", 6_000_000, rng)
            total += 6_000_000
    os.sync()
    return total


def files_below(top):
    out = []
    for d, _, names in os.walk(top):
        out += [os.path.relpath(os.path.join(d, n), top) for n in names]
    return sorted(out)


def drop_caches():
    os.sync()
    with open("/proc/sys/vm/drop_caches", "w") as f:
        f.write("3\n")


def drop_pages(top):
    for rel in files_below(top):
        fd = os.open(os.path.join(top, rel), os.O_RDONLY)
        os.fdatasync(fd)
        os.posix_fadvise(fd, 0, 0, os.POSIX_FADV_DONTNEED)
        os.close(fd)


def tarvix(host, card, drives, data):
    env = dict(os.environ, XDG_DATA_HOME=data)
    p = subprocess.Popen([host], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                         env=env, text=True)
    args = {"args": {"source": card, "drives": drives, "name": "Wedding"}}
    t0 = time.monotonic()
    p.stdin.write(json.dumps({"id": 1, "cmd": "backup_start", "args": args}) + "\n")
    p.stdin.flush()
    for line in p.stdout:
        m = json.loads(line)
        if m.get("id") == 1 and "error" in m:
            sys.exit("backup_start: " + m["error"])
        if m.get("event") == "backup-progress" and not m["payload"]["running"]:
            took = time.monotonic() - t0
            rep = m["payload"]["report"]
            p.stdin.close()
            p.wait()
            if not rep or rep["failures"] or rep["verified"] != rep["files"]:
                sys.exit("the backup did not verify every file: " + json.dumps(m["payload"])[:400])
            return took
    sys.exit("the command host ended before the backup")


def dd_floor(card, drives):
    t0 = time.monotonic()
    for rel in files_below(card):
        for d in drives:
            dst = os.path.join(d, "Wedding", rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            run(["dd", f"if={card}/{rel}", f"of={dst}", "bs=1M", "conv=fdatasync", "status=none"])
        for d in drives:
            run(["dd", f"if={os.path.join(d, 'Wedding', rel)}", "of=/dev/null", "bs=1M", "iflag=direct",
                 "status=none"])
    return time.monotonic() - t0


def same_io(card, drives):
    buf = mmap.mmap(-1, CHUNK)  # page-aligned, for O_DIRECT
    t0 = time.monotonic()
    for rel in files_below(card):
        src = os.open(os.path.join(card, rel), os.O_RDONLY)
        outs = []
        for d in drives:
            dst = os.path.join(d, "Wedding", rel)
            os.makedirs(os.path.dirname(dst), exist_ok=True)
            outs.append(os.open(dst, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644))
        while True:
            b = os.read(src, CHUNK)
            if not b:
                break
            for o in outs:
                os.write(o, b)
        os.close(src)
        for o in outs:
            os.fdatasync(o)
            os.close(o)
        for d in drives:
            fd = os.open(os.path.join(d, "Wedding", rel), os.O_RDONLY | os.O_DIRECT)
            while os.readv(fd, [buf]) > 0:
                pass
            os.close(fd)
    return time.monotonic() - t0


def tee_openssl(card, drives):
    t0 = time.monotonic()
    for rel in files_below(card):
        dsts = [os.path.join(d, "Wedding", rel) for d in drives]
        for dst in dsts:
            os.makedirs(os.path.dirname(dst), exist_ok=True)
        with open(os.path.join(card, rel), "rb") as src:
            tee = subprocess.Popen(["tee"] + dsts, stdin=src, stdout=subprocess.PIPE)
            run(["openssl", "dgst", "-sha256"], stdin=tee.stdout)
            tee.stdout.close()
            if tee.wait() != 0:
                sys.exit("tee failed")
    os.sync()
    for d in drives:
        top = os.path.join(d, "Wedding")
        drop_pages(top)
        run(["openssl", "dgst", "-sha256"] + [os.path.join(top, r) for r in files_below(top)])
    return time.monotonic() - t0


def cp_sha256sum(card, drives):
    t0 = time.monotonic()
    for d in drives:
        run(["cp", "-a", card, os.path.join(d, "Wedding")])
    os.sync()
    for d in drives:
        drop_pages(os.path.join(d, "Wedding"))
    for top in [card] + [os.path.join(d, "Wedding") for d in drives]:
        run(["sha256sum"] + [os.path.join(top, r) for r in files_below(top)])
    return time.monotonic() - t0


def main():
    ap = argparse.ArgumentParser()
    here = os.path.dirname(os.path.abspath(__file__))
    ap.add_argument("--host", default=os.path.join(here, "../../build/tests/tarvix-command-host"))
    ap.add_argument("--pairs", type=int, default=5)
    ap.add_argument("--cards", default="card,photo")
    ap.add_argument("--work", default="/var/tmp")
    ap.add_argument("--compare", help="another build's command host, timed as a contender")
    a = ap.parse_args()
    if os.geteuid() != 0 or not shutil.which("losetup") or not shutil.which("mkfs.ext4"):
        print("skipped: loop-mounted images need root, losetup and mkfs.ext4")
        return 0
    work = tempfile.mkdtemp(prefix="bench-backup-floor-", dir=a.work)
    images = Images(work)

    def on_signal(sig, _frame):
        images.undo()
        shutil.rmtree(work, ignore_errors=True)
        os._exit(128 + sig)

    for s in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(s, on_signal)
    try:
        top = images.mount("card", 3 << 30)
        drives = [images.mount("drive1", 3 << 30), images.mount("drive2", 3 << 30)]
        contenders = {
            "tarvix": lambda card: tarvix(os.path.abspath(a.host), card, drives, os.path.join(work, "data")),
            "dd floor": lambda card: dd_floor(card, drives),
            "same I/O": lambda card: same_io(card, drives),
            "tee+openssl": lambda card: tee_openssl(card, drives),
            "cp+sha256sum": lambda card: cp_sha256sum(card, drives),
        }
        if a.compare:
            contenders["other build"] = lambda card: tarvix(os.path.abspath(a.compare), card, drives,
                                                            os.path.join(work, "data"))
        names = list(contenders)
        for kind in a.cards.split(","):
            card = os.path.join(top, kind)
            size = make_card(card, kind)
            print(f"== {kind}: {len(files_below(card))} files, {size / 1e9:.2f} GB; load {load()}", flush=True)
            times = {n: [] for n in names}
            for p in range(a.pairs):
                order = names[p % len(names):] + names[:p % len(names)]
                line = []
                for n in order:
                    for d in drives:
                        shutil.rmtree(os.path.join(d, "Wedding"), ignore_errors=True)
                    drop_caches()
                    times[n].append(contenders[n](card))
                    line.append(f"{n} {times[n][-1]:.2f} s")
                print(f"round {p + 1}: " + ", ".join(line) + f"; load {load()}", flush=True)
            print(f"tarvix / contender, min / median / max of {a.pairs} (load {load()}):")
            for n in names[1:]:
                r = [t / c for t, c in zip(times["tarvix"], times[n])]
                print(f"  {n:13} {min(r):.2f} / {statistics.median(r):.2f} / {max(r):.2f}"
                      f"   (median {statistics.median(times[n]):.2f} s against {statistics.median(times['tarvix']):.2f} s)")
            shutil.rmtree(card)
    finally:
        for d in list(images.points):
            shutil.rmtree(os.path.join(d[0], "Wedding"), ignore_errors=True)
        images.undo()
        shutil.rmtree(work, ignore_errors=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
