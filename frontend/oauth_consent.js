// The desktop half of an OAuth client's authorization: each "canvas:oauth-consent-requested"
// event becomes a prompt with the client, the confirmation code its consent page shows, the
// redirect address, the resource and the scope, and Approve/Deny buttons that tell the
// program (CanvasDecideOAuthConsent). The browser's "Allow access" issues a code only after
// Approve here. The prompt reads its own event stream, so it works beside any page script.
(function () {
  "use strict";

  const runtime = window.quarnelRuntime;
  if (!runtime || !runtime.token) return;
  const { token, tokenHeader } = runtime;
  const eventName = "canvas:oauth-consent-requested";

  const texts = {
    "en-US": {
      title: "Authorize an MCP client?",
      client: "Client",
      code: "Confirmation code",
      redirect: "Returns to",
      resource: "Resource",
      scope: "Scope",
      hint: "Approve only when this code matches the one on the authorization page you opened.",
      approve: "Approve",
      deny: "Deny",
      approved: "Approved: choose Allow access on the authorization page.",
      denied: "Denied.",
    },
    "zh-CN": {
      title: "是否授权 MCP 客户端？",
      client: "客户端",
      code: "确认码",
      redirect: "返回地址",
      resource: "访问资源",
      scope: "请求范围",
      hint: "仅当此确认码与你打开的授权页面上的确认码一致时才批准。",
      approve: "批准",
      deny: "拒绝",
      approved: "已批准：请在授权页面上选择“允许访问”。",
      denied: "已拒绝。",
    },
  };
  const t = () => texts[document.documentElement.lang === "en-US" ? "en-US" : "zh-CN"];

  let container = null;
  function root() {
    if (container) return container;
    container = document.createElement("div");
    container.id = "oauth-consent";
    container.setAttribute("role", "region");
    container.style.cssText =
      "position:fixed;right:16px;bottom:16px;z-index:1000;display:flex;flex-direction:column;gap:12px;max-width:420px";
    document.body.appendChild(container);
    return container;
  }

  function row(dl, label, value) {
    const dt = document.createElement("dt");
    dt.textContent = label;
    const dd = document.createElement("dd");
    dd.textContent = value || "—";
    dd.style.cssText = "margin:0;word-break:break-all";
    dl.append(dt, dd);
    return dd;
  }

  function showPrompt(request) {
    if (!request || !request.requestId) return;
    if (document.querySelector('[data-oauth-request="' + CSS.escape(request.requestId) + '"]')) return;
    const tx = t();
    const card = document.createElement("section");
    card.className = "oauth-consent-prompt";
    card.dataset.oauthRequest = request.requestId;
    card.style.cssText =
      "background:#fff;color:#111827;border:1px solid #d1d5db;border-radius:12px;padding:16px;" +
      "box-shadow:0 8px 24px rgba(0,0,0,.12);font-size:14px";
    const h = document.createElement("h2");
    h.textContent = tx.title;
    h.style.cssText = "font-size:16px;margin:0 0 8px";
    const dl = document.createElement("dl");
    dl.style.cssText = "display:grid;grid-template-columns:max-content 1fr;gap:4px 12px;margin:0 0 8px";
    row(dl, tx.client, request.clientName);
    const code = row(dl, tx.code, request.code);
    code.className = "oauth-consent-code";
    code.style.cssText += ";font-family:monospace;font-size:18px;font-weight:700;letter-spacing:2px";
    row(dl, tx.redirect, request.redirectUri);
    row(dl, tx.resource, request.resource);
    row(dl, tx.scope, request.scope);
    const hint = document.createElement("p");
    hint.textContent = tx.hint;
    hint.style.cssText = "color:#4b5563;margin:0 0 8px";
    const status = document.createElement("p");
    status.className = "oauth-consent-status";
    status.style.cssText = "margin:0 0 8px";
    const actions = document.createElement("div");
    actions.style.cssText = "display:flex;justify-content:flex-end;gap:8px";
    const deny = document.createElement("button");
    deny.type = "button";
    deny.className = "oauth-consent-deny";
    deny.textContent = tx.deny;
    const approve = document.createElement("button");
    approve.type = "button";
    approve.className = "oauth-consent-approve";
    approve.textContent = tx.approve;
    actions.append(deny, approve);
    card.append(h, dl, hint, status, actions);
    root().appendChild(card);

    const decide = async (decision) => {
      deny.disabled = approve.disabled = true;
      try {
        await window.go.desktopapp.App.CanvasDecideOAuthConsent(request.requestId, decision);
        status.textContent = decision === "approve" ? tx.approved : tx.denied;
        setTimeout(() => card.remove(), decision === "approve" ? 15000 : 3000);
      } catch (err) {
        status.textContent = String((err && err.message) || err);
        setTimeout(() => card.remove(), 5000);
      }
    };
    approve.addEventListener("click", () => decide("approve"));
    deny.addEventListener("click", () => decide("deny"));

    // The request lapses on the program's side at expiresAt; so does its prompt.
    const left = Date.parse(request.expiresAt) - Date.now();
    if (Number.isFinite(left)) setTimeout(() => card.remove(), Math.max(0, left));
  }

  // Reads a server-sent event stream, handing each named event's data to onEvent.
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

  function onEvent(name, data) {
    if (name !== eventName) return;
    try {
      showPrompt(JSON.parse(data));
    } catch (_) {
      // Not a prompt this page can show.
    }
  }

  async function stream() {
    let retry = 500;
    for (;;) {
      let res = null;
      try {
        res = await fetch("/events", { headers: { [tokenHeader]: token }, cache: "no-store" });
      } catch (_) {
        res = null;
      }
      if (res && res.status === 403) return;
      if (res && res.ok && res.body) {
        retry = 500;
        try {
          await readEvents(res.body, onEvent);
        } catch (_) {
          // Lost; reconnect below.
        }
      }
      await new Promise((resolve) => setTimeout(resolve, retry));
      retry = Math.min(retry * 2, 10000);
    }
  }

  window.quarnelOAuthConsent = { showPrompt };
  stream();
})();
