#!/usr/bin/env python3
"""A stand-in for the cloud API, for the cloud client tests and the application's cloud calls.

Listens on 127.0.0.1 (or the address given after the record file; a free port), prints "READY <port>" once it accepts, and records every
request as one JSON line (method, path, headers, body as text and as Base64) in the record
file before it answers.

Answers are scripted: POST /__script with a JSON list of answers queues them, each
{"status", "json" (a value sent as JSON), "body" (text), "body64" (raw bytes in Base64), "bodySize" (that many bytes of an
envelope padded with blanks), "file" (a file's bytes, sent in pieces as read), "contentType", "delayMs", "reason",
"path"}. An answer with
"path" goes only to a request whose path contains that text (others pass it by). With no
answer queued for a request, it gets the envelope {"code":0,"message":"ok","data":{}}.
"""
import base64
import json
import os
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_path = sys.argv[1]
lock = threading.Lock()
queue = []

DEFAULT = {"status": 200, "json": {"code": 0, "message": "ok", "data": {}}}


def padded_envelope(size):
    head = b'{"code":0,"message":"ok","data":{"pad":"'
    tail = b'"}}'
    return head + b"x" * (size - len(head) - len(tail)) + tail


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/__script":
            with lock:
                queue.extend(json.loads(body))
            self.answer(204, None, b"", {})
            return
        entry = {"method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()},
                 "body": body.decode("utf-8", "replace"), "body64": base64.b64encode(body).decode()}
        with lock:
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            answer = DEFAULT
            for i, queued in enumerate(queue):
                if queued.get("path", "") in self.path:
                    answer = queue.pop(i)
                    break
        if answer.get("delayMs"):
            time.sleep(answer["delayMs"] / 1000.0)
        headers = {}
        if "file" in answer:
            try:
                self.answer_file(answer.get("status", 200), answer["file"], answer.get("contentType"))
            except (BrokenPipeError, ConnectionResetError):
                pass
            return
        if "json" in answer:
            data = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
            headers["Content-Type"] = "application/json"
        elif "bodySize" in answer:
            data = padded_envelope(answer["bodySize"])
            headers["Content-Type"] = "application/json"
        elif "body64" in answer:
            data = base64.b64decode(answer["body64"])
        else:
            data = answer.get("body", "").encode("utf-8")
        if "contentType" in answer:
            headers["Content-Type"] = answer["contentType"]
        try:
            self.answer(answer.get("status", 200), answer.get("reason"), data, headers)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, status, reason, data, headers):
        self.send_response(status, reason)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def answer_file(self, status, path, content_type):
        size = os.path.getsize(path)
        self.send_response(status)
        self.send_header("Content-Type", content_type or "application/octet-stream")
        self.send_header("Content-Length", str(size))
        self.end_headers()
        with open(path, "rb") as f:
            while True:
                piece = f.read(1 << 20)
                if not piece:
                    break
                self.wfile.write(piece)

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def serve():
    host = sys.argv[2] if len(sys.argv) > 2 else "127.0.0.1"
    server = ThreadingHTTPServer((host, 0), Handler)
    server.daemon_threads = True
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print("READY %d" % server.server_address[1], flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our stdin or stops us
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    serve()
