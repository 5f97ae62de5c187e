// The phone page's hash worker: SHA-256 (FIPS 180-4) of chunks and of whole files, with
// running hashes kept by key so that a file is hashed once while its chunks are sent. The page
// is served over plain HTTP on the local network, where browsers offer no crypto.subtle, so
// the hash is computed here in JavaScript.
//
// Messages: {id, type, key, buffer}; answers {id, value} or {id, error}.
//   "reset"  starts a running hash under key                          -> true
//   "chunk"  hashes buffer alone and feeds it into the running hash   -> the buffer's hash
//   "digest" hashes buffer alone                                      -> the buffer's hash
//   "finish" ends the running hash under key and forgets it           -> the whole hash
//   "drop"   forgets the running hash under key                       -> true
"use strict";
(function (scope) {
  const K = new Uint32Array([
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5, 0xd807aa98, 0x12835b01,
    0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174, 0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc,
    0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da, 0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147,
    0x06ca6351, 0x14292967, 0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070, 0x19a4c116, 0x1e376c08,
    0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3, 0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208,
    0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
  ]);
  const INITIAL = [0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19];

  // An incremental SHA-256: update with bytes in any pieces, then digest once.
  class Sha256 {
    constructor() {
      this.h = new Uint32Array(INITIAL);
      this.w = new Uint32Array(64);
      this.pending = new Uint8Array(64);
      this.pendingLength = 0;
      this.length = 0; // bytes hashed so far
    }

    // One 64-byte block at offset `at` of `bytes`.
    block(bytes, at) {
      const w = this.w;
      for (let i = 0; i < 16; i++) {
        const j = at + i * 4;
        w[i] = (bytes[j] << 24) | (bytes[j + 1] << 16) | (bytes[j + 2] << 8) | bytes[j + 3];
      }
      for (let i = 16; i < 64; i++) {
        const x = w[i - 15];
        const y = w[i - 2];
        const s0 = ((x >>> 7) | (x << 25)) ^ ((x >>> 18) | (x << 14)) ^ (x >>> 3);
        const s1 = ((y >>> 17) | (y << 15)) ^ ((y >>> 19) | (y << 13)) ^ (y >>> 10);
        w[i] = (w[i - 16] + s0 + w[i - 7] + s1) | 0;
      }
      const h = this.h;
      let a = h[0], b = h[1], c = h[2], d = h[3], e = h[4], f = h[5], g = h[6], k = h[7];
      for (let i = 0; i < 64; i++) {
        const S1 = ((e >>> 6) | (e << 26)) ^ ((e >>> 11) | (e << 21)) ^ ((e >>> 25) | (e << 7));
        const ch = (e & f) ^ (~e & g);
        const t1 = (k + S1 + ch + K[i] + w[i]) | 0;
        const S0 = ((a >>> 2) | (a << 30)) ^ ((a >>> 13) | (a << 19)) ^ ((a >>> 22) | (a << 10));
        const maj = (a & b) ^ (a & c) ^ (b & c);
        const t2 = (S0 + maj) | 0;
        k = g;
        g = f;
        f = e;
        e = (d + t1) | 0;
        d = c;
        c = b;
        b = a;
        a = (t1 + t2) | 0;
      }
      h[0] = (h[0] + a) | 0;
      h[1] = (h[1] + b) | 0;
      h[2] = (h[2] + c) | 0;
      h[3] = (h[3] + d) | 0;
      h[4] = (h[4] + e) | 0;
      h[5] = (h[5] + f) | 0;
      h[6] = (h[6] + g) | 0;
      h[7] = (h[7] + k) | 0;
    }

    update(input) {
      const bytes = input instanceof Uint8Array ? input : new Uint8Array(input);
      this.length += bytes.length;
      let at = 0;
      if (this.pendingLength > 0) {
        const take = Math.min(64 - this.pendingLength, bytes.length);
        this.pending.set(bytes.subarray(0, take), this.pendingLength);
        this.pendingLength += take;
        at = take;
        if (this.pendingLength < 64) return this;
        this.block(this.pending, 0);
        this.pendingLength = 0;
      }
      for (; at + 64 <= bytes.length; at += 64) this.block(bytes, at);
      if (at < bytes.length) {
        this.pending.set(bytes.subarray(at), 0);
        this.pendingLength = bytes.length - at;
      }
      return this;
    }

    // The hash as 64 lower-case hexadecimal digits; the object is spent afterwards.
    digest() {
      const bits = this.length * 8;
      const tail = new Uint8Array(this.pendingLength < 56 ? 64 : 128);
      tail.set(this.pending.subarray(0, this.pendingLength), 0);
      tail[this.pendingLength] = 0x80;
      const high = Math.floor(bits / 0x100000000);
      const low = bits >>> 0;
      const end = tail.length;
      tail[end - 8] = (high >>> 24) & 0xff;
      tail[end - 7] = (high >>> 16) & 0xff;
      tail[end - 6] = (high >>> 8) & 0xff;
      tail[end - 5] = high & 0xff;
      tail[end - 4] = (low >>> 24) & 0xff;
      tail[end - 3] = (low >>> 16) & 0xff;
      tail[end - 2] = (low >>> 8) & 0xff;
      tail[end - 1] = low & 0xff;
      for (let at = 0; at < end; at += 64) this.block(tail, at);
      let hex = "";
      for (let i = 0; i < 8; i++) hex += (this.h[i] >>> 0).toString(16).padStart(8, "0");
      return hex;
    }
  }

  function bytesOf(buffer) {
    if (buffer instanceof Uint8Array) return buffer;
    if (buffer instanceof ArrayBuffer) return new Uint8Array(buffer);
    if (ArrayBuffer.isView(buffer)) return new Uint8Array(buffer.buffer, buffer.byteOffset, buffer.byteLength);
    return new Uint8Array(0);
  }

  const running = new Map();

  // One message in, its answer out.
  function handle(message) {
    const m = message || {};
    const id = m.id;
    const key = String(m.key === undefined ? "" : m.key);
    switch (m.type) {
      case "reset":
        running.set(key, new Sha256());
        return { id, value: true };
      case "chunk": {
        const whole = running.get(key);
        if (!whole) return { id, error: "Unknown hash: " + key };
        const bytes = bytesOf(m.buffer);
        whole.update(bytes);
        return { id, value: new Sha256().update(bytes).digest() };
      }
      case "digest":
        return { id, value: new Sha256().update(bytesOf(m.buffer)).digest() };
      case "finish": {
        const whole = running.get(key);
        if (!whole) return { id, error: "Unknown hash: " + key };
        running.delete(key);
        return { id, value: whole.digest() };
      }
      case "drop":
        running.delete(key);
        return { id, value: true };
      default:
        return { id, error: "Unknown message type: " + m.type };
    }
  }

  scope.QuarnelHashWorker = { Sha256, handle };
  // Inside a worker: answer the page's messages.
  if (typeof scope.importScripts === "function" && typeof scope.postMessage === "function") {
    scope.onmessage = (event) => {
      let answer;
      try {
        answer = handle(event.data);
      } catch (err) {
        answer = { id: event.data && event.data.id, error: err && err.message ? err.message : String(err) };
      }
      scope.postMessage(answer);
    };
  }
})(typeof self !== "undefined" ? self : globalThis);
