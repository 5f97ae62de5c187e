#!/usr/bin/env python3
"""Writes the starting corpus of every fuzz harness: one folder per harness under the folder
given, each input a small file made from the shapes the tests use."""
import io, json, os, sys, zipfile

out = sys.argv[1]

def put(harness, name, data):
    d = os.path.join(out, harness)
    os.makedirs(d, exist_ok=True)
    with open(os.path.join(d, name), "wb") as f:
        f.write(data if isinstance(data, bytes) else data.encode("utf-8"))

for i, n in enumerate(["聊天记录.txt", "images/a.jpg", "a\\..\\..\\x", "C:x/y", "/abs", "./", "dir/", "__MACOSX/._x"]):
    put("chat_archive_entry", f"seed{i}", n)

record = "微信聊天记录\n\n·张三\n2024年2月1日 09:05\n早上好\n\n·李四\n2024年2月1日 09:06\n[图片] images/a.jpg\n"
put("chat_text_parser", "utf8", record)
put("chat_text_parser", "utf16le", b"\xff\xfe" + record.encode("utf-16-le"))
put("chat_text_parser", "utf16be", b"\xfe\xff" + record.encode("utf-16-be"))

ios = ("\ufeff[13/02/2024, 10:00:00] Trip: \u200eMessages and calls are end-to-end encrypted.\n"
       "[13/02/2024, 10:00:05] Alice: \u200e<attached: 00000012-PHOTO.jpg>\n"
       "[13/02/2024, 3:01:00\u202fPM] Bob: POLL:\nLunch?\nOPTION: Pizza (3 votes)\nOPTION: Sushi\n"
       "[13/02/2024, 15:02:00] Alice: hello <This message was edited>\nmore\n")
android = ("13/02/2024, 10:00 - Alice created group Trip\r\n"
           "13/02/2024, 10:01 - Alice: IMG-1.webp (file attached)\r\n"
           "13/02/2024, 10:02 - Bob: <Media omitted>\r\n"
           "02/13/24, 下午3:05 - Bob: 投票：\r\n午饭？\r\n选项：面（1 票）\r\n")
put("whatsapp_text_parser", "ios", ios)
put("whatsapp_text_parser", "android", android)

chat = {"schemaVersion": 3, "sourceTextPath": "", "participants": ["我", "她"], "messages": [
    {"id": "m1", "index": 1, "sender": "我", "timeRaw": "2024年2月1日 09:05", "type": "text", "text": "你好",
     "sourceId": "wx-1", "timestamp": 1706749500, "details": {"rawText": "你好", "n": [1, 2.5]}}]}
put("chat_export_decoder", "chat", json.dumps(chat, ensure_ascii=False))

buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("聊天记录.txt", record)
    z.writestr("images/a.jpg", b"\xff\xd8jpeg")
    z.writestr("files/", b"")
put("chat_extraction", "deflated.zip", buf.getvalue())
buf = io.BytesIO()
with zipfile.ZipFile(buf, "w", zipfile.ZIP_STORED) as z:
    z.writestr("a.txt", "stored")
    info = zipfile.ZipInfo("link")
    info.external_attr = (0o120777 << 16)
    z.writestr(info, "a.txt")
put("chat_extraction", "stored_link.zip", buf.getvalue())

# ---- base: HTTP/1 wire, multipart, URLs, media types ----
wire = {
    "get": "GET /a?b=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "post_length": "POST /up HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "chunked": "POST /up HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
               "5;ext=1\r\nhello\r\n0\r\nX-Trailer: t\r\n\r\n",
    "pipelined": "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n"
                 "Connection: keep-alive, X-Hop\r\nX-Hop: 1\r\n\r\nokGET /c HTTP/1.0\r\n\r\n",
    "lf_only": "GET / HTTP/1.1\nHost: x\n\n",
    "conflict": "POST / HTTP/1.1\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab",
    "response": "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nContent-Length: 5\r\n\r\nhello",
    "response_close": "HTTP/1.0 404 Not Found\r\n\r\nbody until close",
    "response_chunked": "HTTP/1.1 206 Partial\r\nTransfer-Encoding: chunked\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n",
    "continue": "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n",
}
for name, data in wire.items():
    put("http1_wire", name, data)
server = {
    "get": "GET / HTTP/1.1\r\nHost: x\r\n\r\n",
    "echo": "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
    "echo_chunked": "POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
    "too_large": "POST /small/x HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n" + "x" * 100,
    "gate_refused": "POST /gate HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
    "gate_passed": "POST /gate HTTP/1.1\r\nHost: x\r\nX-Pass: yes\r\nExpect: 100-continue\r\nContent-Length: 3\r\n\r\nabc",
    "pipelined": "GET / HTTP/1.1\r\nHost: x\r\n\r\nPOST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nokGET /none HTTP/1.0\r\n\r\n",
    "absolute": "GET http://x/echo?q=1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "method": "DELETE /small/a%2Fb HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
}
for name, data in server.items():
    put("http_server", name, data)

def form(boundary, parts, end=True):
    out = ""
    for headers, body in parts:
        out += f"--{boundary}\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + body + "\r\n"
    return out + (f"--{boundary}--\r\n" if end else "")

b = "XyZ"
put("multipart", "files", "\x07multipart/form-data; boundary=XyZ\n" + form(b, [
    (['Content-Disposition: form-data; name="file"; filename="a.txt"', "Content-Type: text/plain"], "hello"),
    (['Content-Disposition: form-data; name="files"; filename="dir/b.bin"'], "x" * 200),
    (['Content-Disposition: form-data; name="note"'], "not kept")]))
