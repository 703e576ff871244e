#!/usr/bin/env python3
"""The studio service as the upload benchmark needs it: reservations whose
upload addresses point at a separate storage server (nginx with WebDAV PUT),
and confirmations. A benchmark fixture, never shipped.

    bench_service.py --store http://127.0.0.1:PORT/store/RUN
                     [--tls-cert CERT --tls-key KEY --store-tls https://127.0.0.1:PORT2/store/RUN]

Prints {"port": N, "tls_port": M} on its first line (M null without TLS);
exits when its parent is gone. Reservations made over TLS get addresses
on the TLS store. GET /__tls_connections answers the TLS connections
accepted since the last such call and how many of them resumed a session.
"""
import argparse
import http.server
import itertools
import json
import os
import re
import socket
import socketserver
import ssl
import threading
import time
import urllib.parse

COUNTER = itertools.count(1)
TLS_LOCK = threading.Lock()
TLS_SEEN = {"connections": 0, "resumed": 0}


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

    def do_GET(self):
        if urllib.parse.urlsplit(self.path).path == "/__tls_connections":
            with TLS_LOCK:
                seen = dict(TLS_SEEN)
                TLS_SEEN.update(connections=0, resumed=0)
            return self.reply(200, seen)
        self.reply(404, {"detail": "Not Found"})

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
    tls = None

    def process_request_thread(self, request, client_address):
        if self.tls:
            try:
                request = self.tls.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                self.shutdown_request(request)
                return
            with TLS_LOCK:
                TLS_SEEN["connections"] += 1
                TLS_SEEN["resumed"] += int(request.session_reused)
        super().process_request_thread(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--store", required=True)
    ap.add_argument("--parent-pid", type=int)
    ap.add_argument("--tls-cert")
    ap.add_argument("--tls-key")
    ap.add_argument("--store-tls")
    args = ap.parse_args()
    srv = Server(("127.0.0.1", 0), Handler)
    srv.store = args.store
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    tls_port = None
    if args.tls_cert:
        tls = Server(("127.0.0.1", 0), Handler)
        tls.store = args.store_tls
        tls.tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        tls.tls.load_cert_chain(args.tls_cert, args.tls_key)
        tls_port = tls.server_address[1]
        threading.Thread(target=tls.serve_forever, daemon=True).start()
    print(json.dumps({"port": srv.server_address[1], "tls_port": tls_port}), flush=True)
    while True:
        time.sleep(0.2)
        if args.parent_pid and not os.path.exists(f"/proc/{args.parent_pid}"):
            os._exit(0)


if __name__ == "__main__":
    main()
