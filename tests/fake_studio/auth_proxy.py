#!/usr/bin/env python3
"""A web proxy that asks for a user name and password: a test fixture, never shipped.

On 127.0.0.1 (port 0), for loopback targets only, it tunnels CONNECT and
forwards requests in absolute form, each only when its Proxy-Authorization
header carries --user and --password (Basic); any other request is answered
407 with a Proxy-Authenticate challenge. Every proxy request is recorded with
the credentials as received.

A request in origin form is a control call, as the fake studio's:
  GET /__control/requests     {"requests": [{"method", "target", "auth"}...]}
  DELETE /__control/requests  clears them
The first line on standard output is {"http_port": PORT, "pid": PID}, so
fake::FakeStudio can start it (script "auth_proxy.py").

With --quote-refusal STATUS it forwards nothing: each request it would
forward is answered STATUS with a page that quotes the request as received,
request line and headers (Proxy-Authorization included), line by line, as
some filtering proxies do.
"""
import argparse
import base64
import json
import os
import select
import socket
import socketserver
import threading
import urllib.parse

import fake_studio

MAX_HEAD = 64 * 1024
LOOPBACK = ("127.0.0.1", "localhost", "::1", "[::1]")

RECORD = []
RECORD_LOCK = threading.Lock()
CREDENTIALS = ""
QUOTE_REFUSAL = None


def read_head(sock):
    """The request head and whatever of the body came with it."""
    data = b""
    while b"\r\n\r\n" not in data:
        chunk = sock.recv(65536)
        if not chunk:
            return None, b""
        data += chunk
        if len(data) > MAX_HEAD:
            return None, b""
    head, _, rest = data.partition(b"\r\n\r\n")
    return head.decode("latin-1"), rest


def answer(sock, status, body=b"", extra=()):
    lines = [f"HTTP/1.1 {status}", f"Content-Length: {len(body)}", "Connection: close", *extra]
    sock.sendall(("\r\n".join(lines) + "\r\n\r\n").encode("latin-1") + body)


def pipe(a, b):
    """Copies both ways until each side has finished sending."""
    open_ends = {a: b, b: a}
    while open_ends:
        readable, _, _ = select.select(list(open_ends), [], [], 30)
        if not readable:
            return
        for src in readable:
            try:
                chunk = src.recv(65536)
            except OSError:
                chunk = b""
            dst = open_ends[src]
            if chunk:
                try:
                    dst.sendall(chunk)
                    continue
                except OSError:
                    return
            del open_ends[src]
            try:
                dst.shutdown(socket.SHUT_WR)
            except OSError:
                pass


def decoded_auth(headers):
    value = headers.get("proxy-authorization")
    if value is None:
        return None
    scheme, _, token = value.partition(" ")
    if scheme.lower() != "basic":
        return value
    try:
        return base64.b64decode(token.strip(), validate=True).decode("utf-8", "surrogateescape")
    except ValueError:
        return value


def quoted_refusal(head):
    """A filtering proxy's refusal page, quoting the request it refused."""
    policy = ("This request was refused by the network's web filter. If you think it should be "
              "allowed, send this page to your network administrator. ") * 4
    return ("<h1>Refused</h1><pre>\r\n" + head + "\r\n</pre>\r\n<p>" + policy + "</p>\r\n").encode("latin-1")


class Handler(socketserver.BaseRequestHandler):
    def handle(self):
        sock = self.request
        head, rest = read_head(sock)
        if head is None:
            return
        request_line, *header_lines = head.split("\r\n")
        method, target, _version = (request_line.split(" ") + ["", ""])[:3]
        headers = {}
        for line in header_lines:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()

        if target.startswith("/"):
            return self.control(sock, method, target)

        auth = decoded_auth(headers)
        with RECORD_LOCK:
            RECORD.append({"method": method, "target": target, "auth": auth})
        if auth != CREDENTIALS:
            return answer(sock, "407 Proxy Authentication Required", b"proxy credentials needed",
                          ['Proxy-Authenticate: Basic realm="test proxy"', "Content-Type: text/plain"])

        if method == "CONNECT":
            host, _, port = target.rpartition(":")
            if host not in LOOPBACK:
                return answer(sock, "403 Forbidden")
            upstream = socket.create_connection((host.strip("[]"), int(port)), timeout=30)
            sock.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
            if rest:
                upstream.sendall(rest)
            with upstream:
                pipe(sock, upstream)
            return

        if QUOTE_REFUSAL:
            return answer(sock, QUOTE_REFUSAL, quoted_refusal(head), ["Content-Type: text/html"])

        url = urllib.parse.urlsplit(target)
        if url.scheme != "http" or url.hostname not in LOOPBACK:
            return answer(sock, "403 Forbidden")
        upstream = socket.create_connection((url.hostname, url.port or 80), timeout=30)
        path = url.path or "/"
        if url.query:
            path += "?" + url.query
        kept = [line for line in header_lines
                if line.partition(":")[0].strip().lower() not in
                ("proxy-authorization", "proxy-connection", "connection")]
        out = "\r\n".join([f"{method} {path} HTTP/1.1", *kept, "Connection: close"]) + "\r\n\r\n"
        upstream.sendall(out.encode("latin-1") + rest)
        with upstream:
            pipe(sock, upstream)

    def control(self, sock, method, target):
        if target != "/__control/requests":
            return answer(sock, "404 Not Found")
        with RECORD_LOCK:
            if method == "DELETE":
                RECORD.clear()
            body = json.dumps({"requests": RECORD}).encode()
        answer(sock, "200 OK", body, ["Content-Type: application/json"])


class Server(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def handle_error(self, request, client_address):
        pass  # clients that go away mid-request are expected


def main():
    global CREDENTIALS, QUOTE_REFUSAL
    ap = argparse.ArgumentParser(description="Web proxy with Basic authentication (test fixture)")
    ap.add_argument("--user", required=True)
    ap.add_argument("--password", required=True)
    ap.add_argument("--lifetime", type=float, default=600, help="exit after this many seconds")
    ap.add_argument("--parent-pid", type=int, help="exit when this process is gone")
    ap.add_argument("--quote-refusal", metavar="STATUS",
                    help='answer each request it would forward with this status (e.g. "403 Forbidden") and '
                         'a page quoting the request')
    args = ap.parse_args()
    CREDENTIALS = args.user + ":" + args.password
    QUOTE_REFUSAL = args.quote_refusal

    srv = Server(("127.0.0.1", 0), Handler)
    threading.Thread(target=srv.serve_forever, daemon=True).start()
    print(json.dumps({"http_port": srv.server_address[1], "pid": os.getpid()}), flush=True)
    fake_studio.live_until_done(args.lifetime, args.parent_pid)


if __name__ == "__main__":
    main()
