"""A scripted local HTTP server for the relay replay tests. It prints "PORT <n>" once it
listens on 127.0.0.1. The path chooses the answer:
  /mcp/redirect  307 with a Location (must come back unfollowed)
  /mcp/exact     a body of exactly 16 MiB
  /mcp/over      a body of 16 MiB and one byte
  /mcp/slow      nothing for 30 s
  anything else  200 with a JSON echo of method, path, query, headers (name -> list) and body
"""
import json
import sys
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

MIB16 = 16 * 1024 * 1024


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def _answer(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        path, _, query = self.path.partition("?")
        if path == "/mcp/redirect":
            self.send_response(307)
            self.send_header("Location", "/mcp/elsewhere")
            self.send_header("Content-Length", "5")
            self.end_headers()
            self.wfile.write(b"moved")
            return
        if path in ("/mcp/exact", "/mcp/over"):
            size = MIB16 + (1 if path == "/mcp/over" else 0)
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            self.send_header("Content-Length", str(size))
            self.end_headers()
            chunk = b"a" * (1 << 20)
            left = size
            while left > 0:
                n = min(left, len(chunk))
                self.wfile.write(chunk[:n])
                left -= n
            return
        if path == "/mcp/slow":
            time.sleep(30)
        headers = {}
        for name, value in self.headers.items():
            headers.setdefault(name, []).append(value)
        out = json.dumps({"method": self.command, "path": path, "query": query, "headers": headers,
                          "body": body.decode("utf-8", "replace")}).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Connection", "close")
        self.send_header("X-Echo", "1")
        self.send_header("Content-Length", str(len(out)))
        self.end_headers()
        self.wfile.write(out)

    do_GET = do_POST = do_DELETE = do_PUT = _answer


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
sys.stdout.write("PORT %d\n" % server.server_address[1])
sys.stdout.flush()
server.serve_forever()
