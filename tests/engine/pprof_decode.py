#!/usr/bin/env python3
"""Decodes a gzip'd profile.proto file and prints what the sampler tests check as JSON:
{"sampleTypes": [[type, unit], ...], "samples": [[values...], ...], "comments": [...]}.
A few lines of varint reading; no protobuf library."""
import gzip
import json
import sys


def varint(buf, i):
    shift = value = 0
    while True:
        b = buf[i]
        i += 1
        value |= (b & 0x7F) << shift
        shift += 7
        if b < 0x80:
            return value, i


def fields(buf):
    i = 0
    while i < len(buf):
        key, i = varint(buf, i)
        field, wire = key >> 3, key & 7
        if wire == 0:
            value, i = varint(buf, i)
        elif wire == 2:
            n, i = varint(buf, i)
            value = buf[i:i + n]
            i += n
        else:
            raise ValueError("unexpected wire type %d" % wire)
        yield field, wire, value


def packed(buf):
    out, i = [], 0
    while i < len(buf):
        v, i = varint(buf, i)
        out.append(v)
    return out


data = gzip.decompress(open(sys.argv[1], "rb").read())
strings, types, samples, comments = [], [], [], []
for field, wire, value in fields(data):
    if field == 6:
        strings.append(value.decode())
    elif field == 1:
        types.append({f: v for f, _, v in fields(value)})
    elif field == 2:
        values = []
        for f, w, v in fields(value):
            if f == 2:
                values.extend(packed(v) if w == 2 else [v])
        samples.append(values)
    elif field == 13:
        comments.append(value)
print(json.dumps({"sampleTypes": [[strings[t.get(1, 0)], strings[t.get(2, 0)]] for t in types],
                  "samples": samples, "comments": [strings[c] for c in comments]}))
