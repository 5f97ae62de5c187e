// A python3 HTTP backend with scripted routes for proxy tests, started as a child process on
// a free loopback port (or one given) and stopped with the test:
//   /echo       the method, path, query, headers and body length it received, as JSON
//   /page       HTML from the query: "pad" bytes of filler, then the text of "head"
//   /gzip       gzip-compressed HTML
//   /redirect   302 to its own port on localhost, path /next
//   /cookie     sets a cookie
//   /setcookie  sets one cookie for each "c" of the query (the Set-Cookie line as given)
//   /file       "body" as the body, "cd" as Content-Disposition, without Content-Length when
//               "nolen" is given (the connection then closes)
//   /hops       /hops?n=N redirects to /hops?n=N-1 on its own address, setting "hop=N", until 0
//   /badloc     302 without a Location
//   /sse        one event, then a second once /release was asked
//   /release    lets /sse go on
//   /upload     reads a body (declared or chunked) and answers its length and SHA-256
//   /upgrade    101 to "echo", then echoes bytes until closed
//   /status/N   answers status N
//   /slow       answers after /release
//   /slowcount  how many /slow requests arrived
//   /heldjson   after /release, JSON with "Cache-Control: max-age=60"; counted by /slowcount
//   /stdin      what it read on standard input before its end
// It prints "ready <port>" once it listens.
#pragma once

#include <signal.h>

#include <string>

#include "base/spawn.h"
#include "testlib/outside_host.h"
#include "testlib/test_support.h"

