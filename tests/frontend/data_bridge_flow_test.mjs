// The Data Bridge view against the real program: `quarnel --headless` on a fresh home whose
// apps folder holds a page app that declares the dataset "orders" and a local database,
// a MariaDB server the test starts on loopback (Debian's mariadbd with a data folder of its
// own), a CSV file and a SQLite database the test writes, and Debian's Chromium driven by
// playwright-core. Through the binding the MySQL copy's connection test passes and fails with
// the server's text; in the view the user saves a MySQL source (the page then holds no
// password text), tests it ready, syncs it into "orders" following the job to its end and
// reads the dataset's columns; syncs the CSV and SQLite sources; picks the bridge database in
// the program's save dialog, saves the settings and tests and runs the MySQL copy; sees the
// app's local database and copies it to MySQL with its own settings; saves and deletes an
// action. The app, launched from the Apps view, asks for "data.read" on "orders" from its
// frame: the prompt names it, Allow once lets its find answer the rows; allowOnce and a
// session id of its own are refused, and Deny leaves its schema read refused. The user
// changes a grant and reads the query log of a find made under the app's data session.
//
// Exit status 0 passed, 1 failed, 77 skipped (a missing component outside CI).
import assert from "node:assert/strict";
import { spawn, spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import {
  waitForInterface,
  exitWhenMissing, loadPackages, freePort, writeJSON, until, exited, openPage, saveScreenshot, skipOrFail,
  startProgram, stopProgram, dialogHelpers,
} from "./harness.mjs";
import { languageLog } from "./page_language.mjs";
import { rawRequest, bridgeFrame } from "./frame_bridge.mjs";

exitWhenMissing();
const mariadbd = "/usr/sbin/mariadbd";
const installDB = "/usr/bin/mariadb-install-db";
const mariadbClient = "/usr/bin/mariadb";
const sqlite3 = "/usr/bin/sqlite3";
for (const [tool, pkg] of [[mariadbd, "mariadb-server"], [installDB, "mariadb-server"], [mariadbClient, "mariadb-client"], [sqlite3, "sqlite3"]]) {
  if (!fs.existsSync(tool)) skipOrFail(tool + " is not installed (Debian " + pkg + "; run scripts/setup.sh)");
}
const { chromium } = await loadPackages();

const home = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), "quarnel-data-")));
fs.chmodSync(home, 0o755);
const base = path.join(home, ".quar-nel");
writeJSON(path.join(base, "canvas/state.json"), { schemaVersion: 2, config: { enabled: false } });

// ---- MariaDB ----
const mysqlUser = "reader";
const mysqlPassword = "Pw-of/the test";
const mysqlDir = path.join(home, "mariadb");
fs.mkdirSync(path.join(mysqlDir, "tmp"), { recursive: true });
const socket = path.join(mysqlDir, "s.sock");
const whoami = os.userInfo().username;
const installed = spawnSync(installDB, ["--no-defaults", "--datadir=" + path.join(mysqlDir, "data"), "--auth-root-authentication-method=socket", "--skip-test-db", "--user=" + whoami], {
  env: { ...process.env, TMPDIR: path.join(mysqlDir, "tmp") },
  encoding: "utf8",
});
assert.equal(installed.status, 0, "mariadb-install-db: " + installed.stdout + installed.stderr);

function rootSQL(statements) {
  const r = spawnSync(mariadbClient, ["--no-defaults", "--default-character-set=utf8mb4", "--socket=" + socket, "-uroot", "-N", "-B"], { input: statements, encoding: "utf8" });
  if (r.status !== 0) throw new Error("mariadb: " + r.stderr);
  return r.stdout;
}

