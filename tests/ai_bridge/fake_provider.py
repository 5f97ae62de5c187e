#!/usr/bin/env python3
"""A stand-in for an OpenAI-compatible generation provider, for the AI bridge tests.

Listens on two loopback ports (the provider and a second origin that redirects lead to),
prints "READY <port> <second port>" once both accept, and records every request as one JSON
line (port, method, path, headers, body) in the record file before it answers.

Answers are scripted: POST /__script with a JSON list of answers queues them, each
{"status", "body" (text), "json" (a value sent as JSON), "headers", "delayMs",
"redirectToSecond" (a path on the second port, sent as the Location of the status),
"location" (a Location sent as written, "{main}" and "{second}" replaced by the ports),
"bodyBase64" (raw bytes), "bodyFile" (a file whose bytes are sent), "repeatByte" +
"repeatCount" (that many copies of one byte, streamed)}; an answer with "forPath" waits for
a request of that path (others take the queue in order). With
nothing queued a chat completion with the text "ok" is sent.
"""
import base64
import os
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

record_path = sys.argv[1]
lock = threading.Lock()
queue = []
ports = {}

DEFAULT = {"status": 200, "json": {"choices": [{"message": {"role": "assistant", "content": "ok"}}],
                                   "usage": {"prompt_tokens": 3, "completion_tokens": 1, "total_tokens": 4}}}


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
            self.answer(204, b"", {})
            return
        entry = {"port": self.server.server_address[1], "method": self.command, "path": self.path,
                 "headers": {k: v for k, v in self.headers.items()}, "body": body.decode("utf-8", "replace")}
        with lock:
            with open(record_path, "a", encoding="utf-8") as f:
                f.write(json.dumps(entry, ensure_ascii=False) + "\n")
            answer = DEFAULT
            for i, a in enumerate(queue):
                if a.get("forPath") in (None, self.path.split("?")[0]):
                    answer = queue.pop(i)
                    break
        if answer.get("delayMs"):
            time.sleep(answer["delayMs"] / 1000.0)
        headers = dict(answer.get("headers") or {})
        if "json" in answer:
            data = json.dumps(answer["json"], ensure_ascii=False).encode("utf-8")
            headers.setdefault("Content-Type", "application/json")
        elif "bodyBase64" in answer:
            data = base64.b64decode(answer["bodyBase64"])
        elif "bodyFile" in answer:
            with open(answer["bodyFile"], "rb") as f:
                data = f.read()
        elif "repeatCount" in answer:
            data = None
        else:
            data = answer.get("body", "").encode("utf-8")
        if answer.get("location"):
            headers["Location"] = answer["location"].replace("{main}", str(ports["main"])).replace(
                "{second}", str(ports["second"]))
        if answer.get("redirectToSecond"):
            headers["Location"] = "http://127.0.0.1:%d%s" % (ports["second"], answer["redirectToSecond"])
        try:
            if data is None:
                self.stream(answer.get("status", 200), answer.get("repeatByte", "x").encode("latin-1"),
                            int(answer["repeatCount"]), headers)
                return
            self.answer(answer.get("status", 200), data, headers)
        except (BrokenPipeError, ConnectionResetError):
            pass

    def answer(self, status, data, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        if data:
            self.wfile.write(data)

    def stream(self, status, byte, count, headers):
        self.send_response(status)
        for k, v in headers.items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(count))
        self.end_headers()
        chunk = byte * 65536
        left = count
        while left > 0:
            n = min(left, len(chunk))
            self.wfile.write(chunk[:n])
            left -= n

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


def serve():
    host = os.environ.get("FAKE_PROVIDER_HOST", "127.0.0.1")
    servers = [ThreadingHTTPServer((host, 0), Handler) for _ in range(2)]
    for s in servers:
        s.daemon_threads = True
        threading.Thread(target=s.serve_forever, daemon=True).start()
    ports["main"] = servers[0].server_address[1]
    ports["second"] = servers[1].server_address[1]
    print("READY %d %d" % (ports["main"], ports["second"]), flush=True)
    try:
        sys.stdin.read()  # ends when the test closes our stdin or stops us
    except KeyboardInterrupt:
        pass


if __name__ == "__main__":
    serve()
