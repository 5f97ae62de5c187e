#!/usr/bin/env python3
"""A package host for the update tests: serves the files of one folder on 127.0.0.1.

Prints "LISTENING <port>" once it accepts. Paths:
  /len/<name>    the file with Content-Length, in pieces of 64 KiB
  /nolen/<name>  the file without Content-Length (the body ends when the connection closes)
  /stall/<name>  Content-Length of the whole file, half of it sent, then nothing more
Anything else, or a missing file: 404.
"""
import os
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

folder = sys.argv[1]
forever = threading.Event()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        mode, _, name = self.path.lstrip("/").partition("/")
        file = os.path.join(folder, name)
        if mode not in ("len", "nolen", "stall") or "/" in name or not os.path.isfile(file):
            self.send_response(404)
            self.send_header("Content-Length", "0")
            self.end_headers()
            return
        with open(file, "rb") as f:
            data = f.read()
        self.send_response(200)
        self.send_header("Content-Type", "application/octet-stream")
        if mode == "nolen":
            self.send_header("Connection", "close")
            self.close_connection = True
        else:
            self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if mode == "stall":
            self.wfile.write(data[: len(data) // 2])
            self.wfile.flush()
            forever.wait()
            return
        for at in range(0, len(data), 65536):
            self.wfile.write(data[at:at + 65536])
            self.wfile.flush()


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
