// The HTML an app page is shown with. A launch page gets its local scripts and stylesheets
// inlined from the app folder, a base address of the app's route folder under its launch
// capability and the bridge script inline in page mode; a remote page gets its own address as base and a
// script that hands navigation (links, window.open, GET forms) to the parent window.
#pragma once

#include <string>
#include <string_view>

namespace quarnel::app {

// What the bridge script of a launch page is configured with.
struct launchPageBridge {
  std::string instanceId;
  std::string token;
  std::string locale;
};

// inlineLocalAppAssets from appDir, then injectAppBase with baseHref.
std::string prepareLaunchHTML(std::string_view html, std::string_view appDir, std::string_view baseHref,
                              std::string_view icon, const launchPageBridge& bridge);

// Script elements with an empty body and a local, readable "src" become inline scripts;
// stylesheet links with a local, readable "href" become style elements (their media kept,
// the reference in "data-inline-href"). Everything else is left as it is.
std::string inlineLocalAppAssets(std::string_view html, std::string_view appDir);

// The first value of the attribute in a tag's text (quoted either way or bare), "" when
// absent or empty. The name is matched at a word boundary, in any case.
std::string tagAttrValue(std::string_view tag, std::string_view name);
// The tag's text without any such attribute (and the blanks in front of it).
std::string removeTagAttr(std::string_view tag, std::string_view name);
// False for "", "http(s)://", "//", "data:", "javascript:" and "#" references (any case).
bool isInlineableAssetRef(std::string_view ref);
// "&", a double quote, "<" and ">" as entities.
std::string htmlEscapeAttr(std::string_view s);

// Puts a base element (baseHref: the app's route folder under the launch's capability), the
// script that publishes the instance id and icon and focuses the page, and the bridge script
// inline in page mode configured with {mode "page", instanceId, token, locale}, right after the
// first "<head>" (exactly so written), or in front of the whole HTML.
std::string injectAppBase(std::string_view html, std::string_view baseHref, std::string_view icon,
                          const launchPageBridge& bridge);

// Puts a base element (the page address) and the navigation hand-off script after every
// "<head>" of any case, written back as "<head>", or in front when there is none.
std::string prepareRemoteHTML(std::string_view html, std::string_view pageURL);

// The type of the messages the remote page script posts to its parent.
inline constexpr std::string_view kRemoteLinkMessageType = "quarnel-remote-link";

}  // namespace quarnel::app
