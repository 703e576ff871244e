#!/usr/bin/env python3
"""Fake studio web service: a test fixture, never shipped.

Serves every endpoint the desktop client calls over loopback HTTP and HTTPS
(a test CA made with the openssl tool), hands out PUT addresses on itself,
records what it receives, and injects faults on request. See README.md.
"""
import argparse
import hashlib
import itertools
import http.server
import json
import os
import random
import re
import secrets
import socket
import socketserver
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse

PUT_CHUNK = 4 << 20
# Numbers the connections accepted, so a test can tell which requests shared one.
CONNECTIONS = itertools.count(1)


def now_iso(offset_s=0):
    return time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + offset_s))


def default_seed():
    return {
        "otp_code": "123456",
        "companies": [
            {"id": "c1", "name": "Lumbra Weddings"},
            {"id": "c2", "name": "Second Light Studio"},
        ],
        "users": [
            {"id": "u1", "phone": "+911234567890", "name": "Asha Rao",
             "memberships": [{"company_id": "c1", "role": "owner"}]},
            {"id": "u2", "phone": "+919876543210", "name": "Ravi Kumar",
             "memberships": [{"company_id": "c1", "role": "crew"},
                             {"company_id": "c2", "role": "editor"}]},
        ],
        # Bearer tokens accepted from the start, besides those handed out at sign-in.
        "tokens": {"test-token": {"user_id": "u1", "company_id": "c1"},
                   "crew-token": {"user_id": "u2", "company_id": "c1"}},
        "weddings": [
            {"id": "w1", "company_id": "c1", "title": "Asha & Vikram", "couple_names": "Asha & Vikram",
             "status": "active", "functions": [
                 {"id": "f1", "wedding_id": "w1", "name": "Haldi", "date": "2025-03-01",
                  "start_time": "10:00", "venue": "Home", "position": 2, "photo_count": 0},
                 {"id": "f2", "wedding_id": "w1", "name": "Mehendi", "date": "2025-02-28",
                  "start_time": None, "venue": None, "position": 1, "photo_count": 12},
             ]},
            {"id": "w2", "company_id": "c2", "title": "Other studio wedding", "functions": []},
        ],
        "assignments": [
            {"id": "a1", "company_id": "c1", "function_id": "f1", "user_id": "u2",
             "role_label": "Second shooter"},
        ],
        # Pairing codes a camera may use: code -> function and label.
        "pairing_codes": {"PAIR-1234": {"function_id": "f1", "label": "Camera A"}},
        "camera_sessions": {},
    }


class State:
    def __init__(self, seed):
        self.lock = threading.Lock()
        self.data = default_seed()
        self.data.update(seed or {})
        self.selections = {}  # selection token -> user id
        self.slots = {}  # key -> slot info
        self.photos = {}  # photo id -> key
        self.uploads = {}  # key -> {sha256, size, ...}
        self.requests = []
        self.violations = []
        self.answers = 0  # live answers sent, for the framing (see Handler.send_live)  # requests that broke the service's rules (see client_fault)
        self.faults = []
        # Requests held by a "hold" rule wait on `held_cv` until the release
        # count moves on; `held` counts those waiting now, by endpoint.
        self.held_cv = threading.Condition(self.lock)
        self.held = {}
        self.releases = 0
        self.options = {
            "slot_order": "request",  # "request" | "reverse" | "shuffle"
            "duplicate_filenames": False,
            "put_scheme": "same",  # "same" | "http" | "https"
            "put_status": 200,
            "random_503_pct": 0.0,
            "random_drop_pct": 0.0,
            "random_endpoints": ["reserve", "put", "complete"],
            "live_answers": True,  # unknown keys and chunked framing in successful answers
            "chunked": "mixed",  # "mixed" (lists and every second answer) | "all" | "none"
        }
        self.rng = random.Random(0)
        self.counter = 0

    def next_id(self, prefix):
        with self.lock:
            self.counter += 1
            return f"{prefix}{self.counter}"


STATE = None
PORTS = {}


# ---- faults ----

def parse_fault_text(text):
    """'endpoint=reserve,status=503,count=2' -> dict (numbers converted)."""
    if text.lstrip().startswith("{"):
        return json.loads(text)
    out = {}
    for part in text.split(","):
        if not part:
            continue
        k, _, v = part.partition("=")
        if re.fullmatch(r"-?\d+", v):
            v = int(v)
        out[k.strip()] = v
    return out


def take_fault(endpoint, method):
    """The first matching fault rule, counted; None when none applies."""
    with STATE.lock:
        for rule in STATE.faults:
            ep = rule.get("endpoint", "*")
            if ep != "*" and ep != endpoint:
                continue
            if rule.get("method") and rule["method"] != method:
                continue
            if rule.get("_skipped", 0) < rule.get("skip", 0):
                rule["_skipped"] = rule.get("_skipped", 0) + 1
                continue
            count = rule.get("count", 1)
            if count and rule.get("_used", 0) >= count:
                continue
            rule["_used"] = rule.get("_used", 0) + 1
            return dict(rule)
        opts = STATE.options
        if endpoint in opts.get("random_endpoints", []):
            roll = STATE.rng.random() * 100
            if roll < opts.get("random_503_pct", 0):
                return {"action": "status", "status": 503, "body": {"detail": "random 503"}}
            if roll < opts.get("random_503_pct", 0) + opts.get("random_drop_pct", 0):
                return {"action": "drop"}
    return None


