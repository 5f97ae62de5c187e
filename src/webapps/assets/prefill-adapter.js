// The form prefill adapter: the body of an asynchronous function with the arguments
// `operation` ("inspect", "apply" or "verify"), `spec` (the prefill request) and
// `expectedURL`, run by the program in a world of its own in the page's main frame, so the
// page's scripts reach neither its globals nor the built-in setters it uses. It answers
// {ok, code, fields: [{field, status}]} and nothing read from the page: no value, no markup.
// It never clicks, never submits and never types keys.
"use strict";

const answer = (code, fields) => ({ ok: false, code, fields: fields || [] });

if (window.top !== window || location.protocol !== "https:" || location.href !== expectedURL) {
  return answer("DOMAIN_DENIED");
}
if (operation !== "inspect" && operation !== "apply" && operation !== "verify") return answer("FORM_CHANGED");
const fields = spec && Array.isArray(spec.fields) ? spec.fields : [];

// The one element that holds the fields.
let scope = null;
try {
  const found = document.querySelectorAll(spec.scope);
  if (found.length === 1) scope = found[0];
} catch (_) {
  scope = null;
}
if (!scope) return answer("FORM_CHANGED");
const scopeForm = scope instanceof HTMLFormElement ? scope : null;
if (scopeForm) {
  let action = null;
  try {
    action = new URL(scopeForm.getAttribute("action") || location.href, location.href);
  } catch (_) {
    action = null;
  }
  if (!action || action.origin !== location.origin) return answer("FORM_CHANGED");
}

// ---- what the adapter never touches ----

const protectedWords = ["captcha", "recaptcha", "hcaptcha", "turnstile", "verification", "verify", "slider", "puzzle",
  "submit", "reset", "csrf", "token", "password", "otp", "consent", "agreement", "验证码", "人机", "验证", "密码", "同意", "条款"];
const protectedPairs = [/one.?time/, /accept.?terms/, /agree.?terms/];

function describes(el) {
  const parts = ["id", "name", "autocomplete", "aria-label", "title"].map((a) => el.getAttribute(a) || "");
  if (el.labels) for (const label of el.labels) parts.push(label.textContent || "");
  return parts.join(" ").toLowerCase();
}

function insideProtectedContainer(el) {
  for (let p = el.parentElement; p; p = p.parentElement) {
    if (p.hasAttribute("data-sitekey")) return true;
    const cls = p.classList;
    if (cls.contains("g-recaptcha") || cls.contains("h-captcha") || cls.contains("cf-turnstile")) return true;
    const idClass = ((p.id || "") + " " + (p.getAttribute("class") || "")).toLowerCase();
    if (idClass.includes("captcha") || idClass.includes("slider")) return true;
  }
  return false;
}

function isProtected(el) {
  const text = describes(el);
  if (protectedWords.some((w) => text.includes(w))) return true;
  if (protectedPairs.some((p) => p.test(text))) return true;
  return insideProtectedContainer(el);
}

// ---- locating ----

function kindFits(el, kind) {
  if (kind === "textarea") return el instanceof HTMLTextAreaElement;
  if (kind === "select") return el instanceof HTMLSelectElement && !el.multiple;
  return el instanceof HTMLInputElement && el.type === kind;
}

function usable(el) {
  if (el.disabled || el.closest("[hidden]") || el.closest("[inert]")) return false;
  if (el.getClientRects().length === 0) return false;
  for (let p = el; p; p = p.parentElement) {
    const style = getComputedStyle(p);
    if (style.display === "none" || style.visibility === "hidden") return false;
  }
  return !scopeForm || el.form === scopeForm;
}

function locate(field) {
  let matches;
  try {
    matches = scope.querySelectorAll(field.selector);
  } catch (_) {
    return { status: "missing" };
  }
  if (matches.length === 0) return { status: "missing" };
  if (matches.length > 1) return { status: "ambiguous" };
  const el = matches[0];
  if (isProtected(el)) return { el, status: "protected" };
  if (!kindFits(el, field.kind) || !usable(el)) return { el, status: "blocked" };
  return { el, status: "available" };
}

// ---- values ----

const boolKind = (kind) => kind === "checkbox" || kind === "radio";

function same(field, a, b) {
  if (field.match === "case-insensitive") return String(a).trim().toUpperCase() === String(b).trim().toUpperCase();
  return a === b;
}

function holds(el, field) {
  if (boolKind(field.kind)) return el.checked === field.value;
  return same(field, el.value, field.value);
}

// The element type's own setters, taken from this world's prototypes.
const valueSetter = (proto) => Object.getOwnPropertyDescriptor(proto, "value").set;
const setInputValue = valueSetter(HTMLInputElement.prototype);
const setTextAreaValue = valueSetter(HTMLTextAreaElement.prototype);
const setSelectValue = valueSetter(HTMLSelectElement.prototype);
const setChecked = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, "checked").set;

// Sets the value; answers "" when set, else the field's status.
function setValue(el, field) {
  if (boolKind(field.kind)) {
    setChecked.call(el, field.value);
    return "";
  }
  if (field.kind === "select") {
    const options = Array.from(el.options).filter((o) => !o.disabled && same(field, o.value, field.value));
    if (options.length !== 1) return "option-missing";
    setSelectValue.call(el, options[0].value);
    return "";
  }
  if (el.maxLength >= 0 && String(field.value).length > el.maxLength) return "invalid";
  (el instanceof HTMLTextAreaElement ? setTextAreaValue : setInputValue).call(el, field.value);
  return "";
}

// ---- the operation ----

const located = fields.map(locate);
if (located.some((l) => l.status !== "available")) {
  return answer("FORM_CHANGED", fields.map((f, i) => ({ field: f.key, status: located[i].status })));
}
if (operation === "inspect") return answer("", fields.map((f) => ({ field: f.key, status: "available" })));

const statuses = fields.map(() => "available");
if (operation === "apply") {
  const changed = [];
  fields.forEach((f, i) => {
    const el = located[i].el;
    if (holds(el, f)) return;
    const refused = setValue(el, f);
    if (refused) statuses[i] = refused;
    else changed.push(i);
  });
  // Events only once the whole batch holds its values, in each field's listed order.
  for (const i of changed) {
    for (const name of fields[i].events || []) located[i].el.dispatchEvent(new Event(name, { bubbles: true }));
  }
}

fields.forEach((f, i) => {
  if (statuses[i] !== "available") return;
  const again = locate(f);
  if (again.status !== "available") statuses[i] = again.status;
  else if (again.el !== located[i].el || !holds(again.el, f)) statuses[i] = "mismatch";
  else if (!again.el.validity.valid) statuses[i] = "invalid";
  else statuses[i] = "filled";
});
const ok = statuses.every((s) => s === "filled");
return { ok, code: "", fields: fields.map((f, i) => ({ field: f.key, status: statuses[i] })) };
