// An independent reader of dataset files for the tests: @duckdb/node-api (the engine version
// the program links) opens the file read-only, runs one query and prints
// {"types": [...], "names": [...], "rows": [[...], ...]} as JSON, values in their JSON form.
// Usage: node duckdb_reader.cjs <npm folder> <database file> <sql> [JSON array of bound values]
const { createRequire } = require('module');

const [npmDir, file, sql, values] = process.argv.slice(2);
const { DuckDBInstance } = createRequire(npmDir + '/package.json')('@duckdb/node-api');

(async () => {
  const instance = await DuckDBInstance.create(file, { access_mode: 'READ_ONLY' });
  const conn = await instance.connect();
  const result = values ? await conn.runAndReadAll(sql, JSON.parse(values)) : await conn.runAndReadAll(sql);
  process.stdout.write(JSON.stringify({
    types: result.columnTypes().map(String),
    names: result.columnNames(),
    rows: result.getRowsJson(),
  }));
  conn.closeSync();
  instance.closeSync();
})().catch((e) => {
  process.stderr.write(String((e && e.message) || e));
  process.exit(1);
});
