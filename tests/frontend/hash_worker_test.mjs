// The phone page's hash worker (src/phone_bridge/assets/hash-worker.js) loaded into a vm
// context as a browser loads a classic script: SHA-256 against the FIPS 180-4 examples, against
// sha256sum of random files fed in uneven pieces, and its message protocol.
import { test } from "node:test";
import assert from "node:assert/strict";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import vm from "node:vm";
import crypto from "node:crypto";
import { execFileSync } from "node:child_process";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const source = fs.readFileSync(path.join(root, "src/phone_bridge/assets/hash-worker.js"), "utf8");

function load() {
  const context = vm.createContext({ Uint8Array, Uint32Array, ArrayBuffer, Map, Math, String });
  vm.runInContext(source, context, { filename: "hash-worker.js" });
  return context.QuarnelHashWorker;
}

const hex = (h) => h.replace(/\s+/g, "").toLowerCase();
const bytes = (text) => new TextEncoder().encode(text);

test("FIPS 180-4 examples", () => {
  const { Sha256 } = load();
  const cases = [
    ["", "e3b0c442 98fc1c14 9afbf4c8 996fb924 27ae41e4 649b934c a495991b 7852b855"],
    ["abc", "ba7816bf 8f01cfea 414140de 5dae2223 b00361a3 96177a9c b410ff61 f20015ad"],
    ["abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq", "248d6a61 d20638b8 e5c02693 0c3e6039 a33ce459 64ff2167 f6ecedd4 19db06c1"],
    [
      "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu",
      "cf5b16a7 78af8380 036ce59e 7b049237 0b249b11 e8f07a51 afac4503 7afee9d1",
    ],
  ];
  for (const [text, want] of cases) assert.equal(new Sha256().update(bytes(text)).digest(), hex(want), JSON.stringify(text));
  // One million "a", in pieces of 1000.
  const h = new Sha256();
  const piece = bytes("a".repeat(1000));
  for (let i = 0; i < 1000; i++) h.update(piece);
  assert.equal(h.digest(), hex("cdc76e5c 9914fb92 81a1c7e2 84d73e67 f1809a48 a497200e 046d39cc c7112cd0"));
});

test("random files fed in uneven pieces agree with sha256sum", (t) => {
  let sha256sum;
  try {
    execFileSync("sha256sum", ["--version"], { stdio: "ignore" });
    sha256sum = (file) => execFileSync("sha256sum", [file], { encoding: "utf8" }).slice(0, 64);
  } catch {
    if (process.env.CI === "true") throw new Error("sha256sum is not installed");
    t.skip("sha256sum is not installed");
    return;
  }
  const { Sha256 } = load();
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), "hash-worker-"));
  try {
    for (const size of [0, 1, 55, 56, 63, 64, 65, 119, 120, 1000003, 3 * 1048576 + 17]) {
      const data = crypto.randomBytes(size);
      const file = path.join(dir, "f" + size);
      fs.writeFileSync(file, data);
      const h = new Sha256();
      let at = 0;
      let step = 1;
      while (at < size) {
        const n = Math.min(size - at, step);
        h.update(new Uint8Array(data.buffer, data.byteOffset + at, n));
        at += n;
        step = (step * 7 + 3) % 70001;
      }
      assert.equal(h.digest(), sha256sum(file), "size " + size);
    }
  } finally {
    fs.rmSync(dir, { recursive: true, force: true });
  }
});

test("the message protocol keeps running hashes by key", () => {
  const worker = load();
  // Answers made in the script's own context, compared by value.
  const handle = (m) => JSON.parse(JSON.stringify(worker.handle(m)));
  const a = bytes("hello ").buffer;
  const b = bytes("world").buffer;
  const sha = (text) => crypto.createHash("sha256").update(text).digest("hex");
  assert.deepEqual(handle({ id: 1, type: "reset", key: "f1" }), { id: 1, value: true });
  assert.deepEqual(handle({ id: 2, type: "chunk", key: "f1", buffer: a }), { id: 2, value: sha("hello ") });
  assert.deepEqual(handle({ id: 3, type: "reset", key: "f2" }), { id: 3, value: true });
  assert.deepEqual(handle({ id: 4, type: "chunk", key: "f1", buffer: b }), { id: 4, value: sha("world") });
  assert.deepEqual(handle({ id: 5, type: "digest", buffer: new Uint8Array([1, 2, 3]) }), { id: 5, value: sha(Buffer.from([1, 2, 3])) });
  assert.deepEqual(handle({ id: 6, type: "finish", key: "f1" }), { id: 6, value: sha("hello world") });
  // Finished: forgotten.
  assert.match(handle({ id: 7, type: "finish", key: "f1" }).error, /Unknown hash/);
  assert.match(handle({ id: 8, type: "chunk", key: "nope", buffer: a }).error, /Unknown hash/);
  assert.deepEqual(handle({ id: 9, type: "drop", key: "f2" }), { id: 9, value: true });
  assert.match(handle({ id: 10, type: "finish", key: "f2" }).error, /Unknown hash/);
  assert.match(handle({ id: 11, type: "bogus" }).error, /Unknown message type/);
});
