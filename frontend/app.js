// The built-in interface of the program without a window: shows that it runs, its locale
// and the events it announces. Operations are called through window.go.desktopapp.App
// (runtime.js); events arrive on /events as server-sent events, read through a streaming
// fetch, with the per-launch secret in the X-Quarnel-Token header.
(function () {
  "use strict";

  const { token, tokenHeader, RefusedError, refusedText } = window.quarnelRuntime;
  const App = window.go.desktopapp.App;

  const statusEl = document.getElementById("status");
  const localeEl = document.getElementById("locale");
  const eventsEl = document.getElementById("events");
  const maxEvents = 200;
  const streamRetryMin = 500;
  const streamRetryMax = 10000;

  const missingText = "缺少访问密钥：请打开 Quarnel 启动时打印的地址。 / The secret is missing: open the address Quarnel printed at start.";

  function showEvent(name, data) {
    const li = document.createElement("li");
    li.textContent = new Date().toLocaleTimeString() + "  " + name + "  " + data;
    eventsEl.prepend(li);
    while (eventsEl.children.length > maxEvents) eventsEl.lastChild.remove();
  }

  function setStatus(text, cls) {
    statusEl.textContent = text;
    statusEl.className = cls;
  }

  function runningText() {
    return document.documentElement.lang === "en-US" ? "Quarnel is running." : "Quarnel 正在运行。";
  }

  // Reads a server-sent event stream to its end, handing each event to onEvent(name, data).
  async function readEvents(body, onEvent) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buffer = "";
    let name = "";
    let data = [];
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true });
      const lines = buffer.split(/\r\n|\r|\n/);
      buffer = lines.pop();
      for (const line of lines) {
        if (line === "") {
          if (data.length > 0) onEvent(name || "message", data.join("\n"));
          name = "";
          data = [];
          continue;
        }
        if (line.startsWith(":")) continue;
        const colon = line.indexOf(":");
        const field = colon < 0 ? line : line.slice(0, colon);
        let value = colon < 0 ? "" : line.slice(colon + 1);
        if (value.startsWith(" ")) value = value.slice(1);
        if (field === "event") name = value;
        else if (field === "data") data.push(value);
      }
    }
  }

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

  // Keeps the event stream open, reconnecting after a loss; gives up once the secret is
  // refused.
  async function streamEvents() {
    let retry = streamRetryMin;
    for (;;) {
      let res = null;
      try {
        res = await fetch("/events", { headers: { [tokenHeader]: token }, cache: "no-store" });
      } catch (_) {
        res = null;
      }
      if (res && res.status === 403) {
        setStatus(refusedText, "error");
        return;
      }
      if (res && res.ok && res.body) {
        retry = streamRetryMin;
        if (statusEl.className === "error") setStatus(runningText(), "ok");
        try {
          await readEvents(res.body, showEvent);
        } catch (_) {
          // The connection broke; reconnect below.
        }
      }
      setStatus("事件连接中断，正在重连… / Event stream lost, reconnecting…", "error");
      await sleep(retry);
      retry = Math.min(retry * 2, streamRetryMax);
    }
  }

  async function start() {
    if (!token) {
      setStatus(missingText, "error");
      return;
    }
    try {
      const locale = await App.ResourceLocale();
      localeEl.textContent = locale;
      document.documentElement.lang = locale;
      setStatus(runningText(), "ok");
    } catch (err) {
      setStatus(String(err.message || err), "error");
      if (err instanceof RefusedError) return;
    }

    streamEvents();

    // Pending intents that arrived before the page was ready.
    try {
      const launch = await App.ShellConsumeLaunchIntent();
      if (launch && launch.appId) showEvent("pending launch", JSON.stringify(launch));
      const imports = await App.ShellConsumeWeChatImportIntent();
      if (imports && imports.paths) showEvent("pending import", JSON.stringify(imports));
    } catch (err) {
      showEvent("error", String(err.message || err));
    }
  }

  start();
})();
