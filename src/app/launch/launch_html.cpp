/*
 * Rewrites the HTML text of an app page or a remote page before it is shown. For an app page,
 * prepareLaunchHTML first swaps local script and stylesheet references for the files' text, then
 * injectAppBase adds the base address and two inline scripts. For a remote page, prepareRemoteHTML
 * adds the base and a script that posts navigation to the parent window. All of it works on plain
 * text with RE2 patterns and string searches, without a parsed document.
 */
#include "app/launch/launch_html.h"

#include <re2/re2.h>

#include <fmt/format.h>

#include "app/launch/assets.h"
#include "base/json.h"
#include "base/strings.h"
#include "webapps/web/proxy.h"

namespace quarnel::app {

namespace {

// A JavaScript string literal of the text: double-quoted with backslash escapes, and with
// "<", ">" and "&" escaped too, so that no text closes the script element around it.
std::string jsString(std::string_view s) { return EncodeJSON(json(std::string(s)), -1); }

// Replaces every match of `re` in the text with fn(match).
template <class Fn>
std::string replaceEach(const RE2& re, std::string_view text, Fn fn) {
  std::string out;
  out.reserve(text.size());
  const re2::StringPiece input(text.data(), text.size());
  size_t pos = 0;
  re2::StringPiece m;
  // The bound admits pos equal to the size, so an empty match at the very end is still found.
  // Searching the whole input from pos keeps m pointing into the text, which the offset below
  // needs.
  while (pos <= text.size() && re.Match(input, pos, text.size(), RE2::UNANCHORED, &m, 1)) {
    const size_t start = static_cast<size_t>(m.data() - text.data());
    out.append(text.substr(pos, start - pos));
    out += fn(std::string_view(m.data(), m.size()));
    pos = start + m.size();
    // An empty match doesn't move pos, so one character is copied and stepped over, or the loop
    // would never end. At the end of the text pos goes one past the size, which stops it.
    if (m.empty()) {
      if (pos < text.size()) out += text[pos];
      ++pos;
    }
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// The value part shared by the attribute patterns: double-quoted, single-quoted or bare.
constexpr std::string_view kAttrValue = R"re(\s*=\s*(?:"([^"]*)"|'([^']*)'|([^\s>]+)))re";

// Braces are doubled because fmt reads single ones as placeholders. jsString supplies the quotes,
// and the arguments go in as id, then icon, the reverse of the parameters. The tabindex of -1 lets
// the body take focus by script without joining the tab order.
std::string launchPageScript(std::string_view icon, std::string_view instanceId) {
  return fmt::format(R"JS(<script>
(function () {{
  const instanceId = {};
  window.__QUARNEL_INSTANCE_ID__ = instanceId;
  window.__QUARNEL_APP_ICON__ = {};
  const focusApp = function () {{
    const target = document.body || document.documentElement;
    if (!target) return;
    if (!target.hasAttribute("tabindex")) target.setAttribute("tabindex", "-1");
    try {{ window.focus(); }} catch (_) {{}}
    try {{ target.focus({{ preventScroll: true }}); }} catch (_) {{}}
  }};
  window.addEventListener("load", function () {{
    focusApp();
    setTimeout(focusApp, 32);
  }});
  document.addEventListener("pointerdown", focusApp, true);
}})();
</script>)JS",
                     jsString(instanceId), jsString(icon));
}

// Both listeners run in the capture phase, before handlers on the clicked element or form.
// Fragment, javascript, mailto and tel links and forms with a method other than GET keep their
// usual behaviour. A link counts as a download by its attribute or by the end of its lowered path,
// so /files/A.ZIP?v=2 does; window.open never sets the flag.
std::string remoteNavigationScript() {
  return fmt::format(R"JS(<script>
(function () {{
  const downloadExtensions = [".qnapp", ".zip", ".dmg", ".exe", ".msi", ".pkg", ".pdf", ".csv", ".xls", ".xlsx", ".json", ".txt"];
  const send = function (url, download) {{
    try {{
      window.parent.postMessage({{ type: "{}", url: url, download: !!download }}, "*");
    }} catch (_) {{}}
  }};
  const looksLikeDownload = function (url) {{
    try {{
      const path = new URL(url, document.baseURI).pathname.toLowerCase();
      return downloadExtensions.some(function (ext) {{ return path.endsWith(ext); }});
    }} catch (_) {{
      return false;
    }}
  }};
  window.open = function (url) {{
    const text = url === undefined || url === null ? "" : String(url);
    if (!text) return;
    let resolved;
    try {{
      resolved = new URL(text, document.baseURI).href;
    }} catch (_) {{
      return;
    }}
    send(resolved, false);
  }};
  document.addEventListener("click", function (event) {{
    const start = event.target && event.target.nodeType === 1 ? event.target : event.target && event.target.parentElement;
    const link = start && start.closest ? start.closest("a[href], area[href]") : null;
    if (!link) return;
    const raw = (link.getAttribute("href") || "").trim();
    const lower = raw.toLowerCase();
    if (!raw || lower.startsWith("#") || lower.startsWith("javascript:") || lower.startsWith("mailto:") || lower.startsWith("tel:")) return;
    let absolute;
    try {{
      absolute = new URL(raw, document.baseURI).href;
    }} catch (_) {{
      return;
    }}
    event.preventDefault();
    send(absolute, link.hasAttribute("download") || looksLikeDownload(absolute));
  }}, true);
  document.addEventListener("submit", function (event) {{
    const form = event.target;
    if (!form || form.tagName !== "FORM") return;
    const method = (form.getAttribute("method") || "get").trim().toLowerCase();
    if (method !== "get") return;
    event.preventDefault();
    let target;
    try {{
      target = new URL(form.getAttribute("action") || document.baseURI, document.baseURI);
    }} catch (_) {{
      return;
    }}
    new FormData(form).forEach(function (value, key) {{
      target.searchParams.set(key, typeof value === "string" ? value : value.name);
    }});
    send(target.href, false);
  }}, true);
}})();
</script>)JS",
                     kRemoteLinkMessageType);
}

}  // namespace

// Each input character is read once, so the ampersand of an entity just written isn't escaped
// again. A single quote passes unchanged, so the result belongs in a double-quoted attribute.
std::string htmlEscapeAttr(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '"': out += "&quot;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

bool isInlineableAssetRef(std::string_view ref) {
  const std::string r = ToLower(TrimSpace(ref));
  if (r.empty()) return false;
  for (std::string_view prefix : {"http://", "https://", "data:", "javascript:", "//", "#"}) {
    if (HasPrefix(r, prefix)) return false;
  }
  return true;
}

std::string tagAttrValue(std::string_view tag, std::string_view name) {
  const RE2 re(fmt::format(R"((?i)\b{}{})", RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())), kAttrValue));
  std::string dq, sq, bare;
  if (!RE2::PartialMatch(re2::StringPiece(tag.data(), tag.size()), re, &dq, &sq, &bare)) return "";
  // At most one of the three quoting forms matches and the other groups stay empty, so joining
  // them gives the value.
  return dq + sq + bare;
}

