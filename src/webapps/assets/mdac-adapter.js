// The arrival-card adapter: the body of an asynchronous function with the arguments
// `operation` ("inspect", "apply" or "verify") and `data` (the traveller's values by field
// key, keys in byte order; null for "inspect"), run by the program in a world of its own in
// the page's main frame. It answers {ok, code, fields: [{field, status}]} and nothing read from
// the page. It defines nothing on the page, never clicks, never submits and leaves the site's
// own verification alone.
"use strict";

const registrationHost = "@REGISTRATION_HOST@";
// Field key -> element kind, in the form's order.
const kinds = [
  ["name", "input"], ["passNo", "input"], ["nationality", "select"], ["pob", "select"], ["dob", "input"],
  ["sex", "select"], ["passExpDte", "input"], ["email", "input"], ["confirmEmail", "input"], ["region", "select"],
  ["mobile", "input"], ["arrDt", "input"], ["depDt", "input"], ["vesselNm", "input"], ["trvlMode", "select"],
  ["embark", "select"], ["accommodationStay", "select"], ["accommodationState", "select"],
  ["accommodationCity", "select"], ["accommodationAddress1", "input"], ["accommodationAddress2", "input"],
  ["accommodationPostcode", "input"],
];
const kindOf = new Map(kinds);
const answer = (code, fields) => ({ ok: false, code, fields: fields || [] });

// Built-in accessors, taken from the prototypes so that neither the page's scripts nor its
// elements' names (a form's child named "method" shadows form.method) change what they do.
const getter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).get;
const setter = (proto, name) => Object.getOwnPropertyDescriptor(proto, name).set;
const call = (fn, self, ...args) => Reflect.apply(fn, self, args);
const attr = (el, name) => call(Element.prototype.getAttribute, el, name);
const localName = (el) => call(getter(Element.prototype, "localName"), el);
const input = {
  value: getter(HTMLInputElement.prototype, "value"),
  setValue: setter(HTMLInputElement.prototype, "value"),
  type: getter(HTMLInputElement.prototype, "type"),
  form: getter(HTMLInputElement.prototype, "form"),
  disabled: getter(HTMLInputElement.prototype, "disabled"),
  maxLength: getter(HTMLInputElement.prototype, "maxLength"),
  validity: getter(HTMLInputElement.prototype, "validity"),
};
const select = {
  value: getter(HTMLSelectElement.prototype, "value"),
  setValue: setter(HTMLSelectElement.prototype, "value"),
  form: getter(HTMLSelectElement.prototype, "form"),
  disabled: getter(HTMLSelectElement.prototype, "disabled"),
  options: getter(HTMLSelectElement.prototype, "options"),
  validity: getter(HTMLSelectElement.prototype, "validity"),
};
const option = {
  value: getter(HTMLOptionElement.prototype, "value"),
  disabled: getter(HTMLOptionElement.prototype, "disabled"),
};
const valid = getter(ValidityState.prototype, "valid");
const accessors = (el) => (localName(el) === "select" ? select : input);
const same = (a, b) => String(a).trim().toUpperCase() === String(b).trim().toUpperCase();

// 1. The registration page itself, in the top-level frame.
const href = location.href;
if (window.top !== window || location.protocol !== "https:" || location.host !== registrationHost ||
    location.pathname !== "/mdac/main" || href.indexOf("#") >= 0 ||
    (location.search !== "?registerMain" && location.search !== "?registerMain=")) {
  return answer("DOMAIN_DENIED");
}

// The elements whose id or name is `key`.
const all = call(Document.prototype.querySelectorAll, document, "[id], [name]");
function named(key) {
  const found = [];
  for (const el of all) {
    if (attr(el, "id") === key || attr(el, "name") === key) found.push(el);
  }
  return found;
}
function formOf(el) {
  const kind = localName(el);
  if (kind === "input") return call(input.form, el);
  if (kind === "select") return call(select.form, el);
  return null;
}

// 2. The registration form: the one of passNo and arrDt, posted to the site's register path.
const passNo = named("passNo");
const arrDt = named("arrDt");
if (passNo.length !== 1 || arrDt.length !== 1) return answer("FORM_CHANGED");
const form = formOf(passNo[0]);
if (!form || form !== formOf(arrDt[0])) return answer("FORM_CHANGED");
if ((attr(form, "method") || "").toLowerCase() !== "post") return answer("FORM_CHANGED");
let action = null;
try {
  action = new URL(attr(form, "action") || href, href);
} catch (_) {
  action = null;
}
if (!action || action.origin !== location.origin || !/^\/mdac\/register(?:;jsessionid=[a-zA-Z0-9.]+)?$/.test(action.pathname)) {
  return answer("FORM_CHANGED");
}

// 3. The operation.
if (operation !== "inspect" && operation !== "apply" && operation !== "verify") return answer("FORM_CHANGED");

// 4. The keys, in the order they came.
const values = data && typeof data === "object" ? data : {};
const keys = operation === "inspect" ? kinds.map(([key]) => key) : Object.keys(values);

// 5. Each key's element, or why there is none to use.
const entries = keys.map((key) => {
  const entry = { key, el: null, status: "" };
  if (!kindOf.has(key)) {
    entry.status = "blocked";
    return entry;
  }
  const found = named(key);
  if (found.length === 0) {
    entry.status = "missing";
    return entry;
  }
  if (found.length > 1) {
    entry.status = "ambiguous";
    return entry;
  }
  const el = found[0];
  const kind = localName(el);
  if (kind !== kindOf.get(key) || formOf(el) !== form || call(accessors(el).disabled, el) ||
      (kind === "input" && !["text", "email", "tel"].includes(call(input.type, el)))) {
    entry.status = "blocked";
    return entry;
  }
  entry.el = el;
  entry.status = "available";
  return entry;
});

// 6. Apply: every value set first, the events only once the whole batch holds its values.
if (operation === "apply") {
  const changed = [];
  for (const entry of entries) {
    if (!entry.el) continue;
    const el = entry.el;
    const a = accessors(el);
    const wanted = String(values[entry.key]);
    if (same(call(a.value, el), wanted)) continue;
    if (a === select) {
      const matches = [];
      for (const opt of call(select.options, el)) {
        if (!call(option.disabled, opt) && same(call(option.value, opt), wanted)) matches.push(opt);
      }
      if (matches.length !== 1) {
        entry.status = "option-missing";
        entry.el = null;
        continue;
      }
      call(select.setValue, el, call(option.value, matches[0]));
    } else {
      const max = call(input.maxLength, el);
      if (max >= 0 && wanted.length > max) {
        entry.status = "invalid";
        entry.el = null;
        continue;
      }
      call(input.setValue, el, wanted);
    }
    changed.push(el);
  }
  for (const el of changed) {
    for (const type of ["input", "change", "blur"]) {
      call(EventTarget.prototype.dispatchEvent, el, new Event(type, { bubbles: true }));
    }
  }
}

// 7. Apply and verify: what each element holds now.
if (operation !== "inspect") {
  for (const entry of entries) {
    if (!entry.el) continue;
    const a = accessors(entry.el);
    if (!same(call(a.value, entry.el), values[entry.key])) {
      entry.status = "mismatch";
    } else if (!call(valid, call(a.validity, entry.el))) {
      entry.status = "invalid";
    } else {
      entry.status = "filled";
    }
  }
}

// 8. The answer.
const fields = entries.map((e) => ({ field: e.key, status: e.status }));
const code = operation === "inspect" && fields.some((f) => f.status !== "available") ? "FORM_CHANGED" : "";
return { ok: fields.every((f) => f.status === "filled"), code, fields };