namespace quarnel::testing {

inline constexpr const char* kScriptedBackend = R"PY(import gzip, hashlib, json, os, socket, sys, threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import urlsplit, parse_qs

release = threading.Event()
slow = [0]
slow_lock = threading.Lock()
# What arrived on standard input before its end (the host-session line, or nothing).
hostline = sys.stdin.read() if not sys.stdin.isatty() else ""

class H(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    def log_message(self, *a):
        pass
    def body(self):
        if self.headers.get("Transfer-Encoding", "").lower() == "chunked":
            total, h = 0, hashlib.sha256()
            while True:
                size = int(self.rfile.readline().split(b";")[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return total, h.hexdigest()
                left = size
                while left:
                    d = self.rfile.read(min(left, 1 << 16)); h.update(d); left -= len(d); total += len(d)
                self.rfile.readline()
        n = int(self.headers.get("Content-Length") or 0)
        total, h = 0, hashlib.sha256()
        while total < n:
            d = self.rfile.read(min(n - total, 1 << 16))
            if not d:
                break
            h.update(d); total += len(d)
        return total, h.hexdigest()
    def send(self, code, body, ctype="application/json", extra=()):
        if isinstance(body, str):
            body = body.encode()
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        self.send_header("Content-Length", str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
    def do_HEAD(self):
        self.do_GET()
    def do_POST(self):
        self.do_GET()
    def do_GET(self):
        u = urlsplit(self.path)
        q = parse_qs(u.query)
        if u.path == "/echo":
            n, digest = self.body()
            self.send(200, json.dumps({"method": self.command, "path": u.path, "query": u.query,
                                       "headers": [[k, v] for k, v in self.headers.items()], "bodyLength": n,
                                       "port": self.server.server_port}))
        elif u.path == "/page":
            pad = int(q.get("pad", ["0"])[0])
            page = "x" * pad + q.get("head", [""])[0] + "<p>body</p>"
            self.send(200, page, "text/html; charset=utf-8", [("ETag", '"v1"'), ("Last-Modified", "Mon, 01 Jan 2024 00:00:00 GMT")])
        elif u.path == "/download":
            self.send(200, "<head>", "text/html", [("Content-Disposition", "attachment")])
        elif u.path == "/gzip":
            self.send(200, gzip.compress(b"<head></head>"), "text/html", [("Content-Encoding", "gzip")])
        elif u.path == "/redirect":
            self.send(302, "", "text/plain", [("Location", "http://localhost:%d/next" % self.server.server_port)])
        elif u.path == "/elsewhere":
            self.send(302, "", "text/plain", [("Location", "http://example.invalid/next")])
        elif u.path == "/cookie":
            self.send(200, "ok", "text/plain", [("Set-Cookie", "sid=1; HttpOnly"), ("Set-Cookie", "b=2")])
        elif u.path == "/setcookie":
            self.send(200, "ok", "text/plain", [("Set-Cookie", c) for c in q.get("c", [])])
        elif u.path == "/file":
            body = q.get("body", [""])[0].encode()
            self.send_response(200)
            self.send_header("Content-Type", "application/octet-stream")
            if "cd" in q:
                self.send_header("Content-Disposition", q["cd"][0])
            if "nolen" in q:
                self.send_header("Connection", "close")
                self.close_connection = True
            else:
                self.send_header("Content-Length", str(len(body)))
            self.end_headers()
            self.wfile.write(body)
        elif u.path == "/hops":
            n = int(q.get("n", ["0"])[0])
            if n <= 0:
                self.send(200, "done", "text/plain")
            else:
                self.send(302, "", "text/plain", [("Location", "http://127.0.0.1:%d/hops?n=%d" % (self.server.server_port, n - 1)),
                                                  ("Set-Cookie", "hop%d=1; Path=/" % n)])
        elif u.path == "/badloc":
            self.send(302, "", "text/plain")
        elif u.path == "/hop":
            self.send(200, "ok", "text/plain", [("Connection", "X-Private"), ("X-Private", "1"), ("Keep-Alive", "timeout=5")])
        elif u.path == "/sse":
            self.send_response(200)
            self.send_header("Content-Type", "text/event-stream")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            def chunk(s):
                self.wfile.write(b"%x\r\n%s\r\n" % (len(s), s)); self.wfile.flush()
            chunk(b"data: one\n\n")
            release.wait(60)
            chunk(b"data: two\n\n")
            self.wfile.write(b"0\r\n\r\n")
        elif u.path == "/stdin":
            self.send(200, json.dumps({"stdin": hostline}))
        elif u.path == "/release":
            release.set()
            self.send(200, "released", "text/plain")
        elif u.path == "/slowcount":
            self.send(200, str(slow[0]), "text/plain")
        elif u.path == "/heldjson":
            with slow_lock:
                slow[0] += 1
            release.wait(60)
            self.send(200, json.dumps({"n": slow[0]}), "application/json", [("Cache-Control", "max-age=60")])
        elif u.path == "/slow":
            with slow_lock:
                slow[0] += 1
            release.wait(60)
            self.send(200, "slow", "text/plain")
        elif u.path == "/upload":
            n, digest = self.body()
            self.send(200, json.dumps({"length": n, "sha256": digest}))
        elif u.path == "/upgrade":
            self.send_response(101)
            self.send_header("Upgrade", "echo")
            self.send_header("Connection", "Upgrade")
            self.end_headers()
            self.wfile.flush()
            c = self.connection
            while True:
                d = c.recv(65536)
                if not d:
                    break
                c.sendall(d)
            self.close_connection = True
        elif u.path.startswith("/status/"):
            self.send(int(u.path[8:]), "status", "text/plain")
        else:
            self.send(200, "<html><head><title>app</title></head><body>index</body></html>", "text/html")

ThreadingHTTPServer.daemon_threads = True
ThreadingHTTPServer.request_queue_size = 512
s = ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1]) if len(sys.argv) > 1 else 0), H)
print("ready %d" % s.server_port, flush=True)
s.serve_forever()
)PY";

// The backend running as a child of the test.
class ScriptedBackend {
 public:
  explicit ScriptedBackend(int port = 0) {
    proc::SpawnOptions o;
    o.argv = {"/usr/bin/python3", "-c", kScriptedBackend, std::to_string(port)};
    o.path = o.argv[0];
    o.stdout_mode = proc::Stdio::kPipe;
    o.stderr_mode = proc::Stdio::kInherit;
    auto child = proc::Spawn(o);
    if (!child) return;
    child_ = std::move(*child);
    std::string line = readLineFrom(child_.stdout_fd());
    if (line.rfind("ready ", 0) == 0) port_ = std::stoi(line.substr(6));
  }
  ~ScriptedBackend() {
    if (child_.pid() > 0) {
      (void)::kill(child_.pid(), SIGKILL);
      (void)child_.Wait();
    }
  }
  int port() const { return port_; }

 private:
  proc::Child child_;
  int port_ = 0;
};

}  // namespace quarnel::testing