def hold_request(endpoint, rule):
    """Keeps a request that a "hold" rule hit waiting until the holds are
    released; it then goes on as if no rule had hit it."""
    if rule.get("delay_ms"):
        time.sleep(rule["delay_ms"] / 1000.0)
    with STATE.held_cv:
        seen = STATE.releases
        STATE.held[endpoint] = STATE.held.get(endpoint, 0) + 1
        try:
            while STATE.releases == seen:
                STATE.held_cv.wait()
        finally:
            STATE.held[endpoint] -= 1


def release_holds(keep_other_faults):
    """Lets every held request go on and drops the hold rules (every rule
    when `keep_other_faults` is false)."""
    with STATE.held_cv:
        if keep_other_faults:
            STATE.faults[:] = [r for r in STATE.faults if r.get("action") != "hold"]
        else:
            STATE.faults.clear()
        STATE.releases += 1
        STATE.held_cv.notify_all()


# ---- routes ----

ROUTES = []  # (method, compiled regex, endpoint name, function)


def route(method, pattern, name):
    """Registers a handler; `pattern` is a full-match regex on the path."""
    def wrap(fn):
        ROUTES.append((method, re.compile(pattern), name, fn))
        return fn
    return wrap


class Raw:
    """A handler's answer that is not JSON (a page, a script, a redirect)."""

    def __init__(self, status, body, content_type="text/html; charset=utf-8", headers=None):
        self.status = status
        self.body = body if isinstance(body, bytes) else body.encode()
        self.content_type = content_type
        self.headers = headers or {}


class Reply(Exception):
    def __init__(self, status, body):
        super().__init__(status)
        self.status = status
        self.body = body


def refuse(status, detail):
    raise Reply(status, {"detail": detail})


# The service's own limits of one call.
MAX_RESERVE_FILES = 50
MAX_COMPLETE_IDS = 200


def client_fault(endpoint, detail):
    """A request no correct client sends: kept for GET /__control/violations,
    printed on standard error, and the answer to return."""
    with STATE.lock:
        STATE.violations.append({"endpoint": endpoint, "detail": detail, "time": time.time()})
    print(f"fake studio: client fault at {endpoint}: {detail}", file=sys.stderr, flush=True)
    return {"detail": detail}


def company_of(cid):
    return next((c for c in STATE.data["companies"] if c["id"] == cid), None)


def user_by(key, value):
    return next((u for u in STATE.data["users"] if u.get(key) == value), None)


def issue_token(user_id, company_id):
    token = "tok-" + secrets.token_hex(12)
    with STATE.lock:
        STATE.data["tokens"][token] = {"user_id": user_id, "company_id": company_id}
    # token_type is left out: "bearer" is its default.
    return {"access_token": token, "expires_in_seconds": 86400}


def require_user(h):
    token = h.bearer()
    if token is None:
        refuse(401, "Not authenticated")
    entry = STATE.data["tokens"].get(token)
    if not entry:
        refuse(401, "Invalid or expired token")
    user = user_by("id", entry["user_id"])
    if not user:
        refuse(401, "Unknown user")
    role = next((m["role"] for m in user["memberships"] if m["company_id"] == entry["company_id"]), None)
    return user, entry["company_id"], role


def require_camera(h):
    token = h.bearer()
    if token is None:
        refuse(401, "Not authenticated")
    for sess in STATE.data["camera_sessions"].values():
        if sess.get("upload_token") == token:
            if sess.get("status") in ("ended", "expired", "revoked"):
                refuse(403, "Camera session ended")
            return sess
    refuse(401, "Invalid camera token")


def session_out(sess):
    keys = ["id", "function_id", "wedding_id", "function_name", "wedding_title", "label", "status",
            "expires_at", "pairing_expires_at", "device_name", "last_seen_at", "folder_ready",
            "queued", "ready", "processing", "failed", "last_error"]
    # Optional texts that are empty are left out, as the service does.
    return {k: sess.get(k) for k in keys if not (k in SESSION_OPTIONAL and sess.get(k) is None)}


SESSION_OPTIONAL = ("device_name", "last_seen_at", "last_error")


def find_function(fid):
    for w in STATE.data["weddings"]:
        for f in w.get("functions", []):
            if f["id"] == fid:
                return w, f
    return None, None


def body_field(body, key, kind):
    if not isinstance(body, dict) or key not in body:
        refuse(422, f"field required: {key}")
    v = body[key]
    ok = {"s": isinstance(v, str), "b": isinstance(v, bool),
          "n": isinstance(v, int) and not isinstance(v, bool) and v >= 0,
          "list": isinstance(v, list)}[kind]
    if not ok:
        refuse(422, f"invalid value for {key}")
    return v


