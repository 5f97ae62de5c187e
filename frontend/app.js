// The built-in interface of the program without a window: shows that it runs, its locale
// and the events it announces. Operations are called as POST /bind/<Operation> with the
// JSON array of arguments; events arrive on /events.
(function () {
  "use strict";

  const statusEl = document.getElementById("status");
  const localeEl = document.getElementById("locale");
  const eventsEl = document.getElementById("events");
  const maxEvents = 200;

  async function call(operation, ...args) {
    const res = await fetch("/bind/" + encodeURIComponent(operation), {
      method: "POST",
      headers: { "Content-Type": "application/json" },
      body: JSON.stringify(args),
    });
    const body = await res.json();
    if (!res.ok) throw new Error(body && body.error ? body.error.message : res.statusText);
    return body.result;
  }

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

  async function start() {
    try {
      const locale = await call("ResourceLocale");
      localeEl.textContent = locale;
      document.documentElement.lang = locale;
      setStatus(locale === "en-US" ? "Quarnel is running." : "Quarnel 正在运行。", "ok");
    } catch (err) {
      setStatus(String(err.message || err), "error");
    }

    const source = new EventSource("/events");
    const known = new Set();
    const listen = (name) => {
      if (known.has(name)) return;
      known.add(name);
      source.addEventListener(name, (e) => showEvent(name, e.data));
    };
    ["shell:launch-app", "shell:import-wechat"].forEach(listen);
    source.onmessage = (e) => showEvent("message", e.data);
    source.onerror = () => setStatus("事件连接中断，正在重连… / Event stream lost, reconnecting…", "error");
    source.onopen = () => {
      if (statusEl.className === "error") setStatus("Quarnel 正在运行。", "ok");
    };

    // Pending intents that arrived before the page was ready.
    try {
      const launch = await call("ShellConsumeLaunchIntent");
      if (launch && launch.appId) showEvent("pending launch", JSON.stringify(launch));
      const imports = await call("ShellConsumeWeChatImportIntent");
      if (imports && imports.paths) showEvent("pending import", JSON.stringify(imports));
    } catch (err) {
      showEvent("error", String(err.message || err));
    }
  }

  start();
})();