// The server on a free port; another test taking the port meanwhile makes it end, and it
// starts again on another.
let mysqlPort = 0;
let server = null;
for (let attempt = 0; attempt < 5 && !server; attempt++) {
  mysqlPort = await freePort();
  const child = spawn(mariadbd, [
    "--no-defaults", "--datadir=" + path.join(mysqlDir, "data"), "--socket=" + socket, "--port=" + mysqlPort, "--bind-address=127.0.0.1",
    "--skip-name-resolve", "--user=" + whoami, "--innodb-buffer-pool-size=32M", "--tmpdir=" + path.join(mysqlDir, "tmp"),
    "--pid-file=" + path.join(mysqlDir, "mariadbd.pid"), "--log-error=" + path.join(mysqlDir, "error.log"), "--skip-ssl",
  ], { stdio: "ignore", detached: true });
  let ended = false;
  child.once("exit", () => (ended = true));
  await until(() => {
    if (ended) return true;
    try {
      rootSQL("SELECT 1;");
      return true;
    } catch (_) {
      return false;
    }
  });
  if (!ended) server = child;
}
// The server goes with the test however it ends.
process.on("exit", () => {
  try {
    if (server) process.kill(-server.pid, "SIGKILL");
  } catch (_) {
    // already gone
  }
});
assert.ok(server, "mariadbd did not start: " + fs.readFileSync(path.join(mysqlDir, "error.log"), "utf8"));
rootSQL(`CREATE DATABASE shop CHARACTER SET utf8mb4;
CREATE USER '${mysqlUser}'@'127.0.0.1' IDENTIFIED BY '${mysqlPassword}';
GRANT ALL PRIVILEGES ON shop.* TO '${mysqlUser}'@'127.0.0.1';
CREATE DATABASE bridgecopy;
GRANT ALL PRIVILEGES ON bridgecopy.* TO '${mysqlUser}'@'127.0.0.1';
CREATE DATABASE appcopy;
GRANT ALL PRIVILEGES ON appcopy.* TO '${mysqlUser}'@'127.0.0.1';
CREATE TABLE shop.orders (id INT PRIMARY KEY, customer VARCHAR(40), amount DECIMAL(10,2));
INSERT INTO shop.orders VALUES (1, '张三', 12.50), (2, 'Ada', 99.00), (3, 'Lin', 7.25);`);

// ---- files ----
const csvFile = path.join(home, "cities.csv");
fs.writeFileSync(csvFile, "city,population\nParis,2100000\nRome,2800000\n");
const sqliteFile = path.join(home, "inventory.db");
const made = spawnSync(sqlite3, [sqliteFile, "CREATE TABLE items (sku TEXT, qty INTEGER); INSERT INTO items VALUES ('a-1', 5), ('b-2', 0);"], { encoding: "utf8" });
assert.equal(made.status, 0, made.stderr);

// ---- the fixture app ----
const appId = "orders.viewer";
const appName = "订单查看器";
const appDir = path.join(base, "apps", appId);
writeJSON(path.join(appDir, "app.json"), {
  schemaVersion: 1, appId, name: appName, version: "1.0.0", entry: "index.html", minQuarnelVersion: "1.8.0",
  commands: { process: { executable: "/bin/true" } },
  permissions: ["data.read", "data.schema", "data.write"],
  capabilities: { dataBridge: { datasets: ["orders"], local: { enabled: true, schemaEntry: "schema.json" } } },
});
fs.writeFileSync(path.join(appDir, "index.html"), "<!doctype html><title>orders</title><p id=out></p>");
writeJSON(path.join(appDir, "schema.json"), { collections: ["notes"] });

// ---- the program and the page ----
const { quarnel, out } = startProgram(home, "quarnel-data-bridge-stderr.log");

let browser = null;
let page = null;
const pageErrors = [];
let failed = false;

const bind = (op, ...args) =>
  page.evaluate(
    async ([op, args]) => {
      try {
        return { ok: true, value: await window.go.desktopapp.App[op](...args) };
      } catch (err) {
        return { ok: false, error: String(err.message || err), code: err.code || "" };
      }
    },
    [op, args],
  );
const view = () => page.locator("#view-data-bridge");
const refusedText = "Web Bridge method is not allowed";

const { shownDialog, dialogGoTo } = dialogHelpers(() => page);