put("multipart", "quoted", '\x01multipart/form-data; boundary="a b:c"\n' + form("a b:c", [
    (["Content-Disposition: form-data; name=\"file\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"], "pdf")]))
put("multipart", "preamble", "\x20multipart/form-data; boundary=q\npreamble\r\n" + form("q", [
    (['content-disposition: form-data; name="file"; filename="c"'], "--q-not-a-delimiter")]) + "epilogue")
put("multipart", "unterminated", "\x03multipart/form-data; boundary=q\n" + form("q", [
    (['Content-Disposition: form-data; name="file"; filename="c"'], "cut")], end=False))

for i, u in enumerate(["http://user:p%40ss@example.com:8080/a%2Fb/c?x=1&y=%20#frag%21",
                       "https://[fe80::1%25en0]:443/p", "mailto:a@b.c", "/rel/path?q", "../up/./x",
                       "file:///tmp/a%20b", "HTTP://EXAMPLE.COM", "//host/p", "a:b", "?only=query",
                       "quarnel://wechat-share?path=%2Ftmp%2Fa.zip", "http://a/b?\nhttp://base/c/d;p?q"]):
    put("url", f"seed{i}", u)

for i, m in enumerate(["multipart/form-data; boundary=----x", 'form-data; name="file"; filename="a b.txt"',
                       "attachment; filename*=UTF-8''%e2%82%ac%20rates; filename=fallback",
                       "message/external-body; access-type=URL; URL*0=\"ftp://\"; URL*1=\"cs.utk.edu/pub\"",
                       "text/plain; charset=utf-8;", "application/json", "a/b; x*0*=UTF-8''%41; x*1=B"]):
    put("media_type", f"seed{i}", m)

# ---- mcp: message bodies, schemas ----
rpc = {
    "call": {"jsonrpc": "2.0", "id": 1, "method": "tools/call",
             "params": {"name": "echo", "arguments": {"text": "hi", "count": 2, "tags": ["a"], "mode": {"level": 1.0}}}},
    "call_bad": {"jsonrpc": "2.0", "id": "x", "method": "tools/call", "params": {"name": "echo", "arguments": {"count": 9}}},
    "call_fail": {"jsonrpc": "2.0", "id": 2, "method": "tools/call", "params": {"name": "fail", "arguments": {"protocol": 1}}},
    "list": {"jsonrpc": "2.0", "id": 3, "method": "tools/list", "params": {"cursor": None}},
    "ping": {"jsonrpc": "2.0", "id": 4, "method": "ping"},
    "cancel": {"jsonrpc": "2.0", "method": "notifications/cancelled", "params": {"requestId": 1, "reason": "x"}},
    "response": {"jsonrpc": "2.0", "id": 9, "result": {}},
    "error_response": {"jsonrpc": "2.0", "id": 9, "error": {"code": -1, "message": "m", "data": [1]}},
    "initialize": {"jsonrpc": "2.0", "id": 0, "method": "initialize",
                   "params": {"protocolVersion": "2024-11-05", "capabilities": {}, "clientInfo": {"name": "c", "version": "1"}}},
    "unknown": {"jsonrpc": "2.0", "id": 5, "method": "resources/list"},
}
for name, msg in rpc.items():
    put("mcp_session", name, json.dumps(msg))
    put("jsonrpc_decode", name, json.dumps(msg))
put("mcp_session", "batch", json.dumps([rpc["call"], rpc["ping"], rpc["cancel"], {"jsonrpc": "1.0"}]))
put("jsonrpc_decode", "batch", json.dumps([rpc["call"], 5, rpc["response"]]))
put("jsonrpc_decode", "empty_batch", "[]")
put("jsonrpc_decode", "not_json", "{\"jsonrpc\": \"2.0\", ")

schemas = {
    "object": [{"type": "object", "properties": {"a": {"type": "integer", "minimum": 1}, "b": {"type": "string", "pattern": "^[a-z]+$"}},
                "required": ["a"], "additionalProperties": False}, {"a": 2.0, "b": "xyz"}],
    "refs": [{"$defs": {"node": {"type": "object", "properties": {"next": {"$ref": "#/$defs/node"}}}},
              "$ref": "#/$defs/node"}, {"next": {"next": {}}}],
    "combinators": [{"anyOf": [{"type": "string", "maxLength": 3}, {"type": "array", "items": {"type": "number"}, "uniqueItems": True}],
                     "not": {"const": "no"}}, [1, 2, 2]],
    "patterns": [{"type": "object", "patternProperties": {"^x-": {"type": "boolean"}}, "propertyNames": {"maxLength": 8},
                  "dependencies": {"a": ["b"]}, "if": {"required": ["a"]}, "then": {"minProperties": 2}}, {"x-1": True, "a": 1}],
    "formats": [{"type": "string", "format": "date-time", "enum": ["2024-01-01T00:00:00Z"]}, "2024-01-01T00:00:00Z"],
    "remote_ref": [{"$ref": "https://example.com/schema.json"}, {}],
}
for name, pair in schemas.items():
    put("tool_schema", name, json.dumps(pair))

# ---- packages: ZIP archives, .qnapp containers, app.json ----
import hashlib, struct

command_app = {"schemaVersion": 1, "appId": "demo.app", "name": "Demo", "version": "1.0.0", "entry": "index.html",
               "commands": {"run": {"executable": "python3", "baseArgs": ["main.py"]}}}
