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