def normalise_phone(text):
    """The number as the service stores it: "+91 12345-67890", "0091 1234567890"
    and "1234567890" all become "+911234567890". None when it is no number."""
    digits = re.sub(r"[\s().-]", "", text)
    if digits.startswith("00"):
        digits = "+" + digits[2:]
    elif re.fullmatch(r"0\d{10}", digits):
        digits = "+91" + digits[1:]
    elif re.fullmatch(r"\d{10}", digits):
        digits = "+91" + digits
    return digits if re.fullmatch(r"\+\d{8,15}", digits) else None


def user_by_phone(text):
    phone = normalise_phone(text)
    return (user_by("phone", phone) if phone else None), phone


@route("POST", r"/auth/otp/request", "request_otp")
def r_otp_request(h, m, body):
    user, phone = user_by_phone(body_field(body, "phone", "s"))
    if not user:
        refuse(404, "No account uses this phone number")
    # The stored form, not the text as sent: a client must show this one.
    return 200, {"phone": phone, "expires_in_seconds": 300}


@route("POST", r"/auth/otp/verify", "verify_otp")
def r_otp_verify(h, m, body):
    user, _ = user_by_phone(body_field(body, "phone", "s"))
    code = body_field(body, "code", "s")
    if not user or code != STATE.data["otp_code"]:
        refuse(400, "Invalid or expired code")
    ms = user["memberships"]
    if len(ms) == 1:
        return 200, {"token": issue_token(user["id"], ms[0]["company_id"])}
    sel = "sel-" + secrets.token_hex(8)
    with STATE.lock:
        STATE.selections[sel] = user["id"]
    companies = [{"company_id": mm["company_id"], "company_name": company_of(mm["company_id"])["name"],
                  "role": mm["role"]} for mm in ms]
    return 200, {"selection_token": sel, "companies": companies}


@route("POST", r"/auth/select-company", "select_company")
def r_select_company(h, m, body):
    cid = body_field(body, "company_id", "s")
    sel = body_field(body, "selection_token", "s")
    uid = STATE.selections.get(sel)
    if not uid:
        refuse(401, "Selection expired; sign in again")
    user = user_by("id", uid)
    if not any(mm["company_id"] == cid for mm in user["memberships"]):
        refuse(403, "Not a member of this company")
    return 200, issue_token(uid, cid)


@route("GET", r"/me", "me")
def r_me(h, m, body):
    user, cid, role = require_user(h)
    c = company_of(cid)
    return 200, {"user": {"id": user["id"], "company_id": cid, "name": user["name"], "phone": user["phone"],
                          "role": role or ""},
                 "company": {"id": c["id"], "name": c["name"]}}


@route("GET", r"/weddings", "weddings")
def r_weddings(h, m, body):
    _, cid, _ = require_user(h)
    out = []
    for w in STATE.data["weddings"]:
        if w.get("company_id", cid) == cid:
            out.append(wedding_out(w))
    return 200, out


# Keys the records may leave out: optional ones when empty, defaulted ones at
# their default. The service sends them so; a client must not need them.
FUNCTION_LEAVE_OUT = {"date": None, "start_time": None, "venue": None, "position": 0, "photo_count": 0}
WEDDING_LEAVE_OUT = {"couple_names": "", "status": ""}


def leave_out(record, defaults):
    return {k: v for k, v in record.items() if not (k in defaults and v == defaults[k]
                                                   and type(v) is type(defaults[k]))}


def wedding_out(w):
    out = leave_out({k: v for k, v in w.items() if k != "company_id"}, WEDDING_LEAVE_OUT)
    if isinstance(out.get("functions"), list):
        out["functions"] = [leave_out(f, FUNCTION_LEAVE_OUT) if isinstance(f, dict) else f
                            for f in out["functions"]]
        if not out["functions"]:
            del out["functions"]
    return out


@route("GET", r"/my-assignments", "my_assignments")
def r_assignments(h, m, body):
    user, cid, _ = require_user(h)
    return 200, [{k: v for k, v in a.items() if k != "company_id"}
                 for a in STATE.data["assignments"]
                 if a["user_id"] == user["id"] and a.get("company_id", cid) == cid]


@route("POST", r"/camera/pair", "pair_camera")
def r_pair(h, m, body):
    code = body_field(body, "pairing_code", "s")
    device = body_field(body, "device_name", "s")
    entry = STATE.data["pairing_codes"].get(code)
    if not entry:
        refuse(404, "Pairing code not found or expired")
    w, f = find_function(entry["function_id"])
    if not f:
        refuse(404, "Function not found")
    sid = STATE.next_id("cs-")
    sess = {"id": sid, "function_id": f["id"], "wedding_id": w["id"], "function_name": f["name"],
            "wedding_title": w["title"], "label": entry.get("label", "Camera"), "status": "paired",
            "expires_at": now_iso(86400), "pairing_expires_at": now_iso(600),
            "device_name": device or None, "last_seen_at": None, "folder_ready": False, "queued": 0,
            "ready": 0, "processing": 0, "failed": 0, "last_error": None,
            "upload_token": "cam-" + secrets.token_hex(12)}
    with STATE.lock:
        STATE.data["camera_sessions"][sid] = sess
    return 200, {"session": session_out(sess), "upload_token": sess["upload_token"]}