std::string removeTagAttr(std::string_view tag, std::string_view name) {
  // The pattern demands a blank before the name, so removing src leaves data-src in place.
  const RE2 re(fmt::format(R"((?i)\s+{}{})", RE2::QuoteMeta(re2::StringPiece(name.data(), name.size())), kAttrValue));
  std::string out(tag);
  RE2::GlobalReplace(&out, re, "");
  return out;
}

std::string inlineLocalAppAssets(std::string_view html, std::string_view appDir) {
  static const RE2 kScript(R"((?is)<script\b[^>]*>\s*</script>)");
  static const RE2 kLink(R"((?is)<link\b[^>]*>)");
  std::string withScripts = replaceEach(kScript, html, [&](std::string_view element) -> std::string {
    const std::string src = TrimSpace(tagAttrValue(element, "src"));
    if (!isInlineableAssetRef(src)) return std::string(element);
    auto content = readAppAsset(appDir, src);
    if (!content) return std::string(element);
    // The pattern lets no '>' into the opening tag, so the first one ends it. Other attributes
    // such as type stay, but src must go: a browser ignores the text of a script element that has
    // one.
    const std::string openTag = removeTagAttr(element.substr(0, element.find('>') + 1), "src");
    // The content is an argument and not part of the format, so braces in the script need no
    // escaping.
    return fmt::format("{}\n{}\n</script>", openTag, *content);
  });
  return replaceEach(kLink, withScripts, [&](std::string_view tag) -> std::string {
    if (!EqualFold(TrimSpace(tagAttrValue(tag, "rel")), "stylesheet")) return std::string(tag);
    const std::string href = TrimSpace(tagAttrValue(tag, "href"));
    if (!isInlineableAssetRef(href)) return std::string(tag);
    auto content = readAppAsset(appDir, href);
    if (!content) return std::string(tag);
    std::string open = "<style";
    // Without the media condition a sheet meant for print would also apply on screen.
    if (std::string media = TrimSpace(tagAttrValue(tag, "media")); !media.empty()) {
      open += fmt::format(" media=\"{}\"", htmlEscapeAttr(media));
    }
    open += fmt::format(" data-inline-href=\"{}\">", htmlEscapeAttr(href));
    return fmt::format("{}\n{}\n</style>", open, *content);
  });
}

