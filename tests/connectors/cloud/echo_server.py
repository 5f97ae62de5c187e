#!/usr/bin/env python3
"""A recording HTTP server on loopback for the cloud request tests.

Usage: echo_server.py RECORD [CERT KEY ALPN...]

Listens on two loopback ports (with CERT and KEY: TLS on both, offering the ALPN protocols
given), and on a third that accepts connections (completing the TLS handshake under TLS) and
closes them without reading or answering; prints "READY <port> <second port> <third port>"
once all accept, and writes every request as one
JSON line to RECORD before it answers: port, connection number, method, target, headers (a
list of pairs, in order), body (base64) and, under TLS, the protocol ALPN chose.

Answers:
  /redirect/<status>?to=<target>  that status with Location <target> and a short body
  /loop/<n>                        302 to /loop/<n+1> (relative)
  /status/<n>                      that status with {"status": <n>}
  /body?type=<t>&b64=<base64>      200 with that content type and the decoded bytes
  /echo                            200 text/plain with the request body; also Set-Cookie,
                                   X-Api-Key and two X-Trace fields
  /big/<n>                         200 application/octet-stream of n bytes "x"
  /wait?file=<path>                200 once that file exists (at most 5 minutes)
  /file?path=<p>&type=<t>          200 with that content type and the file's bytes (benchmarks)
  /reset                           the connection reset (RST) without an answer
  /declare/<n>                     200 declaring Content-Length n, then closed without a body
  anything else                    200 {"ok": true}; HEAD without a body
A request in absolute form (as a proxy receives it) is answered the same way.
"""
import base64
import itertools
import json
import os
import socket
import ssl
import struct
import sys
import threading
import time
import urllib.parse
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_path = sys.argv[1]
lock = threading.Lock()
connections = itertools.count(1)


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        super().setup()
        self.conn_number = next(connections)

    def record(self, body):
        entry = {
            "port": self.server.server_address[1],
            "conn": self.conn_number,
            "method": self.command,
            "target": self.path,
            "headers": [[k, v] for k, v in self.headers.items()],
            "body": base64.b64encode(body).decode("ascii"),
        }
        if isinstance(self.connection, ssl.SSLSocket):
            entry["alpn"] = self.connection.selected_alpn_protocol()
        with lock:
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry) + "\n")

    def answer(self, status, data, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        self.record(body)
        parsed = urllib.parse.urlsplit(self.path)
        path = parsed.path
        if path.startswith("/redirect/"):
            status = int(path.split("/")[2])
            target = urllib.parse.parse_qs(parsed.query).get("to", [""])[0]
            self.answer(status, b"redirect-body", {"Location": target, "Content-Type": "text/plain"})
            return
        if path.startswith("/loop/"):
            n = int(path.split("/")[2])
            self.answer(302, b"", {"Location": "/loop/%d" % (n + 1)})
            return
        if path.startswith("/status/"):
            status = int(path.split("/")[2])
            self.answer(status, json.dumps({"status": status}).encode(), {"Content-Type": "application/json"})
            return
        if path == "/body":
            query = urllib.parse.parse_qs(parsed.query)
            data = base64.b64decode(query.get("b64", [""])[0])
            self.answer(200, data, {"Content-Type": query.get("type", ["application/octet-stream"])[0]})
            return
        if path == "/echo":
            self.send_response(200)
            self.send_header("Content-Type", "text/plain")
            self.send_header("Set-Cookie", "session=abc")
            self.send_header("X-Api-Key", "header-secret")
            self.send_header("X-Trace", "one")
            self.send_header("X-Trace", "two")
            self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            if self.command != "HEAD":
                self.wfile.write(body)
            return
        if path.startswith("/big/"):
            size = int(path.split("/")[2])
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"x" * (1 << 20)
            left = size
            try:
                while left > 0:
                    n = min(left, len(chunk))
                    self.wfile.write(chunk[:n])
                    left -= n
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if path == "/wait":
            gate = urllib.parse.parse_qs(parsed.query).get("file", [""])[0]
            for _ in range(6000):
                if os.path.exists(gate):
                    break
                time.sleep(0.05)
            self.answer(200, b'{"waited": true}', {"Content-Type": "application/json"})
            return
        if path == "/file":
            query = urllib.parse.parse_qs(parsed.query)
            name = query.get("path", [""])[0]
            self.send_response(200)
            self.send_header("Content-Type", query.get("type", ["application/octet-stream"])[0])
            self.send_header("Content-Length", str(os.path.getsize(name)))
            self.end_headers()
            try:
                with open(name, "rb") as f:
                    while True:
                        data = f.read(1 << 20)
                        if not data:
                            break
                        self.wfile.write(data)
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if path.startswith("/declare/"):
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", path.split("/")[2])
            self.end_headers()
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/reset":
            self.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            self.close_connection = True
            self.connection.close()
            return
        self.answer(200, b'{"ok": true}', {"Content-Type": "application/json"})

    do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = do_HEAD = do_OPTIONS = handle_any


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # failed handshakes are part of the tests


def serve(context):
    server = Server(("127.0.0.1", 0), Handler)
    if context is not None:
        server.socket = context.wrap_socket(server.socket, server_side=True, do_handshake_on_connect=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


context = None
if len(sys.argv) > 3:
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(sys.argv[2], sys.argv[3])
    if len(sys.argv) > 4:
        context.set_alpn_protocols(sys.argv[4:])

def closing_listener(context):
    listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)

    def run():
        while True:
            conn, _ = listener.accept()
            try:
                if context is not None:
                    conn = context.wrap_socket(conn, server_side=True)
                conn.close()
            except (OSError, ssl.SSLError):
                pass

    threading.Thread(target=run, daemon=True).start()
    return listener.getsockname()[1]


first = serve(context)
second = serve(context)
third = closing_listener(context)
print("READY %d %d %d" % (first.server_address[1], second.server_address[1], third), flush=True)
# Runs until its standard input closes.
sys.stdin.read()