try {
  const url = await out.until((l) => l.startsWith("http://127.0.0.1:"), "with the interface address");
  ({ browser, page } = await openPage(chromium, { loopbackOnly: false, viewport: { width: 1280, height: 1000 }, pageErrors }));
  await page.goto(url);
  await waitForInterface(page);
  await page.locator("#tab-data-bridge").click();
  await view().locator("#db-count-sources").waitFor();
  assert.equal(await view().locator("#db-count-sources").textContent(), "0");

  // The MySQL copy's connection test through the binding: the right account connects, a
  // wrong password fails with the server's own text.
  const cloud = { enabled: true, host: "127.0.0.1", port: mysqlPort, database: "bridgecopy", username: mysqlUser, sslMode: "disabled" };
  const passed = await bind("DataBridgeTestCloudConnection", { enabled: true, sync: { ...cloud, password: mysqlPassword } });
  assert.equal(passed.ok, true, JSON.stringify(passed));
  const refused = await bind("DataBridgeTestCloudConnection", { enabled: true, sync: { ...cloud, password: "wrong" } });
  assert.equal(refused.ok, false);
  assert.match(refused.error, /Access denied for user 'reader'@'127\.0\.0\.1'/);

  // A MySQL source saved from the form: the password goes once and is never shown back.
  const form = view().locator("#db-source-form");
  await form.locator("#db-source-name").fill("Shop orders");
  await form.locator("#db-source-type").selectOption("mysql");
  await form.locator("#db-source-host").fill("127.0.0.1");
  await form.locator("#db-source-port").fill(String(mysqlPort));
  await form.locator("#db-source-database").fill("shop");
  await form.locator("#db-source-username").fill(mysqlUser);
  await form.locator("#db-source-password").fill(mysqlPassword);
  await form.locator("#db-source-table").fill("orders");
  await form.locator("#db-source-ssl").selectOption("disabled");
  await form.locator("#db-source-save").click();
  const mysqlCard = view().locator("li.db-source", { hasText: "Shop orders" });
  await mysqlCard.waitFor();
  await until(async () => (await view().locator("#db-source-password-state").textContent()) === "已设置密码");
  assert.equal(await view().locator("#db-source-password").inputValue(), "");
  const holdsPassword = await page.evaluate((pw) => {
    if (document.documentElement.outerHTML.includes(pw)) return "markup";
    for (const el of document.querySelectorAll("input, textarea")) if (el.value.includes(pw)) return "input " + el.id;
    return "";
  }, mysqlPassword);
  assert.equal(holdsPassword, "", "the page holds the password");
  const listed = await bind("DataBridgeListSources");
  assert.equal(listed.value[0].config.passwordConfigured, true);
  assert.ok(!JSON.stringify(listed.value).includes(mysqlPassword));

  // Tested ready from its card.
  await mysqlCard.locator("button.db-source-test").click();
  await view().locator('li.db-source[data-status="ready"]', { hasText: "Shop orders" }).waitFor();

  // Synced into the dataset the app declares, followed to its end.
  const progressSeen = page.evaluate(
    () =>
      new Promise((resolve) => {
        const seen = [];
        const list = document.getElementById("db-jobs");
        const watch = new MutationObserver(() => {
          for (const li of list.querySelectorAll("li.db-job")) seen.push(li.dataset.status);
          if (seen.includes("completed")) {
            watch.disconnect();
            resolve(seen);
          }
        });
        watch.observe(list, { childList: true, subtree: true, attributes: true });
      }),
  );
  await mysqlCard.locator("button.db-source-sync").click();
  await view().locator("#db-sync-dataset-id").fill("orders");
  await view().locator("#db-sync-dataset-name").fill("订单");
  await view().locator("#db-sync-start").click();
  const statuses = await progressSeen;
  assert.ok(statuses.includes("completed"), statuses.join(","));
  const job = view().locator('li.db-job[data-status="completed"]', { hasText: "订单" });
  await job.waitFor();
  assert.match(await job.textContent(), /100%/);
  assert.match(await job.textContent(), /3 行/);
  assert.match(await job.textContent(), /desktop-user/);

  // The dataset's columns.
  const ordersCard = view().locator('li.db-dataset[data-dataset-id="orders"]');
  await ordersCard.locator("button.db-dataset-columns").click();
  await view().locator('#db-dataset-detail[data-dataset-id="orders"]').waitFor();
  assert.deepEqual(await view().locator("#db-columns td.db-column-name").allTextContents(), ["id", "customer", "amount"]);

  // The CSV file and the SQLite database as sources, each synced into a SQLite dataset.
  async function fileSource(name, type, file, table) {
    await view().locator("#db-source-new").click().catch(() => {});
    await form.locator("#db-source-name").fill(name);
    await form.locator("#db-source-type").selectOption(type);
    if (type === "csv") {
      // The file is picked in the program's open dialog, which offers what a CSV source reads.
      await form.locator("#db-source-choose").click();
      await shownDialog().waitFor();
      assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择 CSV 文件");
      await dialogGoTo(path.dirname(file));
      await shownDialog().locator(`.shell-dialog-entry[data-name="${path.basename(file)}"]`).click();
      // The SQLite file in the same folder is not offered to a CSV source.
      assert.equal(await shownDialog().locator(`.shell-dialog-entry[data-name="${path.basename(sqliteFile)}"]`).count(), 0);
      await shownDialog().locator(".shell-dialog-pick").click();
      await until(async () => (await form.locator("#db-source-path").inputValue()) === file);
    } else {
      await form.locator("#db-source-path").fill(file);
      await form.locator("#db-source-path").press("Tab");
    }
    if (table) {
      // The file's tables are offered as the table's choices.
      await page.waitForFunction((want) => [...document.querySelectorAll("#db-source-parts option")].some((o) => o.value === want), table);
      await form.locator("#db-source-table").fill(table);
    }
    await form.locator("#db-source-save").click();
    const card = view().locator("li.db-source", { hasText: name });
    await card.waitFor();
    await card.locator("button.db-source-sync").click();
    await view().locator("#db-sync-dataset-id").fill(name);
    await view().locator("#db-sync-dataset-name").fill("");
    await view().locator("#db-sync-storage").selectOption("sqlite");
    await view().locator("#db-sync-start").click();
    await view().locator('li.db-job[data-status="completed"]', { hasText: name }).waitFor();
  }
  await fileSource("cities", "csv", csvFile, "");
  await fileSource("inventory", "sqlite", sqliteFile, "items");
  const datasets = await bind("DataBridgeListDatasets");
  const byId = Object.fromEntries(datasets.value.map((d) => [d.datasetId, d]));
  assert.equal(byId.cities.rowCount, 2);
  assert.equal(byId.cities.storageType, "sqlite");
  assert.equal(byId.inventory.rowCount, 2);
  assert.equal(byId.orders.rowCount, 3);
  await until(async () => (await view().locator("#db-count-datasets").textContent()) === "3");

  // A source that a dataset uses stays when deleted (the service's refusal is shown); once its
  // dataset is deleted (file and all), the source goes too.
  const confirm = () => page.locator("dialog.modal[open] button.primary").click();
  const citiesSource = view().locator("li.db-source", { hasText: "cities" });
  await citiesSource.locator("button.db-source-delete").click();
  await confirm();
  await page.locator("#notice.error").waitFor();
  assert.equal(await citiesSource.count(), 1);
  await page.locator("#notice.error button.link").click();
  const citiesFile = byId.cities.databasePath;
  assert.ok(fs.existsSync(citiesFile), citiesFile);
  await view().locator('li.db-dataset[data-dataset-id="cities"] button.db-dataset-delete').click();
  await confirm();
  await view().locator('li.db-dataset[data-dataset-id="cities"]').waitFor({ state: "detached" });
  assert.ok(!fs.existsSync(citiesFile), "the dataset's file stayed");
  await citiesSource.locator("button.db-source-delete").click();
  await confirm();
  await citiesSource.waitFor({ state: "detached" });
  await until(async () => (await view().locator("#db-count-sources").textContent()) === "2");

  // The bridge database picked in the program's save dialog, then the settings with the
  // MySQL copy saved, tested and run.
  const settings = view().locator("#db-settings");
  await settings.locator("#db-local-path").fill("~/bridge-data/main.sqlite");
  fs.mkdirSync(path.join(home, "bridge-data"));
  await settings.locator("#db-choose-path").click();
  await shownDialog().waitFor();
  assert.equal(await shownDialog().locator(".shell-dialog-title").textContent(), "选择 Data Bridge SQLite 文件");
  assert.equal(await shownDialog().locator(".shell-dialog-name").inputValue(), "main.sqlite");
  await page.waitForFunction((f) => document.querySelector("dialog.shell-dialog[open]")?.dataset.folder === f, path.join(home, "bridge-data"));
  await shownDialog().locator(".shell-dialog-name").fill("chosen.sqlite");
  await shownDialog().locator(".shell-dialog-pick").click();
  await until(async () => (await settings.locator("#db-local-path").inputValue()) === path.join(home, "bridge-data/chosen.sqlite"));
  assert.ok(!fs.existsSync(path.join(home, "bridge-data/chosen.sqlite")), "choosing made the file");
  await settings.locator("#db-enabled").check();
  await settings.locator("#db-copy-enabled").check();
  await settings.locator("#db-copy-host").fill("127.0.0.1");
  await settings.locator("#db-copy-port").fill(String(mysqlPort));
  await settings.locator("#db-copy-database").fill("bridgecopy");
  await settings.locator("#db-copy-username").fill(mysqlUser);
  await settings.locator("#db-copy-password").fill(mysqlPassword);
  await settings.locator("#db-copy-ssl").selectOption("disabled");
  await settings.locator("#db-save-settings").click();
  await until(async () => (await view().locator("#db-copy-password-state").textContent()) === "已设置密码");
  assert.equal(await view().locator("#db-copy-password").inputValue(), "");
  assert.equal(await view().locator("#db-local-path").inputValue(), path.join(home, "bridge-data/chosen.sqlite"));
  assert.ok(fs.existsSync(path.join(home, "bridge-data/chosen.sqlite")), "saving made the bridge database");
  // The user keeps a table of their own in the bridge database; the copy takes it to MySQL.
  const notes = spawnSync(sqlite3, [path.join(home, "bridge-data/chosen.sqlite"), "CREATE TABLE visits (day TEXT, n INTEGER); INSERT INTO visits VALUES ('mon', 3), ('tue', 4);"], { encoding: "utf8" });
  assert.equal(notes.status, 0, notes.stderr);
  await view().locator("#db-test-cloud").click();
  await page.locator("#notice.info", { hasText: "连接成功" }).waitFor();
  await view().locator("#db-copy-now").click();
  await view().locator('#db-copy-status[data-status="success"]').waitFor();
  assert.match(await view().locator("#db-copy-status").textContent(), /上次复制/);
  assert.equal(rootSQL("SELECT COUNT(*) FROM bridgecopy.visits;").trim(), "2");

  // The app's local database.
  const localApp = view().locator(`li.db-local-app[data-app-id="${appId}"]`);
  await localApp.waitFor();
  assert.match(await localApp.textContent(), new RegExp(appName));
  assert.match(await localApp.textContent(), /集合：notes/);
  assert.ok((await localApp.locator("input.db-app-path").inputValue()).endsWith(".sqlite"));

  // An action on the orders dataset, saved and deleted.
  await view().locator("#db-action-name").fill("big orders");
  await view().locator("#db-action-dataset").selectOption("orders");
  await view().locator("#db-action-sql").fill("SELECT customer FROM snapshot WHERE amount > :min");
  await view().locator("#db-action-params").fill("min");
  await view().locator("#db-action-save").click();
  const action = view().locator("li.db-action", { hasText: "big orders" });
  await action.waitFor();
  assert.match(await action.textContent(), /参数：min/);
  // Delete is pressed, the bridge changes meanwhile (a source is tested again, and the view
  // reads and draws its lists again), then it is released: that is a click all the same.
  const box = await action.locator("button.db-action-delete").boundingBox();
  await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
  await page.mouse.down();
  await page.evaluate(() => document.querySelectorAll("#db-logs > *").forEach((el) => (el.dataset.before = "1")));
  const shop = (await bind("DataBridgeListSources")).value.find((s) => s.name === "Shop orders");
  assert.ok(shop, "the MySQL source is listed");
  const retested = await bind("DataBridgeTestSource", { sourceId: shop.sourceId, name: shop.name, sourceType: shop.sourceType, config: {} });
  assert.ok(retested.ok, retested.error);
  await page.waitForFunction(() => document.querySelector("#db-logs > *") && !document.querySelector("#db-logs > [data-before]"));
  await page.mouse.up();
  await action.waitFor({ state: "detached" });

  // The app, launched from the Apps view, asks for its dataset through its frame: the user
  // answers in the prompt area and the app reads the rows under its launch's data session.
  await page.locator("#tab-apps").click();
  await page.locator(`#app-list li.app-row[data-app-id="${appId}"] button.launch-app`).click();
  await page.locator(`#app-launches section.app-panel[data-app-id="${appId}"]`).waitFor();
  const frame = await bridgeFrame(page, (url) => url.includes(`/__quarnel_app_asset/${appId}/`));
  const question = page.locator("#prompts section.prompt.question");
  const readCheck = frame.evaluate(() => window.Quarnel.data.checkPermission({ permission: "data.read", datasetId: "orders" }));
  await question.waitFor();
  assert.match(await question.textContent(), new RegExp(appName));
  assert.match(await question.textContent(), /订单/);
  await question.locator('button.prompt-choice[data-value="once"]').click();
  const readAnswer = await readCheck;
  assert.equal(readAnswer.allowed, true, JSON.stringify(readAnswer));
  const rows = await frame.evaluate(() => window.Quarnel.data.datasetFind("orders", { sort: [{ field: "id", direction: "asc" }] }));
  assert.equal(rows.count, 3);
  assert.deepEqual(rows.rows.map((r) => r.customer), ["张三", "Ada", "Lin"]);
  // The interface's own operations are no rows, and a session id of the page's own fails
  // the argument check.
  assert.equal(await frame.evaluate(() => typeof window.Quarnel.data.allowOnce), "undefined");
  assert.deepEqual(await rawRequest(frame, "data.allowOnce", [{ permission: "data.schema", datasetId: "orders" }]), { error: refusedText });
  assert.deepEqual(await rawRequest(frame, "data.datasetFind", ["a-session-of-its-own", "orders"]), { error: refusedText });
  // Deny leaves the app refused.
  const schemaCheck = frame.evaluate(() => window.Quarnel.data.checkPermission({ permission: "data.schema", datasetId: "orders" }));
  await question.waitFor();
  await question.locator('button.prompt-choice[data-value="deny"]').click();
  const schemaAnswer = await schemaCheck;
  assert.equal(schemaAnswer.allowed, false, JSON.stringify(schemaAnswer));
  const denied = await frame.evaluate(() => window.Quarnel.data.schema("orders").then(() => "read", (err) => err.message));
  assert.match(denied, /DATA_PERMISSION_DENIED/);
  await page.locator(`#app-launches section.app-panel[data-app-id="${appId}"] button.close-app`).click();
  await page.locator("#tab-data-bridge").click();
  await view().locator(`li.db-grant[data-app-id="${appId}"][data-permission="data.schema"][data-decision="deny"]`).waitFor();
  await view().locator(`li.db-grant[data-permission="data.schema"] button.db-grant-clear`).click();
  await view().locator(`li.db-grant[data-permission="data.schema"]`).waitFor({ state: "detached" });

  // A grant made for the app, turned to a denial, then cleared.
  const allowed = await bind("DataBridgeSetAppPermission", appId, { permission: "data.read", datasetId: "orders" }, "allow");
  assert.equal(allowed.ok, true, JSON.stringify(allowed));
  const grant = view().locator(`li.db-grant[data-app-id="${appId}"][data-permission="data.read"]`);
  await grant.waitFor();
  assert.equal(await grant.getAttribute("data-decision"), "allow");
  assert.match(await grant.textContent(), new RegExp(appName));
  await grant.locator("button.db-grant-deny").click();
  await view().locator(`li.db-grant[data-app-id="${appId}"][data-permission="data.read"][data-decision="deny"]`).waitFor();
  await view().locator(`li.db-grant[data-app-id="${appId}"][data-permission="data.read"] button.db-grant-clear`).click();
  await view().locator("li.db-grant").waitFor({ state: "detached" });

  // The query log reads the app's calls: one made through the binding with its launch's
  // data session, read with a limit.
  const launch = await bind("AppsLaunch", appId);
  assert.ok(launch.ok, JSON.stringify(launch));
  await bind("DataBridgeSetAppPermission", appId, { permission: "data.read", datasetId: "orders" }, "allow");
  const found = await bind("DataBridgeDatasetFind", launch.value.dataSessionId, "orders", { limit: 2 });
  assert.equal(found.ok, true, JSON.stringify(found));
  assert.equal(found.value.count, 3);
  assert.equal(found.value.rows.length, 2);
  await view().locator("#db-log-limit").fill("5");
  await view().locator("#db-log-refresh").click();
  // The frame's find and this one.
  await until(async () => (await view().locator('tr.db-log-row[data-query-type="dataset.find"]').count()) === 2);

  // The app's local database, holding a record the app stored, copied to MySQL with its own
  // settings: saved (the password then only marked as set), tested and copied.
  const put = await bind("DataBridgeLocalPut", launch.value.dataSessionId, { collection: "notes", record: { id: "n1", text: "记一笔" } });
  assert.equal(put.ok, true, JSON.stringify(put));
  const appPrefix = "#db-app-orders_viewer-copy-";
  await localApp.locator(appPrefix + "enabled").check();
  await localApp.locator(appPrefix + "host").fill("127.0.0.1");
  await localApp.locator(appPrefix + "port").fill(String(mysqlPort));
  await localApp.locator(appPrefix + "database").fill("appcopy");
  await localApp.locator(appPrefix + "username").fill(mysqlUser);
  await localApp.locator(appPrefix + "password").fill(mysqlPassword);
  await localApp.locator(appPrefix + "ssl").selectOption("disabled");
  await localApp.locator("button.db-app-save").click();
  await until(async () => (await localApp.locator(appPrefix + "password-state").textContent()) === "已设置密码");
  assert.equal(await localApp.locator(appPrefix + "password").inputValue(), "");
  await localApp.locator("button.db-app-test").click();
  await page.locator("#notice.info", { hasText: "连接成功" }).waitFor();
  await localApp.locator("button.db-app-copy").click();
  await localApp.locator(appPrefix + 'status[data-status="success"]').waitFor();
  assert.match(await localApp.locator(appPrefix + "status").textContent(), /上次复制/);
  assert.notEqual(rootSQL("SELECT COUNT(*) FROM information_schema.tables WHERE table_schema = 'appcopy';").trim(), "0");
  assert.ok(!(await page.content()).includes(mysqlPassword), "the page holds the password");

  // The English page draws the view in its words.
  await page.locator("#locale-select").selectOption("en-US");
  await view().locator("h2", { hasText: "Data sources" }).waitFor();
  await view().locator("li.db-source", { hasText: "Shop orders" }).waitFor();

  await saveScreenshot(page, "data-bridge");
  // The view shows one language only (page_language.mjs).
  const language = languageLog();
  await language.check(page, "data-bridge");
  assert.deepEqual(language.faults, [], "views showing text of the other language");
  assert.deepEqual(pageErrors, []);
  console.log("data bridge flow: passed");
} catch (err) {
  failed = true;
  console.error(err);
  if (page) await saveScreenshot(page, "data-bridge-failed").catch(() => {});
} finally {
  if (browser) await browser.close().catch(() => {});
  await stopProgram(quarnel, { checkExit: false });
  if (server) {
    try {
      process.kill(-server.pid, "SIGTERM");
    } catch (_) {
      // already gone
    }
    await exited(server);
  }
  fs.rmSync(home, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
