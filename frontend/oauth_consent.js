// The desktop half of an OAuth client's authorization: each "canvas:oauth-consent-requested"
// event becomes a prompt in the shared prompt area with the client, the confirmation code its
// consent page shows, the redirect address, the resource and the scope, and Approve/Deny
// buttons that tell the program (CanvasDecideOAuthConsent). The browser's "Allow access"
// issues a code only after Approve here.
import { call, errorText, on } from "./lib/client.js";
import { getLocale } from "./lib/i18n.js";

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
const tx = () => texts[getLocale() === "en-US" ? "en-US" : "zh-CN"];

// The prompt area is shared with the other prompts; loaded lazily so that this file also
// works on a page without it.
let prompts = null;
async function promptArea() {
  if (!prompts) prompts = await import("./lib/prompts.js");
  return prompts;
}

function text(tag, value, className) {
  const el = document.createElement(tag);
  el.textContent = value || "—";
  if (className) el.className = className;
  return el;
}

async function showPrompt(request) {
  if (!request || !request.requestId) return;
  const key = "oauth:" + request.requestId;
  if (document.querySelector('[data-oauth-request="' + CSS.escape(request.requestId) + '"]')) return;
  const words = tx();
  const card = document.createElement("section");
  card.className = "prompt oauth-consent-prompt";
  card.dataset.oauthRequest = request.requestId;
  const dl = document.createElement("dl");
  for (const [label, value, cls] of [
    [words.client, request.clientName],
    [words.code, request.code, "oauth-consent-code"],
    [words.redirect, request.redirectUri],
    [words.resource, request.resource],
    [words.scope, request.scope],
  ]) {
    dl.append(text("dt", label), text("dd", value, cls));
  }
  const status = text("p", "", "oauth-consent-status");
  status.textContent = "";
  const deny = text("button", words.deny, "oauth-consent-deny");
  const approve = text("button", words.approve, "oauth-consent-approve");
  deny.type = approve.type = "button";
  const actions = document.createElement("div");
  actions.className = "prompt-actions";
  actions.append(deny, approve);
  card.append(text("h2", words.title, "prompt-title"), dl, text("p", words.hint), status, actions);

  const area = await promptArea();
  const remove = () => area.clearPrompt(key);
  const decide = async (decision) => {
    deny.disabled = approve.disabled = true;
    try {
      await call("CanvasDecideOAuthConsent", request.requestId, decision);
      status.textContent = decision === "approve" ? words.approved : words.denied;
      setTimeout(remove, decision === "approve" ? 15000 : 3000);
    } catch (err) {
      status.textContent = errorText(err);
      setTimeout(remove, 5000);
    }
  };
  approve.addEventListener("click", () => decide("approve"));
  deny.addEventListener("click", () => decide("deny"));
  area.setPrompt(key, card);

  // The request lapses on the program's side at expiresAt; so does its prompt.
  const left = Date.parse(request.expiresAt) - Date.now();
  if (Number.isFinite(left)) setTimeout(remove, Math.max(0, left));
}

on(eventName, (payload) => {
  if (payload && typeof payload === "object") showPrompt(payload);
});

window.quarnelOAuthConsent = { showPrompt };
