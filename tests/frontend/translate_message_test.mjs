// The English page's reading of the program's messages: a table of texts the program really
// writes (each checked against the literals in src/), and chains of them as they reach the
// page, translated whole, reordered, piece by piece, with values left as they are.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import path from "node:path";
import { pathToFileURL } from "node:url";

const root = path.resolve(path.dirname(new URL(import.meta.url).pathname), "../..");
globalThis.document = { documentElement: {} };
const { messageTranslator, translateMessage, describeFailure, setLocale } = await import(
  pathToFileURL(path.join(root, "frontend/lib/i18n.js")).href
);

const table = {
  "SSH TCP 连接失败: ": "SSH TCP connection failed: ",
  "未找到画布项目": "The canvas project was not found",
  "未找到画布项目: {}": "The canvas project was not found: {}",
  "Canvas 本地 MCP 固定端口 {} 已被其他程序占用": "The local Canvas MCP port {} is taken by another program",
  "分块 {} 应为 {} bytes，实际为 {} bytes": "Chunk {0} is {2} bytes, where {1} bytes were expected",
  "无法打开目标应用 {}（请确认已安装）: {}": "Could not open the app {} (make sure it is installed): {}",
  "迁移已完成，但旧目录清理失败，请手动清理 {}: {}": "The move is done, but the old folder could not be cleaned up; clean up {} by hand: {}",
  "安装命令完成，但依赖检测仍未通过": "The install command finished, but the dependency check still fails",
  "{} 当前不可安装": "{} cannot be installed now",
};

let failures = 0;
function check(name, fn) {
  try {
    fn();
  } catch (err) {
    failures++;
    console.error("FAILED " + name + ": " + err.message);
  }
}

check("every key of the table is a text the program writes", () => {
  const written = new Set(Object.values(JSON.parse(execFileSync("python3", [path.join(root, "scripts/message_literals.py")], { encoding: "utf8" }))).flat());
  assert.deepEqual(Object.keys(table).filter((k) => !written.has(k)), []);
});

const english = messageTranslator(table);
const cases = [
  // [what the program wrote, what the English page shows]
  ["未找到画布项目", "The canvas project was not found"],
  ["Canvas 本地 MCP 固定端口 39217 已被其他程序占用", "The local Canvas MCP port 39217 is taken by another program"],
  ["分块 3 应为 1048576 bytes，实际为 512 bytes", "Chunk 3 is 512 bytes, where 1048576 bytes were expected"],
  // A chain of three pieces: a literal prefix, a message with values, and a cause keyed itself.
  [
    "SSH TCP 连接失败: 迁移已完成，但旧目录清理失败，请手动清理 /home/u/旧目录: 未找到画布项目: 季度报告",
    "SSH TCP connection failed: The move is done, but the old folder could not be cleaned up; clean up /home/u/旧目录 by hand: The canvas project was not found: 季度报告",
  ],
  // What no key covers is a value: a peer's answer stays as it came.
  ["SSH TCP 连接失败: dial tcp 127.0.0.1:2222: connect: connection refused", "SSH TCP connection failed: dial tcp 127.0.0.1:2222: connect: connection refused"],
  // Values holding Chinese user data stay, even where they hold a short known word.
  ["无法打开目标应用 画布项目编辑器（请确认已安装）: 退出码 1", "Could not open the app 画布项目编辑器 (make sure it is installed): 退出码 1"],
  ["数据助手 当前不可安装", "数据助手 cannot be installed now"],
  // A text with no key at all, and one with no Chinese, stay as they are.
  ["磁盘上的某个未知情况", "磁盘上的某个未知情况"],
  ["open /tmp/x: no such file or directory", "open /tmp/x: no such file or directory"],
  ["", ""],
];
for (const [written, shown] of cases) {
  check("translates " + JSON.stringify(written), () => assert.equal(english(written), shown));
}

check("a key of values and punctuation only reads no text", () => {
  const tr = messageTranslator({ "{}：{}": "{}: {}", "未找到画布项目": "The canvas project was not found" });
  assert.equal(tr("季度报告：未找到画布项目"), "季度报告：The canvas project was not found");
});

check("the Chinese page shows the program's text as it is", () => {
  setLocale("zh-CN");
  assert.equal(translateMessage("SSH TCP 连接失败: x"), "SSH TCP 连接失败: x");
});

check("a failure reads as one sentence with the code and the whole text under Details", () => {
  setLocale("en-US");
  const coded = describeFailure("MCP_PORT_IN_USE", "Canvas 本地 MCP 固定端口 39217 已被其他程序占用");
  assert.match(coded.sentence, /port is taken by another program/);
  assert.deepEqual(coded.details.slice(0, 1), ["MCP_PORT_IN_USE"]);
  assert.ok(coded.details.includes("Canvas 本地 MCP 固定端口 39217 已被其他程序占用"));
  setLocale("zh-CN");
  const chain = describeFailure("", "SSH TCP 连接失败: dial tcp 127.0.0.1:2222: connect: connection refused");
  assert.equal(chain.sentence, "SSH TCP 连接失败");
  assert.deepEqual(chain.details, ["SSH TCP 连接失败: dial tcp 127.0.0.1:2222: connect: connection refused"]);
  const single = describeFailure("", "路径不能为空");
  assert.deepEqual(single, { sentence: "路径不能为空", details: [] });
});

check("a table of thousands of keys still finds the one that matches", () => {
  // Thousands of keys, as the program's table has: the lookup is by anchor text, not by
  // trying every pattern in full.
  const big = { ...table };
  for (let i = 0; i < 3000; i++) big["第" + i + "号任务的步骤 {} 失败: {}"] = "Step {} of job " + i + " failed: {}";
  const tr = messageTranslator(big);
  assert.equal(tr("第2999号任务的步骤 下载 失败: 未找到画布项目"), "Step 下载 of job 2999 failed: The canvas project was not found");
});

if (failures > 0) {
  console.error(failures + " check(s) failed");
  process.exit(1);
}
console.log("translateMessage: all checks passed");