web_app = {k: v for k, v in command_app.items() if k != "commands"}
web_app.update({"minQuarnelVersion": "1.8.0", "runtime": {"web": {"executable": "python3", "args": ["server.py"]}}})
remote_app = {"schemaVersion": 1, "appId": "demo.site", "name": "Site", "version": "1.0.0", "minQuarnelVersion": "1.7.9",
              "runtime": {"remoteWeb": {"url": "https://example.com/app"}}, "permissions": ["web.network"]}
native_app = dict(command_app, platforms=[{"os": "linux", "arch": "amd64"}, {"os": "darwin", "arch": "arm64"}])
for name, m in {"command": command_app, "web": web_app, "remote": remote_app, "native": native_app}.items():
    put("app_manifest", name, json.dumps(m, ensure_ascii=False))
put("app_manifest", "bad_type", json.dumps(dict(command_app, version=3)))

def zip_bytes(entries, method=zipfile.ZIP_DEFLATED):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method) as z:
        for name, data, mode in entries:
            info = zipfile.ZipInfo(name)
            info.compress_type = method
            if mode is not None:
                info.external_attr = mode << 16
            z.writestr(info, data)
    return buf.getvalue()

app_zip = zip_bytes([("app.json", json.dumps(command_app), 0o100644), ("index.html", "<p>hi</p>", 0o100644),
                     ("assets/", b"", 0o040755), ("assets/app.js", "console.log(1)", 0o100755)])
native_zip = zip_bytes([("app.json", json.dumps(native_app), None), ("backend/linux-amd64/server", b"\x7fELF" + b"\0" * 60, 0o100755),
                        ("backend/darwin-arm64/server", b"\xcf\xfa\xed\xfe", 0o100755)], zipfile.ZIP_STORED)
put("zip_archive", "app.zip", app_zip)
put("zip_archive", "native.zip", native_zip)
put("zip_archive", "link.zip", zip_bytes([("app.json", json.dumps(web_app), None), ("l", "/etc/passwd", 0o120777)]))
put("zip_archive", "dotdot.zip", zip_bytes([("a/../../x", "x", None), ("./b", "b", None)], zipfile.ZIP_STORED))

# RFC 8032 test key 1: the harness trusts its public key under the id "fuzz-key".
SIGNING_SEED = bytes.fromhex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60")

def qnapp(payload_zip, mode="zip-plain", encryption=None):
    stored = bytes(b ^ 0xA7 for b in payload_zip) if mode == "zip-obfuscated-xor-v1" else payload_zip
    header = {"container": "qnapp", "formatVersion": 2, "createdAt": "2024-02-01T09:05:00Z", "payloadMode": mode,
              "byteOrder": "big-endian"}
    if encryption:
        header["encryption"] = encryption
    digest = hashlib.sha256(payload_zip if mode == "zip-obfuscated-xor-v1" else stored).hexdigest()
    meta = {"schemaVersion": 2, "appId": "demo.app", "name": "Demo", "version": "1.0.0", "entry": "index.html",
            "minQuarnelVersion": "1.0.0", "platforms": [],
            "payload": {"mode": mode, "size": len(stored), "sha256": digest, "compression": "zip"},
            "signature": {"algorithm": "Ed25519", "hash": "SHA-256", "signingKeyId": "fuzz-key",
                          "signedFields": ["headerJson", "metaJson", "payload.sha256", "payload.size"]}}
    hb = json.dumps(header, separators=(",", ":")).encode()
    mb = json.dumps(meta, separators=(",", ":")).encode()
    message = ("QNAPP-SIGN-V1\nheaderSha256=%s\nmetaSha256=%s\npayloadSha256=%s\npayloadSize=%d\n" % (
        hashlib.sha256(hb).hexdigest(), hashlib.sha256(mb).hexdigest(), digest, len(stored))).encode()
    try:
        from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
        signature = Ed25519PrivateKey.from_private_bytes(SIGNING_SEED).sign(message)
    except ImportError:  # an unsigned seed still reaches every check before the signature's
        signature = b"\0" * 64
    return (b"QNAPP\x00\x02" + struct.pack(">H", 2) + struct.pack(">I", len(hb)) + hb + struct.pack(">I", len(mb)) + mb +
            struct.pack(">Q", len(stored)) + stored + struct.pack(">H", len(signature)) + signature)

put("qnapp_container", "plain.qnapp", qnapp(app_zip))
put("qnapp_container", "scrambled.qnapp", qnapp(native_zip, "zip-obfuscated-xor-v1"))
put("qnapp_container", "encrypted.qnapp", qnapp(b"\0\0\0\x20" + b"\x11" * 32, "zip-encrypted-aes256gcm-v1", {
    "enabled": True, "algorithm": "AES-256-GCM", "kdf": "Argon2id", "salt": "AAAAAAAAAAAAAAAAAAAAAA==", "nonce": "AAAAAAAAAAA=",
    "kdfParams": {"memory": 65536, "iterations": 3, "parallelism": 1}, "chunkSize": 262144,
    "plaintextSha256": "0" * 64, "plaintextSize": 16}))

