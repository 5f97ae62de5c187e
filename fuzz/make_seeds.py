#!/usr/bin/env python3
"""Writes a small starting corpus for each chat-import fuzz harness."""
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
