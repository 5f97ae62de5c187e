#!/usr/bin/env python3
"""The speech worker of the managed speech runtime.

It speaks JSON Lines over its standard streams: the first line it writes is
{"type": "ready", "device": ...}; then it reads one request per line and answers
each with progress lines and one "done" or "error" line. Diagnostics go to
standard error. This build of the worker announces itself and answers every
request with an error: synthesis is not part of it yet.
"""

import json
import sys


def emit(message):
    sys.stdout.write(json.dumps(message, ensure_ascii=False) + "\n")
    sys.stdout.flush()


def main():
    emit({"type": "ready", "device": "cpu"})
    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
        except ValueError as exc:
            emit({"type": "error", "error": "invalid worker request: %s" % exc})
            continue
        if not isinstance(request, dict) or request.get("type") != "synthesize":
            emit({"type": "error", "error": "unsupported worker request"})
            continue
        emit({"type": "error", "error": "speech synthesis is not available in this worker"})


if __name__ == "__main__":
    main()