# ---- connectors: cURL examples, ComfyUI answers ----
curls = {
    "openai": "Call it like this:\n\n$ curl https://api.example.com/v1/chat/completions \\\n"
              "  -H \"Content-Type: application/json\" \\\n  -H \"Authorization: Bearer sk-abcdefghijklmnop1234\" \\\n"
              "  -d '{\"model\": \"m\", \"messages\": [{\"role\": \"user\", \"content\": \"hi\"}]}'\n",
    "form": "curl -sSL -X POST 'https://api.example.com/v1/images?key=secretvalue123' \\\n  -F 'image=@photo.png' "
            "--form-string 'prompt=a cat' -u user:passw0rdXYZ --location --post301\n",
    "two": "curl https://h.example/a -H 'X-Api-Key: k1k1k1k1k1k1'\n\ncurl.exe --data-urlencode 'q=a b' "
           "--data-urlencode name@file https://h.example/b -H 'X-Api-Key: k1k1k1k1k1k1'\n",
    "token_text": "curl https://h.example/x -H \"Authorization: Bearer {{token}}\" --json '{\"a\":1}'\0  typedtoken12345  ",
    "refused": "curl https://h.example/x -o out.bin | jq .\n",
}
for name, text in curls.items():
    put("curl_examples", name, text)

workflow = {"3": {"class_type": "KSampler", "inputs": {"seed": 5, "model": ["4", 0], "positive": ["6", 0]}},
            "4": {"class_type": "CheckpointLoaderSimple", "inputs": {"ckpt_name": "v1.safetensors"}},
            "6": {"class_type": "CLIPTextEncode", "inputs": {"text": "a cat", "clip": ["4", 1]}},
            "9": {"class_type": "SaveImage", "inputs": {"images": ["3", 0], "filename_prefix": "out"}}}
history = {"p-1": {"prompt": [7, "p-1", workflow, {}, ["9"]], "outputs": {"9": {"images": [{"filename": "a.png"}]}},
                   "status": {"status_str": "success", "completed": True,
                              "messages": [["execution_start", {"timestamp": 1706749500123}]]}},
           "p-2": {"prompt": {"prompt": workflow}, "outputs": {}, "status": {"status_str": "error", "completed": False},
                   "created_at": "2024-02-01T09:05:00+08:00"}}
put("comfyui_history", "history", json.dumps(history))
put("comfyui_history", "workflow", json.dumps(workflow))
put("comfyui_history", "ui_workflow", json.dumps({"nodes": [{"id": 1, "type": "KSampler"}], "links": []}))
put("comfyui_history", "nested", json.dumps({"items": [{"prompt_id": "q", "prompt": {"graph": workflow}, "timestamp": 1.7e9}]}))

# ---- canvas: state.json of both layouts, project state files ----
project = {"id": "canvas-1", "name": "P", "kind": "web", "projectType": "html", "rootPath": "/tmp/p",
           "managedRootPath": "/srv/p", "createdAt": "2024-02-01T09:05:00+08:00", "updatedAt": "2024-02-01T09:05:00+08:00",
           "workspace": {"tab": "preview", "htmlFile": "index.html", "html": {"index.html": "<p>hi</p>"},
                         "react": {"App.jsx": "x"}, "entries": [{"path": "a"}], "markdownSplitRatio": 0.9,
                         "pm": {"img": "data:image/png;base64,AA==", "versions": [{"id": "v1", "path": "v1.png", "label": "原图"}]}},
           "versionHistory": [{"id": "h1", "createdAt": "2024-02-01T09:05:00+08:00"}],
           "preview": {"url": "http://127.0.0.1:1/?token=cap", "status": "running"}}
image_project = {"id": "canvas-2", "name": "I", "kind": "image", "projectType": "image", "rootPath": "/tmp/i",
                 "workspace": {"tab": "image", "pm": {"imagePath": "a.png", "versions": [{"id": "v", "path": "gen.png"}]}}}
config = {"token": "t", "preferredPort": 20777, "currentPort": 20801, "customEnabled": True,
          "customConnectionTransport": "cloudflare_managed", "cloudflareTunnelToken": "legacy-secret"}
put("canvas_state", "v1", json.dumps({"config": config, "currentProjectId": "canvas-1",
                                      "projects": [project, image_project, {"id": "../x"}, 5],
                                      "recentProjects": [{"id": "canvas-1", "name": "P"}]}, ensure_ascii=False))
put("canvas_state", "v2", json.dumps({"schemaVersion": 2, "config": {"preferredPort": 0, "currentPort": 0},
                                      "currentProjectId": " canvas-1 ", "logs": [{"id": "canvas-log-1", "time": "t",
                                      "userConfirmed": True, "responseBytes": 12}]}))
put("canvas_state", "project_state", json.dumps({"schemaVersion": 2, "project": project}, ensure_ascii=False))
put("canvas_state", "image_state", json.dumps({"schemaVersion": 2, "project": image_project}))
put("canvas_state", "cut", '{"schemaVersion": 2, "currentProjectId": "p1", "logs": [')

# ---- phone bridge: requests from a phone ----
upload = form("pb", [(['Content-Disposition: form-data; name="files"; filename="照片 1.jpg"', "Content-Type: image/jpeg"], "\xff\xd8jpeg"),
                     (['Content-Disposition: form-data; name="file"; filename="../../doc?.pdf"', "Content-Type: application/pdf"], "%PDF")])