@route("GET", r"/camera/session", "camera_session")
def r_camera_session(h, m, body):
    return 200, session_out(require_camera(h))


@route("POST", r"/camera/heartbeat", "heartbeat")
def r_heartbeat(h, m, body):
    sess = require_camera(h)
    folder_ready = body_field(body, "folder_ready", "b")
    queued = body_field(body, "queued", "n")
    state = body_field(body, "state", "s")
    with STATE.lock:
        sess.update({"folder_ready": folder_ready, "queued": queued, "last_state": state,
                     "last_seen_at": now_iso(), "status": "active" if state == "watching" else sess["status"]})
    return 200, session_out(sess)


def make_slots(h, function_id, files):
    if not isinstance(files, list):
        refuse(422, "invalid value for files")
    scheme = STATE.options.get("put_scheme", "same")
    if scheme == "same":
        scheme = "https" if h.server.is_tls else "http"
    port = PORTS[scheme]
    if len(files) > MAX_RESERVE_FILES:
        raise Reply(422, client_fault("reserve", f"{len(files)} files in one reservation; "
                                                 f"at most {MAX_RESERVE_FILES} are allowed"))
    slots = []
    for item in files:
        if not isinstance(item, dict) or set(item) != {"content_type", "filename", "size_bytes"}:
            refuse(422, "each file needs content_type, filename and size_bytes")
        for key, kind in (("content_type", "s"), ("filename", "s"), ("size_bytes", "n")):
            body_field(item, key, kind)
        photo_id = STATE.next_id("ph-")
        key = f"uploads/{function_id}/{photo_id}"
        sig = secrets.token_hex(8)
        slot = {"photo_id": photo_id, "filename": item["filename"],
                "upload_url": f"{scheme}://127.0.0.1:{port}/__put/{key}?sig={sig}", "key": key}
        with STATE.lock:
            STATE.slots[key] = {"photo_id": photo_id, "filename": item["filename"], "sig": sig,
                                "size_bytes": item["size_bytes"], "content_type": item["content_type"],
                                "function_id": function_id, "uploaded": False, "completed": 0}
            STATE.photos[photo_id] = key
        slots.append(slot)
    order = STATE.options.get("slot_order", "request")
    if order == "reverse":
        slots.reverse()
    elif order == "shuffle":
        with STATE.lock:
            STATE.rng.shuffle(slots)
    if STATE.options.get("duplicate_filenames") and len(slots) >= 2:
        slots[1]["filename"] = slots[0]["filename"]
    return slots


def complete_ids(ids, function_id=None):
    if not isinstance(ids, list) or not all(isinstance(i, str) for i in ids):
        refuse(422, "invalid value for photo_ids")
    if len(ids) > MAX_COMPLETE_IDS:
        raise Reply(422, client_fault("complete", f"{len(ids)} photo ids in one confirmation; "
                                                  f"at most {MAX_COMPLETE_IDS} are allowed"))
    for pid in ids:
        key = STATE.photos.get(pid)
        if not key:
            refuse(404, f"Unknown photo id {pid}")
        slot = STATE.slots[key]
        if function_id and slot["function_id"] != function_id:
            refuse(403, f"Photo {pid} belongs to another function")
        if not slot["uploaded"]:
            refuse(409, f"Photo {pid} was not uploaded")
    with STATE.lock:
        for pid in ids:
            STATE.slots[STATE.photos[pid]]["completed"] += 1
    return {"queued": len(ids)}


@route("POST", r"/functions/(?P<fid>[^/]+)/uploads", "reserve")
def r_reserve(h, m, body):
    require_user(h)
    fid = urllib.parse.unquote(m.group("fid"))
    _, f = find_function(fid)
    if not f:
        refuse(404, "Function not found")
    return 200, make_slots(h, fid, body_field(body, "files", "list"))


@route("POST", r"/camera/uploads", "reserve")
def r_camera_reserve(h, m, body):
    sess = require_camera(h)
    return 200, make_slots(h, sess["function_id"], body_field(body, "files", "list"))


@route("POST", r"/uploads/complete", "complete")
def r_complete(h, m, body):
    require_user(h)
    return 200, complete_ids(body_field(body, "photo_ids", "list"))


@route("POST", r"/camera/uploads/complete", "complete")
def r_camera_complete(h, m, body):
    sess = require_camera(h)
    return 200, complete_ids(body_field(body, "photo_ids", "list"), sess["function_id"])


# ---- control endpoints ----

def public_rules():
    return [{k: v for k, v in r.items()} for r in STATE.faults]


@route("GET", r"/__control/health", "control")
def c_health(h, m, body):
    return 200, {"ok": True, "ports": PORTS}


@route("GET", r"/__control/state", "control")
def c_state_get(h, m, body):
    with STATE.lock:
        return 200, json.loads(json.dumps(STATE.data))


