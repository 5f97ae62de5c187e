#!/usr/bin/env python3
"""An independent reader and writer of .qnapp containers, used by the package tests to check
the C++ code against a second implementation built on python3-cryptography and python3-argon2.

  qnapp_reference.py read  CONTAINER PUBLIC_KEY_PEM OUT_ZIP --scramble-byte N [--password P]
      verifies the frame, the payload digest and the Ed25519 signature, then writes the
      payload's ZIP archive (unscrambled or decrypted) to OUT_ZIP. Exit 0 on success.
  qnapp_reference.py write CONTAINER PRIVATE_KEY_PEM ZIP --scramble-byte N --key-id ID
      --app-id ID --name N --version V --entry E [--password P] [--created-at T]
      writes a signed container holding ZIP, scrambled, or encrypted with P.
"""
import argparse
import base64
import hashlib
import json
import os
import struct
import sys

from argon2.low_level import Type, hash_secret_raw
from cryptography.hazmat.primitives import serialization
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey, Ed25519PublicKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

MAGIC = b"QNAPP\x00\x02"
CHUNK = 262144


def fail(msg):
    print(msg, file=sys.stderr)
    sys.exit(1)


def signing_message(header, meta, payload_sha, size):
    return ("QNAPP-SIGN-V1\nheaderSha256=%s\nmetaSha256=%s\npayloadSha256=%s\npayloadSize=%d\n" % (
        hashlib.sha256(header).hexdigest(), hashlib.sha256(meta).hexdigest(), payload_sha.lower(), size)).encode()


def derive(password, enc):
    p = enc["kdfParams"]
    return hash_secret_raw(password.encode(), base64.b64decode(enc["salt"]), time_cost=p["iterations"],
                           memory_cost=p["memory"], parallelism=p["parallelism"], hash_len=32, type=Type.ID)


def read(args):
    data = open(args.container, "rb").read()
    if data[:7] != MAGIC or struct.unpack(">H", data[7:9])[0] != 2:
        fail("bad magic or version")
    off = 9
    (hl,) = struct.unpack(">I", data[off:off + 4]); off += 4
    header = data[off:off + hl]; off += hl
    (ml,) = struct.unpack(">I", data[off:off + 4]); off += 4
    meta = data[off:off + ml]; off += ml
    (pl,) = struct.unpack(">Q", data[off:off + 8]); off += 8
    payload = data[off:off + pl]; off += pl
    if len(payload) != pl:
        fail("short payload")
    (sl,) = struct.unpack(">H", data[off:off + 2]); off += 2
    sig = data[off:off + sl]
    h = json.loads(header)
    m = json.loads(meta)
    mode = h["payloadMode"]
    if mode != m["payload"]["mode"] or m["payload"]["size"] != pl:
        fail("mode or size mismatch")
    if mode == "zip-obfuscated-xor-v1":
        plain = bytes(b ^ args.scramble_byte for b in payload)
        digest = hashlib.sha256(plain).hexdigest()
    else:
        plain = payload
        digest = hashlib.sha256(payload).hexdigest()
    if digest != m["payload"]["sha256"].lower():
        fail("payload digest mismatch")
    pub = serialization.load_pem_public_key(open(args.public_key, "rb").read())
    pub.verify(sig, signing_message(header, meta, digest, pl))
    if mode == "zip-encrypted-aes256gcm-v1":
        enc = h["encryption"]
        key = AESGCM(derive(args.password, enc))
        prefix = base64.b64decode(enc["nonce"])
        out, i, pos = b"", 0, 0
        while pos < len(payload):
            (n,) = struct.unpack(">I", payload[pos:pos + 4]); pos += 4
            out += key.decrypt(prefix + struct.pack(">I", i), payload[pos:pos + n], None)
            pos += n; i += 1
        if hashlib.sha256(out).hexdigest() != enc["plaintextSha256"].lower() or len(out) != enc["plaintextSize"]:
            fail("plaintext digest mismatch")
        plain = out
    open(args.out, "wb").write(plain)


def write(args):
    archive = open(args.zip, "rb").read()
    header = {"container": "qnapp", "formatVersion": 2, "createdAt": args.created_at, "payloadMode": None,
              "byteOrder": "big-endian"}
    if args.password:
        salt, prefix = os.urandom(16), os.urandom(8)
        enc = {"enabled": True, "algorithm": "AES-256-GCM", "kdf": "Argon2id",
               "salt": base64.b64encode(salt).decode(), "nonce": base64.b64encode(prefix).decode(),
               "kdfParams": {"memory": 65536, "iterations": 3, "parallelism": 1}, "chunkSize": CHUNK,
               "plaintextSha256": hashlib.sha256(archive).hexdigest(), "plaintextSize": len(archive)}
        key = AESGCM(derive(args.password, enc))
        payload = b""
        for i, pos in enumerate(range(0, len(archive), CHUNK)):
            sealed = key.encrypt(prefix + struct.pack(">I", i), archive[pos:pos + CHUNK], None)
            payload += struct.pack(">I", len(sealed)) + sealed
        header["payloadMode"] = "zip-encrypted-aes256gcm-v1"
        header["encryption"] = enc
        digest = hashlib.sha256(payload).hexdigest()
    else:
        payload = bytes(b ^ args.scramble_byte for b in archive)
        header["payloadMode"] = "zip-obfuscated-xor-v1"
        digest = hashlib.sha256(archive).hexdigest()
    meta = {"schemaVersion": 2, "appId": args.app_id, "name": args.name, "version": args.version,
            "entry": args.entry, "minQuarnelVersion": "", "platforms": None,
            "payload": {"mode": header["payloadMode"], "size": len(payload), "sha256": digest, "compression": "zip"},
            "signature": {"algorithm": "Ed25519", "hash": "SHA-256", "signingKeyId": args.key_id,
                          "signedFields": ["headerJson", "metaJson", "payload.sha256", "payload.size"]}}
    hb = json.dumps(header, separators=(",", ":")).encode()
    mb = json.dumps(meta, separators=(",", ":")).encode()
    priv = serialization.load_pem_private_key(open(args.private_key, "rb").read(), password=None)
    if not isinstance(priv, Ed25519PrivateKey):
        fail("not an Ed25519 key")
    sig = priv.sign(signing_message(hb, mb, digest, len(payload)))
    with open(args.container, "wb") as f:
        f.write(MAGIC + struct.pack(">H", 2) + struct.pack(">I", len(hb)) + hb + struct.pack(">I", len(mb)) + mb)
        f.write(struct.pack(">Q", len(payload)) + payload + struct.pack(">H", len(sig)) + sig)


def main():
    ap = argparse.ArgumentParser()
    sub = ap.add_subparsers(dest="cmd", required=True)
    r = sub.add_parser("read")
    r.add_argument("container"); r.add_argument("public_key"); r.add_argument("out")
    r.add_argument("--scramble-byte", type=int, required=True); r.add_argument("--password", default="")
    w = sub.add_parser("write")
    w.add_argument("container"); w.add_argument("private_key"); w.add_argument("zip")
    w.add_argument("--scramble-byte", type=int, required=True); w.add_argument("--password", default="")
    w.add_argument("--key-id", required=True); w.add_argument("--app-id", required=True)
    w.add_argument("--name", required=True); w.add_argument("--version", required=True)
    w.add_argument("--entry", required=True); w.add_argument("--created-at", default="2026-01-02T03:04:05Z")
    args = ap.parse_args()
    read(args) if args.cmd == "read" else write(args)


if __name__ == "__main__":
    main()
