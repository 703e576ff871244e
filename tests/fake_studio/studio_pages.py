#!/usr/bin/env python3
"""The fake studio service with the studio's web pages added: a test fixture,
never shipped. Same command line as fake_studio.py.

  GET  /studio/probe             an empty page (for reading the origin's storage)
  GET  /studio/redirect?to=URL   302 to URL
  GET  /studio/<anything else>   a page that reports what it sees at load:
                                 its path and origin, the handed-over token and
                                 flag, whether a native bridge is visible; it
                                 then keeps a key of its own in local storage
  POST /studio/report            stores one report
  GET  /__control/studio-reports every report so far, oldest first
  DELETE /__control/studio-reports
"""
import json
import threading
import urllib.parse

import fake_studio

REPORTS = []
REPORTS_LOCK = threading.Lock()

PAGE = """<!doctype html>
<html><head><meta charset="utf-8"><title>Studio</title></head>
<body><p>Studio page</p>
<script>
(function () {
  var r = {
    path: location.pathname + location.search,
    origin: location.origin,
    token: localStorage.getItem('lumbra_token'),
    flag: sessionStorage.getItem('tarvix_desktop_signed_in'),
    page_key: localStorage.getItem('page_key'),
    ipc: typeof window.__TARVIX_IPC__,
    webkit: typeof window.webkit,
    load_id: Math.random().toString(36).slice(2)
  };
  localStorage.setItem('page_key', 'kept');
  window.__report = r;
  fetch('/studio/report', {method: 'POST', headers: {'Content-Type': 'application/json'},
                           body: JSON.stringify(r)});
})();
</script></body></html>
"""

PROBE = "<!doctype html><html><head><meta charset=\"utf-8\"><title>probe</title></head><body></body></html>"

_dispatch = fake_studio.Handler.dispatch


def dispatch(self):
    url = urllib.parse.urlsplit(self.path)
    path = url.path
    if path == "/__control/studio-reports":
        self.read_body()
        with REPORTS_LOCK:
            if self.command == "DELETE":
                REPORTS.clear()
            return self.send_json(200, {"reports": list(REPORTS)})
    if not path.startswith("/studio/"):
        return _dispatch(self)
    raw = self.read_body()
    if path == "/studio/report" and self.command == "POST":
        try:
            report = json.loads(raw)
        except ValueError:
            return self.send_json(400, {"detail": "report is not JSON"})
        with REPORTS_LOCK:
            REPORTS.append(report)
        return self.send_json(200, {"ok": True})
    if self.command != "GET":
        return self.send_json(405, {"detail": "Method Not Allowed"})
    if path == "/studio/redirect":
        to = urllib.parse.parse_qs(url.query).get("to", ["/studio/dashboard"])[0]
        return self.send_raw(302, b"", "text/plain", extra={"Location": to})
    body = PROBE if path == "/studio/probe" else PAGE
    return self.send_raw(200, body.encode(), "text/html; charset=utf-8", extra={"Cache-Control": "no-store"})


fake_studio.Handler.dispatch = dispatch

if __name__ == "__main__":
    fake_studio.main()
