"""A scriptable HTTPS origin for tests: serves the routes of a JSON file that the test may
rewrite at any time, and appends one JSON line per request (method, path, headers) to a
record file.

Routes: {"<path>": {"status": 200, "type": "application/json", "body": "<text>",
  "repeat": <n: the body repeated n times>, "location": "<Location value>",
  "failFirst": <n>, "failStatus": <status of the first n requests>,
  "headers": {"<name>": "<value>"} (more response headers),
  "cutAfter": <n: announce the whole body, send n bytes, then cut the connection>}}.
POST is answered like GET; its body is recorded as "body".
A path without a route answers 404; each new "_generation" value starts the counts again. Prints "LISTENING <port>" once it listens."""
import json
import os
import ssl
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
routes_file = args["--routes"]
record_file = args["--record"]
lock = threading.Lock()
counts = {}
generation = None


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0") or "0")
        self.do_GET(self.rfile.read(length).decode("utf-8", "replace") if length > 0 else "")

    def do_GET(self, request_body=None):
        path = self.path.split("?", 1)[0]
        with lock:
            with open(record_file, "a") as f:
                entry = {"method": self.command, "path": self.path,
                         "headers": {k.lower(): v for k, v in self.headers.items()}}
                if request_body is not None:
                    entry["body"] = request_body
                f.write(json.dumps(entry) + "\n")
            try:
                with open(routes_file) as f:
                    routes = json.load(f)
            except (OSError, ValueError):
                routes = {}
            # New routes start their request counts again.
            global generation
            if routes.get("_generation") != generation:
                generation = routes.get("_generation")
                counts.clear()
            counts[path] = counts.get(path, 0) + 1
            n = counts[path]
        route = routes.get(path)
        if route is None:
            self.answer(404, "text/plain", b"not found\n")
            return
        if n <= int(route.get("failFirst", 0)):
            self.answer(int(route.get("failStatus", 530)), "text/plain", b"error code: 1033\n")
            return
        body = route.get("body", "").encode() * int(route.get("repeat", 1))
        headers = dict(route.get("headers", {}))
        if "location" in route:
            headers["Location"] = route["location"]
        self.answer(int(route.get("status", 200)), route.get("type", "application/json"), body, headers,
                    route.get("cutAfter"))

    def answer(self, status, ctype, body, headers=None, cut_after=None):
        self.send_response(status)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.end_headers()
        if cut_after is None:
            self.wfile.write(body)
            return
        self.wfile.write(body[:int(cut_after)])
        self.wfile.flush()
        self.close_connection = True
        try:
            self.connection.shutdown(2)
        except OSError:
            pass


server = ThreadingHTTPServer((args.get("--host", "127.0.0.1"), int(args.get("--port", "0"))), Handler)
server.daemon_threads = True
# A client that hangs up early (a refused oversized body) is part of the tests, not an error.
server.handle_error = lambda request, address: None
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(args["--cert"], args["--key"])
if args.get("--alert") == "1":
    # Ends every handshake with the alert "handshake failure" right after the client's hello.
    context.sni_callback = lambda sock, name, ctx: ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE
server.socket = context.wrap_socket(server.socket, server_side=True)
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
