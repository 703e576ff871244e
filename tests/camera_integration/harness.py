"""Fixtures for the camera tests: the fake studio service on loopback, the
test command host on its own data folder, and small waits with time limits.
"""
import json
import os
import queue
import shutil
import sqlite3
import subprocess
import tempfile
import threading
import time
import urllib.request

HOST = os.environ.get("TARVIX_COMMAND_HOST", "")
FAKE = os.environ.get("FAKE_STUDIO", "")
APP_ID = "com.tarvix.uploader"


def wait_until(pred, timeout=20.0, interval=0.05, what="condition"):
    """Polls `pred` until it gives a true value, which is returned."""
    deadline = time.monotonic() + timeout
    while True:
        v = pred()
        if v:
            return v
        if time.monotonic() > deadline:
            raise AssertionError(f"timed out after {timeout} s waiting for {what}")
        time.sleep(interval)


class Fake:
    """The fake studio service (plain HTTP on 127.0.0.1, port chosen by the OS)."""

    def __init__(self):
        self.proc = subprocess.Popen(
            ["python3", FAKE, "--no-tls", "--lifetime", "900", "--parent-pid", str(os.getpid())],
            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        line = self.proc.stdout.readline()
        if not line:
            raise RuntimeError("fake studio did not start")
        self.port = json.loads(line)["http_port"]
        self.origin = f"http://127.0.0.1:{self.port}"

    def control(self, method, path, body=None):
        data = None if body is None else json.dumps(body).encode()
        req = urllib.request.Request(self.origin + "/__control/" + path, data=data, method=method,
                                     headers={"Content-Type": "application/json"} if data else {})
        with urllib.request.urlopen(req, timeout=10) as r:
            return json.loads(r.read())

    def requests(self, endpoint=None):
        rs = self.control("GET", "requests")["requests"]
        # The log holds the fixture's own control calls too; tests see the client's.
        return [r for r in rs if r["endpoint"] != "control" and (endpoint is None or r["endpoint"] == endpoint)]

    def clear_requests(self):
        self.control("DELETE", "requests")

    def fault(self, **rule):
        self.control("POST", "faults", {"faults": [rule]})

    def clear_faults(self):
        self.control("DELETE", "faults")

    def sessions(self):
        return self.control("GET", "state")["camera_sessions"]

    def update_session(self, sid, **changes):
        sessions = self.sessions()
        sessions[sid].update(changes)
        self.control("POST", "state", {"camera_sessions": sessions})

    def uploads(self):
        return self.control("GET", "uploads")["uploads"]

    def held(self, endpoint):
        """How many requests to `endpoint` a hold rule keeps waiting now."""
        return self.control("GET", "holds")["held"].get(endpoint, 0)

    def release_holds(self):
        self.control("DELETE", "holds")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class CommandError(Exception):
    pass


class Host:
    """The test command host: commands in, answers and events out."""

    def __init__(self, data_home, extra_args=()):
        env = dict(os.environ)
        env["XDG_DATA_HOME"] = data_home
        env["HOME"] = data_home
        self.stderr = open(os.path.join(data_home, "host.stderr"), "wb")
        self.proc = subprocess.Popen([HOST, *extra_args], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=self.stderr, env=env, text=True, bufsize=1)
        self.answers = {}
        self.events = []
        self.cv = threading.Condition()
        self.next_id = 0
        self.sent = {}  # id -> command name
        threading.Thread(target=self._read, daemon=True).start()
        self.wait_event("host:ready", timeout=20)

    def _read(self):
        for line in self.proc.stdout:
            msg = json.loads(line)
            with self.cv:
                if "event" in msg:
                    self.events.append((msg["event"], msg.get("payload")))
                else:
                    self.answers[msg["id"]] = msg
                self.cv.notify_all()

    def wait_event(self, name, timeout=10):
        with self.cv:
            ok = self.cv.wait_for(lambda: any(e == name for e, _ in self.events), timeout)
        if not ok:
            raise AssertionError(f"no event {name} within {timeout} s")

    def event_names(self):
        with self.cv:
            return [e for e, _ in self.events]

    def call(self, cmd, args=None, timeout=60):
        return self.wait(self.send(cmd, args), timeout)

    def send(self, cmd, args=None):
        """Sends a command without waiting; `wait` takes its answer."""
        with self.cv:
            self.next_id += 1
            rid = self.next_id
            self.sent[rid] = cmd
        self.proc.stdin.write(json.dumps({"id": rid, "cmd": cmd, "args": args or {}}) + "\n")
        self.proc.stdin.flush()
        return rid

    def wait(self, rid, timeout=60):
        with self.cv:
            ok = self.cv.wait_for(lambda: rid in self.answers, timeout)
            if not ok:
                raise AssertionError(f"{self.sent[rid]}: no answer within {timeout} s")
            msg = self.answers.pop(rid)
        if "error" in msg:
            raise CommandError(msg["error"])
        return msg["ok"]

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        self.stderr.close()


class Env:
    """One test's world: a data folder, a fake service and (once started) a host."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="camera-it-")
        self.data_home = os.path.join(self.root, "data")
        self.app_dir = os.path.join(self.data_home, APP_ID)
        os.makedirs(self.app_dir, mode=0o700)
        self.fake = Fake()
        self.host = None

    def write_settings(self, **fields):
        s = {"api_base": self.fake.origin}
        s.update(fields)
        with open(os.path.join(self.app_dir, "settings.json"), "w") as f:
            json.dump(s, f)

    def start_host(self, *extra_args):
        if not os.path.exists(os.path.join(self.app_dir, "settings.json")):
            self.write_settings()  # every host talks to this test's fake
        self.host = Host(self.data_home, extra_args)
        return self.host

    def settings(self):
        with open(os.path.join(self.app_dir, "settings.json")) as f:
            return json.load(f)

    def rows(self):
        """(path, status, function_id, error) of every queue row, in id order."""
        db = sqlite3.connect(f"file:{os.path.join(self.app_dir, 'queue.sqlite')}?mode=ro", uri=True, timeout=5)
        try:
            return db.execute("SELECT path, status, function_id, error FROM files ORDER BY id").fetchall()
        finally:
            db.close()

    def folder(self, name):
        p = os.path.join(self.root, name)
        os.makedirs(p, exist_ok=True)
        return p

    def close(self):
        if self.host:
            self.host.close()
        self.fake.stop()
        shutil.rmtree(self.root, ignore_errors=True)


def write_photo(folder, name, data):
    path = os.path.join(folder, name)
    with open(path, "wb") as f:
        f.write(data)
    return path
