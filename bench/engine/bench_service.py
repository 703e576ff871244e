#!/usr/bin/env python3
"""The studio service as the upload benchmark needs it: reservations whose
upload addresses point at a separate storage server (nginx with WebDAV PUT),
and confirmations. A benchmark fixture, never shipped.

    bench_service.py --store http://127.0.0.1:PORT/store/RUN

Prints {"port": N} on its first line; exits when its parent is gone.
"""
import argparse
import http.server
import itertools
import json
import os
import re
import socket
import socketserver
import threading
import time
import urllib.parse

COUNTER = itertools.count(1)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Small answers go out at once (no wait for the client's ACK).
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, fmt, *args):
        pass

    def reply(self, status, obj):
        data = json.dumps(obj, separators=(",", ":")).encode()
        head = (f"HTTP/1.1 {status} OK\r\nContent-Type: application/json\r\n"
                f"Content-Length: {len(data)}\r\n\r\n").encode()
        self.wfile.write(head + data)

    def do_POST(self):
        body = json.loads(self.rfile.read(int(self.headers.get("Content-Length") or 0)) or b"null")
        path = urllib.parse.urlsplit(self.path).path
        if re.fullmatch(r"/functions/[^/]+/uploads", path):
            slots = []
            for item in body["files"]:
                n = next(COUNTER)
                name = urllib.parse.quote(item["filename"], safe="")
                slots.append({"photo_id": f"ph-{n}", "filename": item["filename"],
                              "upload_url": f"{self.server.store}/{n}-{name}", "key": f"k/{n}"})
            return self.reply(200, slots)
        if path == "/uploads/complete":
            return self.reply(200, {"queued": len(body["photo_ids"])})
        self.reply(404, {"detail": "Not Found"})


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--parent-pid", type=int)
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.store = args.store
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1]}), flush=True)
    while True:
        time.sleep(0.2)
        if args.parent_pid and not os.path.exists(f"/proc/{args.parent_pid}"):
            os._exit(0)


if __name__ == "__main__":
    main()