// The bridge script inline, in page mode. Its text is ours and holds no "</script".
std::string pageBridgeScript(const launchPageBridge& bridge) {
  const json config = {{"mode", "page"}, {"instanceId", bridge.instanceId}, {"token", bridge.token},
                       {"locale", bridge.locale}};
  // The JSON contains double quotes, so it is escaped for the attribute; the browser undoes that
  // when it parses the tag.
  return fmt::format("<script data-quarnel=\"{}\">\n{}\n</script>", htmlEscapeAttr(EncodeJSON(config, -1)),
                     webapps::embeddedWebBridgeScript());
}

std::string injectAppBase(std::string_view html, std::string_view baseHref, std::string_view icon,
                          const launchPageBridge& bridge) {
  // The base comes first so that relative addresses after it resolve against it, and both inline
  // scripts run before the scripts that follow them in the page.
  const std::string pieces = fmt::format("<base href=\"{}\">{}{}", htmlEscapeAttr(baseHref),
                                         launchPageScript(icon, bridge.instanceId), pageBridgeScript(bridge));
  const size_t head = html.find("<head>");
  if (head == std::string_view::npos) return pieces + std::string(html);
  const size_t after = head + std::string_view("<head>").size();
  return std::string(html.substr(0, after)) + pieces + std::string(html.substr(after));
}

std::string prepareLaunchHTML(std::string_view html, std::string_view appDir, std::string_view baseHref,
                              std::string_view icon, const launchPageBridge& bridge) {
  // Inlining runs first, so the injected pieces are not scanned for references themselves.
  return injectAppBase(inlineLocalAppAssets(html, appDir), baseHref, icon, bridge);
}

std::string prepareRemoteHTML(std::string_view html, std::string_view pageURL) {
  const std::string pieces =
      fmt::format("<base href=\"{}\">{}", htmlEscapeAttr(pageURL), remoteNavigationScript());
  // The search runs on a lowered copy but the cuts are made in the original, so ToLower has to
  // keep every byte at its offset.
  const std::string lower = ToLower(html);
  constexpr std::string_view kHead = "<head>";
  size_t at = lower.find(kHead);
  if (at == std::string::npos) return pieces + std::string(html);
  std::string out;
  size_t pos = 0;
  while (at != std::string::npos) {
    out.append(html.substr(pos, at - pos));
    out += kHead;
    out += pieces;
    // Both positions count in the input and not in out, so inserted pieces are never searched.
    pos = at + kHead.size();
    at = lower.find(kHead, pos);
  }
  out.append(html.substr(pos));
  return out;
}

}  // namespace quarnel::app
