"""A group-bot webhook stand-in for tests: plain HTTP on 127.0.0.1 at a free port. Every
request is appended to the record file as one JSON line (method, path with its query, the
Content-Type header and the body in base64); the answer comes from the routes given as JSON:
{"<path>": {"status": 200, "body": "<text>", "repeat": <n>, "location": "<Location>"}}.
A path without a route answers 200 with {"ok":true}. Prints "LISTENING <port>" once it
listens."""
import base64
import json
import sys
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

args = dict(zip(sys.argv[1::2], sys.argv[2::2]))
record_file = args["--record"]
routes = json.loads(args.get("--routes", "{}"))
lock = threading.Lock()


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def do_POST(self):
        length = int(self.headers.get("Content-Length", "0"))
        body = self.rfile.read(length) if length > 0 else b""
        with lock:
            with open(record_file, "a") as f:
                f.write(json.dumps({"method": self.command, "path": self.path,
                                    "contentType": self.headers.get("Content-Type", ""),
                                    "body": base64.b64encode(body).decode()}) + "\n")
        route = routes.get(self.path.split("?", 1)[0], {})
        payload = route.get("body", '{"ok":true}').encode() * int(route.get("repeat", 1))
        self.send_response(int(route.get("status", 200)))
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(payload)))
        if "location" in route:
            self.send_header("Location", route["location"])
        self.end_headers()
        self.wfile.write(payload)

    do_GET = do_POST


server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.handle_error = lambda request, address: None
print("LISTENING %d" % server.server_address[1], flush=True)
server.serve_forever()