phone = {
    "upload": "POST /api/phone-bridge/upload?sid=s1&accessToken=t HTTP/1.1\r\nHost: 192.168.1.5:8765\r\n"
              "Content-Type: multipart/form-data; boundary=pb\r\nContent-Disposition: attachment; filename=\"a/b.txt\"\r\n"
              "User-Agent: Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X)\r\n\r\n" + upload,
    "text": "POST /api/phone-bridge/text?sid=s1 HTTP/1.1\r\nHost: h\r\nAuthorization: bearer tok\r\n"
            "Content-Type: application/json\r\n\r\n{\"text\": \"你好\"}",
    "form_token": "POST /api/phone-bridge/link?sid=s1 HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                  "Content-Length: 31\r\n\r\naccessToken=abc%20def&url=x",
    "redirect": "GET /api//phone-bridge/./tasks?sid=1 HTTP/1.1\r\nHost: h\r\n\r\n",
    "tasks": "GET /api/phone-bridge/tasks/task-1?sid=s HTTP/1.1\r\nHost: h\r\n\r\n",
    "transfers": "PUT /api/phone-bridge/transfers/t1/chunk?sid=s&index=0 HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc",
    "assets": "HEAD /phone-bridge/assets/app.js HTTP/1.1\r\nHost: h\r\n\r\n",
    "bind": "POST /api/phone-bridge/session/bind HTTP/1.1\r\nHost: h\r\nContent-Type: application/json\r\n\r\n"
            "{\"sid\": \"s\", \"token\": \"t\", \"deviceName\": \"Phone\"}",
}
for name, req in phone.items():
    put("phone_bridge_request", name, req)

# ---- image headers: one small picture of each format ----
import base64, hashlib, struct, tarfile, zlib

def png(w, h):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    raw = b"".join(b"\0" + b"\xff\x00\x00\xff" * w for _ in range(h))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", w, h, 8, 6, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))