@route("POST", r"/__control/state", "control")
def c_state_set(h, m, body):
    if not isinstance(body, dict):
        refuse(422, "state must be an object")
    with STATE.lock:
        STATE.data.update(body)
    return 200, {"ok": True}


@route("POST", r"/__control/faults", "control")
def c_faults_add(h, m, body):
    rules = body.get("faults", []) if isinstance(body, dict) else body
    with STATE.lock:
        STATE.faults.extend(rules)
    return 200, {"faults": public_rules()}


@route("GET", r"/__control/faults", "control")
def c_faults_get(h, m, body):
    return 200, {"faults": public_rules()}


@route("DELETE", r"/__control/faults", "control")
def c_faults_clear(h, m, body):
    # A hold is a rule too: the requests it keeps waiting go on.
    release_holds(keep_other_faults=False)
    return 200, {"ok": True}


@route("GET", r"/__control/holds", "control")
def c_holds_get(h, m, body):
    with STATE.lock:
        return 200, {"held": {k: v for k, v in STATE.held.items() if v > 0}}


@route("DELETE", r"/__control/holds", "control")
def c_holds_release(h, m, body):
    release_holds(keep_other_faults=True)
    return 200, {"ok": True}


@route("POST", r"/__control/options", "control")
def c_options(h, m, body):
    with STATE.lock:
        STATE.options.update(body)
        if "random_seed" in body:
            STATE.rng = random.Random(body["random_seed"])
        return 200, dict(STATE.options)


@route("GET", r"/__control/options", "control")
def c_options_get(h, m, body):
    with STATE.lock:
        return 200, dict(STATE.options)


@route("GET", r"/__control/requests", "control")
def c_requests(h, m, body):
    with STATE.lock:
        return 200, {"requests": list(STATE.requests)}


@route("DELETE", r"/__control/requests", "control")
def c_requests_clear(h, m, body):
    with STATE.lock:
        STATE.requests.clear()
    return 200, {"ok": True}


@route("GET", r"/__control/violations", "control")
def c_violations(h, m, body):
    with STATE.lock:
        return 200, {"violations": list(STATE.violations)}


@route("DELETE", r"/__control/violations", "control")
def c_violations_clear(h, m, body):
    with STATE.lock:
        STATE.violations.clear()
    return 200, {"ok": True}


@route("GET", r"/__control/uploads", "control")
def c_uploads(h, m, body):
    with STATE.lock:
        return 200, {"uploads": dict(STATE.uploads),
                     "slots": {k: {kk: vv for kk, vv in v.items() if kk != "sig"} for k, v in STATE.slots.items()}}


@route("DELETE", r"/__control/uploads", "control")
def c_uploads_clear(h, m, body):
    with STATE.lock:
        STATE.uploads.clear()
    return 200, {"ok": True}


# ---- the server ----

# Live answers carry keys the records do not name (one of them twice in
# a row), so a client that refuses unknown keys is caught.
DUP_MARK = '"__fake_dup__":0'
DUP_TEXT = '"x_revision":1,"x_revision":[2,{"x":null}]'


def with_unknown_keys(value):
    if isinstance(value, dict):
        out = {"__fake_dup__": 0}
        out.update({k: with_unknown_keys(v) for k, v in value.items()})
        out["x_trace"] = {"served_by": "fake-studio", "tags": ["a", None, 1.5, True]}
        return out
    if isinstance(value, list):
        return [with_unknown_keys(v) for v in value]
    return value


def live_json(obj):
    return json.dumps(with_unknown_keys(obj), separators=(",", ":")).replace(DUP_MARK, DUP_TEXT).encode()


