// Reads cases as JSON on standard input and answers, as JSON on standard output, what
// tough-cookie makes of cookie lines, default paths and path matches, and what
// http-cache-semantics gives as the time to live of responses.
const path = require("path");
const modules = path.resolve(process.argv[2], "node_modules");
const tough = require(path.join(modules, "tough-cookie"));
const CachePolicy = require(path.join(modules, "http-cache-semantics"));

let input = "";
process.stdin.on("data", (d) => (input += d));
process.stdin.on("end", () => {
  const cases = JSON.parse(input);
  const out = { lines: [], defaults: [], matches: [], ttls: [] };
  for (const line of cases.lines) {
    const c = tough.Cookie.parse(line);
    out.lines.push(c ? { name: c.key, value: c.value, path: c.path || "", maxAge: c.maxAge === "Infinity" ? null : c.maxAge,
                         expires: c.expires instanceof Date } : null);
  }
  for (const p of cases.defaults) out.defaults.push(tough.defaultPath(p));
  for (const [cookiePath, requestPath] of cases.matches) out.matches.push(tough.pathMatch(requestPath, cookiePath));
  for (const headers of cases.ttls) {
    const policy = new CachePolicy({ url: "/", method: "GET", headers: {} }, { status: 200, headers }, { shared: false });
    out.ttls.push(policy.storable() ? Math.round(policy.timeToLive() / 1000) : 0);
  }
  process.stdout.write(JSON.stringify(out));
});