def bmp(w, h):
    row = (b"\x00\x00\xff" * w + b"\0" * 3)[:((w * 3 + 3) // 4) * 4]
    pixels = row * h
    return (b"BM" + struct.pack("<IHHI", 54 + len(pixels), 0, 0, 54) +
            struct.pack("<IiiHHIIiiII", 40, w, -h, 1, 24, 0, len(pixels), 2835, 2835, 0, 0) + pixels)

def tiff(w, h):
    pixels = b"\x80" * (w * h)
    entries = [(256, 3, 1, w), (257, 3, 1, h), (258, 3, 1, 8), (259, 3, 1, 1), (262, 3, 1, 1),
               (273, 4, 1, 8 + 2 + 12 * 9 + 4), (277, 3, 1, 1), (278, 3, 1, h), (279, 4, 1, len(pixels))]
    ifd = struct.pack("<H", len(entries)) + b"".join(struct.pack("<HHII", *e) for e in entries) + b"\0\0\0\0"
    return b"II*\0" + struct.pack("<I", 8) + ifd + pixels

gif = (b"GIF89a\x01\x00\x01\x00\x80\x00\x00\xff\x00\x00\x00\x00\x00!\xf9\x04\x01\x00\x00\x00\x00"
       b",\x00\x00\x00\x00\x01\x00\x01\x00\x00\x02\x02D\x01\x00;")
put("image_header", "a.png", png(3, 2))
put("image_header", "a.bmp", bmp(2, 3))
put("image_header", "a.tif", tiff(4, 2))
put("image_header", "a.gif", gif)
put("image_header", "a.jpg", base64.b64decode("/9j/4AAQSkZJRgABAgAAAQABAAD//gAQTGF2YzU5LjM3LjEwMAD/2wBDAAgUFBcUFxsbGxsbGyAeICEhISAgICAhISEkJCQqKiokJCQhISQkKCgqKi4vLisrKisvLzIyMjw8OTlGRkhWVmf/xABMAAEBAAAAAAAAAAAAAAAAAAAABgEBAQAAAAAAAAAAAAAAAAAABgcQAQAAAAAAAAAAAAAAAAAAAAARAQAAAAAAAAAAAAAAAAAAAAD/wAARCAACAAIDASIAAhEAAxEA/9oADAMBAAIRAxEAPwCLAFF/f//Z"))
put("image_header", "a.webp", base64.b64decode("UklGRhoAAABXRUJQVlA4TA0AAAAvAAAAEAcQERGIiP4HAA=="))
put("image_header", "huge.png", png(1, 1)[:16] + struct.pack(">II", 70000, 70000) + png(1, 1)[24:])

# ---- WebSocket frames (first byte: bit 0 server role, bit 1 compression, bit 2 small limit) ----
def frame(op, payload, fin=True, mask=None):
    b0 = (0x80 if fin else 0) | op
    n = len(payload)
    head = bytes([b0]) + (bytes([(0x80 if mask else 0) | n]) if n < 126 else
                          bytes([(0x80 if mask else 0) | 126]) + struct.pack(">H", n))
    if mask:
        head += mask
        payload = bytes(c ^ mask[i % 4] for i, c in enumerate(payload))
    return head + payload

relay_frame = json.dumps({"v": 2, "type": "request", "sessionId": "s", "requestId": "r1", "method": "POST",
                          "path": "/mcp"}).encode()
put("websocket_frames", "client_text", b"\x00" + frame(1, relay_frame) + frame(8, b"\x03\xe8bye"))
put("websocket_frames", "client_fragments", b"\x00" + frame(2, b"ab", fin=False) + frame(9, b"p") +
    frame(0, b"cd") + frame(8, b""))
put("websocket_frames", "client_deflate", b"\x02" + bytes([0xc1, 0x07]) + zlib.compress(b"hello")[2:9])
put("websocket_frames", "server_masked", b"\x01" + frame(1, b'{"type":"ping"}', mask=b"\x01\x02\x03\x04") +
    frame(9, b"", mask=b"abcd") + frame(8, b"\x03\xe8", mask=b"wxyz"))
put("websocket_frames", "server_small", b"\x05" + frame(2, b"x" * 300, mask=b"\x00\x00\x00\x01"))

# ---- MCP client streams (first byte: chunk size and limit) ----
sse = ("event: message\nid: 1\ndata: " + json.dumps(rpc["call"]) + "\n\n: comment\r\nretry: 500\r\n"
       "data: {\"jsonrpc\":\"2.0\",\r\ndata: \"id\":1,\"result\":{}}\r\n\r\n")
put("mcp_client_stream", "sse", "\x05" + sse)
put("mcp_client_stream", "lines", "\x00" + json.dumps(rpc["ping"]) + "\r\n\n  \t\n" + json.dumps(rpc["list"]) + " \n")
put("mcp_client_stream", "small", "\x81" + "data: " + "x" * 100 + "\n\n")

# ---- OAuth discovery: the URL asked, then the document ----
put("oauth_discovery", "resource", "https://mcp.example.com/mcp\n" + json.dumps(
    {"resource": "https://mcp.example.com/mcp", "authorization_servers": ["https://auth.example.com", "http://127.0.0.1:9/"]}))
put("oauth_discovery", "issuer", "https://auth.example.com/tenant/1\n" + json.dumps(
    {"issuer": "https://auth.example.com/tenant/1", "code_challenge_methods_supported": ["S256"],
     "authorization_endpoint": "https://auth.example.com/a", "token_endpoint": "https://auth.example.com/t"}))
put("oauth_discovery", "loopback", "http://[::1]:8080/\n[1, 2]")

# ---- Canvas OAuth endpoints: requests through the tunnel ----
client_doc = {"redirect_uris": ["https://client.example.com/cb", "http://127.0.0.1:33418/callback"],
              "token_endpoint_auth_method": "none", "grant_types": ["authorization_code", "refresh_token"],
              "response_types": ["code"], "client_name": "<b>Client</b>", "scope": "canvas"}
authorize_query = ("response_type=code&client_id=https%3A%2F%2Fclient.example.com%2Fclient.json"
                   "&redirect_uri=https%3A%2F%2Fclient.example.com%2Fcb&state=c3RhdGU&code_challenge=abc"
                   "&code_challenge_method=S256&resource=https%3A%2F%2Fcanvas.example.test%2Fmcp&scope=canvas")
put("canvas_oauth", "authorize_get", f"GET /oauth/authorize?{authorize_query} HTTP/1.1\r\nHost: canvas.example.test\r\n"
    "Accept-Language: zh-CN\r\n\r\n" + json.dumps(client_doc))
form_body = "grant_type=authorization_code&code=xyz&code_verifier=dBjftJeZ4CVP-mB92K27uhbUJU1p1r_wW1gFWFOEjXk&client_id=c"
put("canvas_oauth", "token_form", "POST /oauth/token HTTP/1.1\r\nHost: canvas.example.test\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s" % (len(form_body), form_body))
put("canvas_oauth", "register", "POST /oauth/register?client=gemini&redirect_uri=http%3A%2F%2Flocalhost%3A7777%2Foauth2callback"
    " HTTP/1.1\r\nHost: canvas.example.test\r\nContent-Type: application/json\r\n\r\n" +
    json.dumps({"redirect_uris": ["http://localhost:7777/oauth2callback", "javascript:alert(1)"], "client_name": "Gemini"}))
put("canvas_oauth", "bad_escape", "POST /oauth/token?a=%zz HTTP/1.1\r\nHost: x\r\n"
    "Content-Type: application/x-www-form-urlencoded\r\n\r\na=1;b=2")

# ---- archive extraction (first byte: bit 0 tar.gz, bits 1-2 strip, bit 3 overwrite) ----
def targz(entries):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w:gz") as t:
        for name, data, kind in entries:
            info = tarfile.TarInfo(name)
            info.type = kind
            if kind == tarfile.SYMTYPE or kind == tarfile.LNKTYPE:
                info.linkname = data.decode()
                t.addfile(info)
            else:
                info.size = len(data)
                t.addfile(info, io.BytesIO(data))
    return buf.getvalue()

put("archive_extract", "plain.zip", b"\x00" + zip_bytes([("top/a.txt", "a", 0o100644), ("top/dir/", b"", 0o040755),
                                                           ("top/dir/b.txt", "b" * 100, 0o100644)]))
put("archive_extract", "strip1.zip", b"\x02" + zip_bytes([("top/a.txt", "a", None), ("top/escape/x.txt", "x", None)]))
put("archive_extract", "overwrite.zip", b"\x08" + zip_bytes([("existing.txt", "new", None), ("../up.txt", "u", None)]))
put("archive_extract", "plain.tar.gz", b"\x01" + targz([("top/a.txt", b"a", tarfile.REGTYPE),
                                                        ("top/d", b"", tarfile.DIRTYPE), ("top/d/b", b"b", tarfile.REGTYPE)]))
put("archive_extract", "links.tar.gz", b"\x03" + targz([("top/l", b"../../outside", tarfile.SYMTYPE),
                                                        ("top/h", b"top/l", tarfile.LNKTYPE),
                                                        ("top/escape/kept.txt", b"over", tarfile.REGTYPE)]))

# ---- data bridge: CSV and XLSX files, number formats, finds ----
put("csv_reader", "plain", "name,n,when\nalice,1,2024-01-01\nbob,2.5,\n")
put("csv_reader", "quoted", '"a ""x""",b\r\n"multi\r\nline",c\r"lone\rcr",d')
put("csv_reader", "bad_quote", 'a,b\nx"y,z\n')
put("csv_reader", "ragged", "a,b\n1\n")
put("csv_reader", "bom_empty_lines", "\ufeffa\n\n\nb\n")

def xlsx(sheet_xml, shared=None, styles=None, date1904=False):
    files = {
        "[Content_Types].xml": '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
        "xl/workbook.xml": '<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" '
                           'xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">'
                           + ('<workbookPr date1904="1"/>' if date1904 else '') +
                           '<sheets><sheet name="表1" sheetId="1" r:id="rId1"/></sheets></workbook>',
        "xl/_rels/workbook.xml.rels": '<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">'
                                      '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>'
                                      '<Relationship Id="rId2" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/sharedStrings" Target="sharedStrings.xml"/>'
                                      '<Relationship Id="rId3" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/styles" Target="styles.xml"/>'
                                      '</Relationships>',
        "xl/worksheets/sheet1.xml": '<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
                                    + sheet_xml + '</sheetData></worksheet>',
    }
    if shared is not None:
        files["xl/sharedStrings.xml"] = ('<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main">' +
                                         "".join(f"<si><t>{s}</t></si>" for s in shared) + "</sst>")
    if styles is not None:
        files["xl/styles.xml"] = ('<styleSheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><numFmts>' +
                                  "".join(f'<numFmt numFmtId="{i}" formatCode="{c}"/>' for i, c in styles) +
                                  '</numFmts><cellXfs><xf numFmtId="0"/>' +
                                  "".join(f'<xf numFmtId="{i}"/>' for i, _ in styles) + '<xf numFmtId="14"/></cellXfs></styleSheet>')
    return zip_bytes([(name, data, None) for name, data in files.items()])

put("xlsx_reader", "plain.xlsx", xlsx('<row r="1"><c r="A1" t="s"><v>0</v></c><c r="B1" t="s"><v>1</v></c></row>'
                                      '<row r="3"><c r="A3"><v>45000.5</v></c><c r="C3" s="1"><v>0.25</v></c>'
                                      '<c r="D3" s="2"><v>45000</v></c><c r="E3" t="inlineStr"><is><t>内联</t></is></c>'
                                      '<c r="F3" t="b"><v>1</v></c><c r="G3" t="e"><v>#DIV/0!</v></c></row>',
                                      shared=["名称", "a &amp; b"], styles=[(164, "0.00%")]))
put("xlsx_reader", "1904.xlsx", xlsx('<row r="2"><c r="B2" s="1"><v>-1.5</v></c></row>', styles=[(165, "[h]:mm:ss")],
                                     date1904=True))
put("xlsx_reader", "no_shared.xlsx", xlsx('<row><c t="s"><v>5</v></c><c><f>1+1</f><v>2</v></c></row>'))

for i, (value, flags, code) in enumerate([(45000.75, 14, ""), (1234.5678, 4, ""), (0.125, 10, ""), (-3.5, 0x80, "[h]:mm:ss"),
                                          (45000.5, 0, "yyyy-mm-dd hh:mm:ss.000 AM/PM"), (1e300, 0, "0.0E+00"),
                                          (12345.6, 0, "#,##0.00;(#,##0.00)"), (0.5, 0, 'mmmm dddd "x"'),
                                          (float("nan"), 0, "0%"), (-1, 0, "yyyy")]):
    put("xlsx_number_format", f"seed{i}", struct.pack("<d", value) + bytes([flags]) + code.encode())

rows = [{"name": "alice", "n": 1, "t": "2024-01-01T00:00:00Z", "tags": ["a", "b"]},
        {"name": "Bob", "n": "2.5", "t": None}, {"name": "碳", "n": 1e308, "名": "x"}, {"other": True}]
for name, q in {"eq": {"where": {"name": "alice"}, "limit": 2},
                "ops": {"where": {"n": {"gt": 1, "lte": "3"}, "name": {"like": "%o%"}, "tags": {"contains": "a"}},
                        "sort": [{"field": "n", "direction": "DESC"}, {"field": "name"}], "offset": 1},
                "in": {"where": {"name": {"in": ["alice", "碳"]}, "t": {"ne": None}}, "limit": 600},
                "unknown": {"where": {"secret": 1, "n": {"regex": "x"}}, "sort": [{"field": "x'; DROP TABLE t;--"}]},
                "bad_type": {"where": [], "limit": "ten"}}.items():
    put("find_query", name, json.dumps(dict(q, rows=rows), ensure_ascii=False))

# ---- web apps: cookie jars, cached answers, setup files ----
jar = [{"Name": "sid", "Value": "abc", "Quoted": False, "Path": "/", "Domain": "", "Expires": "2099-01-01T00:00:00Z",
        "RawExpires": "", "MaxAge": 0, "Secure": False, "HttpOnly": True, "SameSite": 2, "Partitioned": False,
        "Raw": "", "Unparsed": []}]
put("web_cookies", "set", "/app/page\nsid=1; Path=/; HttpOnly; SameSite=Lax\nq=\"a b\"; Max-Age=60; Secure; Partitioned\n"
    "bad name=x\nexp=1; Expires=Wed, 21 Oct 2015 07:28:00 GMT; Domain=.example.com; Priority=High\n\n" + json.dumps(jar))
put("web_cookies", "empty_jar", "/\nx=y; Path=/a;b\n\n")
put("web_cookies", "bad_jar", "/p\n\n{\"not\": \"a list\"}")
put("web_cache", "cacheable", "GET /api/items?x=1 HTTP/1.1\r\nHost: 127.0.0.1:41000\r\nAccept: application/json\r\n\r\n"
    "HTTP/1.1 200 OK\r\nCache-Control: public, max-age=60\r\nContent-Type: application/json\r\nAge: 5\r\n\r\n[1,2]")
put("web_cache", "no_store", "GET / HTTP/1.1\r\nHost: h\r\nCache-Control: no-cache\r\n\r\n"
    "HTTP/1.1 200 OK\r\nCache-Control: no-store, max-age=\"10\"\r\nContent-Length: 2\r\n\r\nok")
put("web_cache", "post", "POST /x HTTP/1.1\r\nHost: h\r\n\r\nHTTP/1.1 404 Not Found\r\nExpires: Thu, 01 Jan 2099 00:00:00 GMT\r\n\r\nnone")
put("web_setup", "bundle", "\x01" + json.dumps({"_meta": {"v": 1}, "db/MicroMsg.db": {"enc_key": "0123456789abcdef" * 4},
                                                  "db/Media.db": {"enc_key": "FEDCBA9876543210" * 2}}))
put("web_setup", "bad_bundle", "\x01" + json.dumps({"../x.db": {"enc_key": "00" * 16}, "y.db": {"enc_key": "zz" * 16}}))
put("web_setup", "plain", "\x00" + json.dumps({"dataDir": "/home/user/data", "label": "资料"}, ensure_ascii=False))

# ---- phone bridge: discovery datagrams, a host's answers, the routes of a bound session ----
query = {"protocol": "quarnel-phone-bridge-discovery-v1", "kind": "query", "code": "abc-123", "instanceId": "other"}
answer = {"protocol": "quarnel-phone-bridge-discovery-v1", "kind": "response", "code": "ABC123", "instanceId": "host-1",
          "deviceName": "书房电脑", "deviceType": "desktop", "host": "192.168.1.5", "port": 53317,
          "hosts": ["192.168.1.5", "10.0.0.2"], "sessionId": "s1", "token": "bind", "expiresAt": "2099-01-01T00:00:00Z",
          "locale": "zh-CN"}
put("discovery_datagram", "query", json.dumps(query))
put("discovery_datagram", "answer", json.dumps(answer, ensure_ascii=False))
put("discovery_datagram", "bad_port", json.dumps(dict(answer, port=70000, expiresAt="yesterday")))
put("discovery_datagram", "wrong_type", json.dumps(dict(answer, hosts="192.168.1.5")))
message = {"id": "m1", "text": "你好", "senderId": "d1", "senderName": "Phone", "senderDeviceType": "phone",
           "sessionId": "s1", "sequence": 3, "createdAt": "2026-01-01T00:00:00Z"}
put("peer_sync", "bind", "s1\n" + json.dumps({"accessToken": "t", "messageProtocolVersion": 1, "messageCursor": "e1:4"}))
put("peer_sync", "page", "s1\n" + json.dumps({"cursor": "e1:3", "hasMore": True, "messages": [message]}, ensure_ascii=False))
put("peer_sync", "reset", "s1\n" + json.dumps({"cursor": "e2:9", "reset": True}))
put("peer_sync", "other_session", "s1\n" + json.dumps({"cursor": "e1:3", "messages": [dict(message, sessionId="s2")]}))
record = {"id": "t1", "batchId": "b1", "direction": "upload", "name": "a.txt", "mimeType": "text/plain", "size": 10,
          "committedBytes": 4, "state": "uploading", "createdAt": "2026-01-01T00:00:00Z",
          "updatedAt": "2026-01-01T00:00:00Z", "partPath": "transfers/t1.part", "ranges": [[0, 4]]}
chunk = "abcdef"
session_requests = {
    "messages_get": "GET /api/phone-bridge/messages?afterCursor=e1%3A0&limit=5 HTTP/1.1\r\nHost: 192.168.1.2:8080\r\n\r\n",
    "messages_post": "POST /api/phone-bridge/messages HTTP/1.1\r\nHost: 192.168.1.2:8080\r\nContent-Type: application/json"
                     "\r\n\r\n" + json.dumps({"requestId": "r1", "text": "hi"}),
    "batch": "POST /api/phone-bridge/transfers/batches HTTP/1.1\r\nHost: x\r\nContent-Type: application/json\r\n\r\n" +
             json.dumps({"requestId": "r2", "files": [{"name": "b.jpg", "size": 3, "mimeType": "image/jpeg",
                                                       "lastModified": 1, "fingerprint": "f"}]}),
    "chunk": "PUT /api/phone-bridge/transfers/t1/chunk HTTP/1.1\r\nHost: x\r\nUpload-Offset: +4\r\n"
             f"X-Chunk-SHA256: {hashlib.sha256(chunk.encode()).hexdigest()}\r\n"
             f"Content-Length: {len(chunk)}\r\n\r\n{chunk}",
    "status": "GET /api/phone-bridge/transfers/t1 HTTP/1.1\r\nHost: x\r\n\r\n",
    "control": "POST /api/phone-bridge/transfers/t1/control HTTP/1.1\r\nHost: x\r\n\r\n" +
               json.dumps({"action": "pause", "resumeToken": "r"}),
    "complete": "POST /api/phone-bridge/transfers/t1/complete HTTP/1.1\r\nHost: x\r\n\r\n" +
                json.dumps({"sha256": hashlib.sha256(b"abcd").hexdigest()}),
    "list": "GET /api/phone-bridge/transfers?batchId=b1 HTTP/1.1\r\nHost: x\r\n\r\n",
}
for name, req in session_requests.items():
    put("session_routes", name, json.dumps(record) + "\n" + req)
put("session_routes", "bad_record", json.dumps(dict(record, size="ten", ranges=[[1]])) + "\n" + session_requests["chunk"])