def chunked(payload):
    """The body in chunked framing, cut into three pieces (mid-token)."""
    cuts = sorted({0, len(payload) // 3, 2 * len(payload) // 3, len(payload)})
    out = b""
    for a, b in zip(cuts, cuts[1:]):
        if b > a:
            out += b"%x\r\n" % (b - a) + payload[a:b] + b"\r\n"
    return out + b"0\r\n\r\n"


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "FakeStudio/1"
    sys_version = ""
    # TCP_NODELAY: with Nagle and the client's delayed ACK, every small answer
    # after the first on a connection would wait about 40 ms.
    disable_nagle_algorithm = True

    def log_message(self, fmt, *args):
        pass

    def setup(self):
        super().setup()
        self.connection_number = next(CONNECTIONS)

    def bearer(self):
        v = self.headers.get("Authorization")
        if v is None:
            return None
        return v[len("Bearer "):] if v.startswith("Bearer ") else ""

    def do_GET(self):
        self.dispatch()

    def do_POST(self):
        self.dispatch()

    def do_PUT(self):
        self.dispatch()

    def do_DELETE(self):
        self.dispatch()

    def send_raw(self, status, payload, content_type="application/json", extra=None, length=None,
                 chunk=False):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        if chunk:
            self.send_header("Transfer-Encoding", "chunked")
            payload = chunked(payload)
        else:
            self.send_header("Content-Length", str(len(payload) if length is None else length))
        for k, v in (extra or {}).items():
            self.send_header(k, v)
        # Head and body leave in one write.
        self._headers_buffer.append(b"\r\n")
        data = b"".join(self._headers_buffer) + payload
        self._headers_buffer = []
        self.wfile.write(data)

    def send_json(self, status, obj):
        self.send_raw(status, json.dumps(obj, separators=(",", ":")).encode())

    def send_live(self, status, obj):
        """A successful answer of the service as it really comes: unknown keys
        added, and lists (and every second object) in chunked framing."""
        mode = STATE.options.get("chunked", "mixed")
        with STATE.lock:
            STATE.answers += 1
            nth = STATE.answers
        chunk = mode == "all" or (mode == "mixed" and (isinstance(obj, list) or nth % 2 == 0))
        self.send_raw(status, live_json(obj), chunk=chunk)

    def quoted_request(self):
        """A refusal page quoting the request line and headers as received,
        then the whole address the request was for."""
        head = self.requestline + "\r\n" + "".join(f"{k}: {v}\r\n" for k, v in self.headers.items())
        address = ("https" if self.server.is_tls else "http") + "://" + self.headers.get("Host", "") + self.path
        return ("<h1>Refused</h1><pre>\r\n" + head + "</pre>\r\n<p>The requested URL " + address +
                " was refused.</p>\r\n<p>" + "Request refused by policy. " * 20 +
                "</p>\r\n").encode("utf-8", "surrogateescape")

    def drop(self):
        self.close_connection = True
        try:
            self.connection.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass

    def read_body(self):
        n = int(self.headers.get("Content-Length") or 0)
        return self.rfile.read(n) if n else b""

    def log_request_entry(self, endpoint, body_text):
        entry = {"method": self.command, "path": self.path, "endpoint": endpoint,
                 "headers": {k.lower(): v for k, v in self.headers.items()},
                 "body": body_text, "time": time.time(), "tls": self.server.is_tls,
                 "connection": self.connection_number,
                 "tls_resumed": self.server.is_tls and self.connection.session_reused}
        with STATE.lock:
            STATE.requests.append(entry)

    def dispatch(self):
        url = urllib.parse.urlsplit(self.path)
        path = url.path
        if self.command == "PUT" and path.startswith("/__put/"):
            return self.handle_put(path[len("/__put/"):], urllib.parse.parse_qs(url.query))
        for method, rx, name, fn in ROUTES:
            m = rx.fullmatch(path)
            if m and method == self.command:
                break
        else:
            self.read_body()
            self.log_request_entry("unknown", None)
            return self.send_json(404, {"detail": "Not Found"})
        raw = self.read_body()
        if name != "control":
            self.log_request_entry(name, raw.decode("utf-8", "replace"))
        fault = take_fault(name, self.command) if name != "control" else None
        if fault and fault.get("action") == "hold":
            hold_request(name, fault)
            fault = None
        if fault and self.apply_fault(fault, before=True):
            return
        try:
            body = None
            if raw:
                if self.headers.get("Content-Type") == "application/json":
                    try:
                        body = json.loads(raw)
                    except ValueError:
                        refuse(400, "body is not JSON")
                else:
                    body = raw  # JSON endpoints refuse it; other routes may read it
            result = fn(self, m, body)
            if isinstance(result, Raw):
                return self.send_raw(result.status, result.body, result.content_type, result.headers)
            status, obj = result
        except Reply as r:
            status, obj = r.status, r.body
        if fault and self.apply_fault(fault, before=False, status=status, obj=obj):
            return
        if name != "control" and 200 <= status <= 299 and STATE.options.get("live_answers", True):
            return self.send_live(status, obj)
        self.send_json(status, obj)

    def apply_fault(self, fault, before, status=200, obj=None):
        """Carries out a fault; True when the answer was sent (or dropped)."""
        action = fault.get("action", "status" if "status" in fault else "delay")
        if before:
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if action == "status":
                body = fault.get("body", {"detail": f"injected {fault['status']}"})
                if isinstance(body, str):
                    self.send_raw(fault["status"], body.encode(), fault.get("content_type", "text/plain"))
                else:
                    self.send_json(fault["status"], body)
                return True
            if action == "drop":
                self.drop()
                return True
            if action == "quote_request":
                self.send_raw(fault.get("status", 403), self.quoted_request(), "text/html")
                return True
            if action == "malformed":
                self.send_raw(fault.get("status", 200), fault.get("body", "{not json").encode())
                return True
            if action == "oversized":
                size = fault.get("size", 65 << 20)
                self.send_response(fault.get("status", 200))
                self.send_header("Content-Type", "application/json")
                self.send_header("Content-Length", str(size))
                self.end_headers()
                chunk = b" " * (1 << 20)
                left = size
                try:
                    while left > 0:
                        n = min(left, len(chunk))
                        self.wfile.write(chunk[:n])
                        left -= n
                except OSError:
                    self.close_connection = True
                return True
            if action == "redirect":
                self.send_raw(fault.get("status", 302), b"", extra={"Location": fault.get("location", "/me")})
                return True
            return False
        if action == "cut_answer":
            payload = json.dumps(obj, separators=(",", ":")).encode()
            self.send_raw(status, payload[: len(payload) // 2], length=len(payload) + 100)
            self.drop()
            return True
        return False

    def handle_put(self, key, query):
        key = urllib.parse.unquote(key)
        length = self.headers.get("Content-Length")
        self.log_request_entry("put", None)
        fault = take_fault("put", "PUT")
        if fault and fault.get("action") == "hold":
            # Held before the body is read: the client has sent it, or is
            # still sending, and waits for the answer.
            hold_request("put", fault)
            fault = None
        if fault:
            action = fault.get("action", "status" if "status" in fault else "delay")
            if fault.get("delay_ms"):
                time.sleep(fault["delay_ms"] / 1000.0)
            if action == "drop":
                # Read part of the body, then cut the connection.
                want = fault.get("drop_after_bytes", int(length or 0) // 2)
                self.consume(want, None)
                self.drop()
                return
            if action == "quote_request":
                self.consume(int(length or 0), None)
                return self.send_raw(fault.get("status", 403), self.quoted_request(), "text/html")
            if action == "status":
                self.consume(int(length or 0), None)
                body = fault.get("body", "injected refusal")
                data = body.encode() if isinstance(body, str) else json.dumps(body).encode()
                return self.send_raw(fault["status"], data, "text/plain")
        slot = STATE.slots.get(key)
        if length is None:
            return self.send_raw(411, b"length required", "text/plain")
        n = int(length)
        # Storage is not the API: the service's bearer token must never travel here.
        if self.headers.get("Authorization") is not None:
            self.consume(n, None)
            detail = client_fault("put", "an Authorization header reached an upload address")["detail"]
            return self.send_raw(400, detail.encode(), "text/plain")
        if not slot or query.get("sig", [""])[0] != slot["sig"]:
            self.consume(n, None)
            return self.send_raw(403, b"<Error><Code>AccessDenied</Code></Error>", "application/xml")
        # The signed address is for the reserved length and content type only.
        wrong = []
        if n != slot["size_bytes"]:
            wrong.append(f"Content-Length {n} differs from the reserved size {slot['size_bytes']}")
        if self.headers.get("Content-Type") != slot["content_type"]:
            wrong.append(f"Content-Type {self.headers.get('Content-Type')!r} differs from the reserved "
                         f"{slot['content_type']!r}")
        if wrong:
            self.consume(n, None)
            detail = client_fault("put", "; ".join(wrong))["detail"]
            return self.send_raw(400, detail.encode(), "text/plain")
        h = hashlib.sha256()
        got = self.consume(n, h)
        if got != n:
            self.close_connection = True
            return
        with STATE.lock:
            prev = STATE.uploads.get(key, {})
            STATE.uploads[key] = {"sha256": h.hexdigest(), "size": got,
                                  "content_type": self.headers.get("Content-Type"),
                                  "photo_id": slot["photo_id"], "filename": slot["filename"],
                                  "count": prev.get("count", 0) + 1}
            slot["uploaded"] = True
        mode = STATE.options.get("chunked", "mixed")
        with STATE.lock:
            STATE.answers += 1
            chunk = mode == "all" or (mode == "mixed" and STATE.answers % 2 == 0)
        self.send_raw(STATE.options.get("put_status", 200), b"stored", "text/plain", chunk=chunk)

    def consume(self, n, hasher):
        buf = bytearray(min(PUT_CHUNK, max(n, 1)))
        view = memoryview(buf)
        got = 0
        while got < n:
            want = min(len(buf), n - got)
            try:
                r = self.rfile.readinto(view[:want])
            except OSError:
                break
            if not r:
                break
            if hasher:
                hasher.update(view[:r])
            got += r
        return got


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = False
    request_queue_size = 128

    def __init__(self, tls_context):
        self.tls_context = tls_context
        self.is_tls = tls_context is not None
        super().__init__(("127.0.0.1", 0), Handler)

    def process_request_thread(self, request, client_address):
        if self.tls_context:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.shutdown_request(request)
                return
        super().process_request_thread(request, client_address)

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-request are expected in fault tests


# What the https port's certificate is like: a valid one, or one a client
# must refuse for one reason each. The CA printed as ca_file signs all but
# unknown-ca, whose issuer is a second CA that is never handed out.
TLS_CERTS = ("valid", "expired", "other-host", "unknown-ca")

# The openssl tool's signing database, for a certificate with dates of our
# choosing (x509 -req only counts days from now).
CA_CONFIG = """[ca]
default_ca = fake_ca
[fake_ca]
database = {dir}/index.txt
new_certs_dir = {dir}
rand_serial = yes
default_md = sha256
policy = any_name
unique_subject = no
[any_name]
commonName = supplied
"""


def make_tls(tls_dir, kind="valid"):
    os.makedirs(tls_dir, exist_ok=True)
    path = lambda name: os.path.join(tls_dir, name)
    run = lambda *a: subprocess.run(["openssl", *a], check=True, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]

    def make_ca(name, cn):
        run("req", "-x509", *ec, "-keyout", path(name + ".key"), "-out", path(name + ".pem"), "-days", "2",
            "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:TRUE",
            "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        return path(name + ".pem"), path(name + ".key")

    ca_pem, ca_key = make_ca("ca", "Fake Studio Test CA")
    host = "elsewhere.invalid" if kind == "other-host" else "localhost"
    names = "DNS:elsewhere.invalid" if kind == "other-host" else "DNS:localhost,IP:127.0.0.1,IP:::1"
    with open(path("server.ext"), "w") as f:
        f.write(f"subjectAltName={names}\nbasicConstraints=CA:FALSE\n"
                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    key, csr, pem = path("server.key"), path("server.csr"), path("server.pem")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=" + host)
    if kind == "expired":
        # Valid for one day, years ago.
        with open(path("ca.cnf"), "w") as f:
            f.write(CA_CONFIG.format(dir=tls_dir))
        open(path("index.txt"), "w").close()
        run("ca", "-batch", "-config", path("ca.cnf"), "-cert", ca_pem, "-keyfile", ca_key, "-in", csr,
            "-out", pem, "-startdate", "20200101000000Z", "-enddate", "20200102000000Z",
            "-extfile", path("server.ext"), "-notext")
    else:
        signer_pem, signer_key = make_ca("other-ca", "Fake Studio Unknown CA") if kind == "unknown-ca" \
            else (ca_pem, ca_key)
        run("x509", "-req", "-in", csr, "-CA", signer_pem, "-CAkey", signer_key, "-CAcreateserial",
            "-out", pem, "-days", "2", "-extfile", path("server.ext"))
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(pem, key)
    return ctx, ca_pem


def load_route_files():
    """Loads every routes_*.py beside this file; each gets this module as
    the global `studio` and adds handlers with @studio.route(...)."""
    import glob
    import importlib.util
    here = os.path.dirname(os.path.abspath(__file__))
    for path in sorted(glob.glob(os.path.join(here, "routes_*.py"))):
        found = importlib.util.spec_from_file_location(os.path.basename(path)[:-3], path)
        mod = importlib.util.module_from_spec(found)
        mod.studio = sys.modules[__name__]
        found.loader.exec_module(mod)


def main():
    global STATE
    ap = argparse.ArgumentParser(description="Fake studio web service (test fixture)")
    ap.add_argument("--lifetime", type=float, default=600, help="exit after this many seconds")
    ap.add_argument("--tls-dir", help="where the test CA and server certificate go (default: a temp dir)")
    ap.add_argument("--no-tls", action="store_true", help="serve plain HTTP only")
    ap.add_argument("--tls-cert", choices=TLS_CERTS, default="valid",
                    help="the https port's certificate: valid, or one a client must refuse")
    ap.add_argument("--seed", help="JSON file merged over the built-in accounts and weddings")
    ap.add_argument("--fault", action="append", default=[],
                    help="fault rule, 'endpoint=reserve,status=503,count=2' or a JSON object")
    ap.add_argument("--option", action="append", default=[], help="option as key=JSON value")
    ap.add_argument("--random-503", type=float, default=0.0, help="percent of random 503 answers")
    ap.add_argument("--random-drop", type=float, default=0.0, help="percent of dropped connections")
    ap.add_argument("--random-seed", type=int, default=0)
    ap.add_argument("--parent-pid", type=int, help="exit when this process is gone")
    args = ap.parse_args()

    seed = None
    if args.seed:
        with open(args.seed) as f:
            seed = json.load(f)
    STATE = State(seed)
    load_route_files()
    STATE.faults = [parse_fault_text(t) for t in args.fault]
    for opt in args.option:
        k, _, v = opt.partition("=")
        STATE.options[k] = json.loads(v)
    STATE.options["random_503_pct"] = args.random_503
    STATE.options["random_drop_pct"] = args.random_drop
    STATE.rng = random.Random(args.random_seed)

    servers = {"http": Server(None)}
    ca_file = None
    if not args.no_tls:
        tls_dir = args.tls_dir or tempfile.mkdtemp(prefix="fake-studio-tls-")
        ctx, ca_file = make_tls(tls_dir, args.tls_cert)
        servers["https"] = Server(ctx)
    for scheme, srv in servers.items():
        PORTS[scheme] = srv.server_address[1]
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"http_port": PORTS["http"], "https_port": PORTS.get("https"), "ca_file": ca_file,
                      "pid": os.getpid()}), flush=True)
    live_until_done(args.lifetime, args.parent_pid)


def live_until_done(lifetime, parent_pid):
    """Ends the process after `lifetime` seconds, or once `parent_pid` is gone."""
    deadline = time.monotonic() + lifetime
    while time.monotonic() < deadline:
        time.sleep(0.2)
        if parent_pid and not os.path.exists(f"/proc/{parent_pid}"):
            break
    os._exit(0)


if __name__ == "__main__":
    main()
