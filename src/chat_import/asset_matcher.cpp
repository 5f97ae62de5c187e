/*
 * Two tries are built over the attachments, one of whole paths and one of file names, and fail
 * links let each scan a text without stepping back. Patterns must all be added before Build, which
 * derives the links from the finished trie. Match asks for two distinct assets at most, enough to
 * tell a unique hit from an ambiguous one.
 */
#include "chat_import/asset_matcher.h"

#include <algorithm>
#include <deque>

#include "base/strings.h"
#include "base/strings_view.h"

namespace quarnel::chat_import {

// Node 0 is the root, so index 0 can also mean "no child"; the root's children are found through
// rootNext_ and have no sibling links.
void WeChatAssetMatcher::Automaton::Add(std::string_view pattern, uint32_t asset) {
  uint32_t node = 0;
  for (unsigned char c : pattern) {
    uint32_t next = Child(node, c);
    if (next == 0) {
      next = static_cast<uint32_t>(nodes_.size());
      Node n;
      n.byte = c;
      if (node == 0) {
        rootNext_[c] = next;
      } else {
        n.nextSibling = nodes_[node].firstChild;
      }
      nodes_.push_back(n);
      // The parent is reached by index again because push_back may have moved the nodes.
      if (node != 0) nodes_[node].firstChild = next;
    }
    node = next;
  }
  // The new output goes in front of the node's list, so assets sharing a file name all stay
  // reachable from one node.
  outputs_.push_back(Output{asset, nodes_[node].out});
  nodes_[node].out = static_cast<uint32_t>(outputs_.size());
}

uint32_t WeChatAssetMatcher::Automaton::Child(uint32_t node, uint8_t byte) const {
  if (node == 0) return rootNext_[byte];
  for (uint32_t c = nodes_[node].firstChild; c != 0; c = nodes_[c].nextSibling) {
    if (nodes_[c].byte == byte) return c;
  }
  return 0;
}

void WeChatAssetMatcher::Automaton::Build() {
  std::deque<uint32_t> queue;
  for (unsigned c = 0; c < 256; ++c) {
    if (rootNext_[c] != 0) queue.push_back(rootNext_[c]);
  }
  // Breadth first, because a child's links are taken from shallower nodes, which must be complete
  // by then.
  while (!queue.empty()) {
    const uint32_t node = queue.front();
    queue.pop_front();
    for (uint32_t child = nodes_[node].firstChild; child != 0; child = nodes_[child].nextSibling) {
      uint32_t f = nodes_[node].fail;
      const uint8_t b = nodes_[child].byte;
      uint32_t target = 0;
      for (;;) {
        target = Child(f, b);
        if (target != 0 || f == 0) break;
        f = nodes_[f].fail;
      }
      nodes_[child].fail = target == child ? 0 : target;
      const uint32_t fl = nodes_[child].fail;
      // With "a/b.txt" and "b.txt" as patterns, the end of the first fails to the end of the
      // second, so a text holding "a/b.txt" reports both.
      nodes_[child].dictLink = nodes_[fl].out != 0 ? fl : nodes_[fl].dictLink;
      queue.push_back(child);
    }
  }
}

uint32_t WeChatAssetMatcher::Automaton::Step(uint32_t node, uint8_t byte) const {
  for (;;) {
    const uint32_t next = Child(node, byte);
    if (next != 0) return next;
    if (node == 0) return 0;
    node = nodes_[node].fail;
  }
}

std::vector<uint32_t> WeChatAssetMatcher::Automaton::Find(std::string_view text, size_t enough) const {
  std::vector<uint32_t> found;
  if (nodes_.size() == 1) return found;
  uint32_t node = 0;
  for (unsigned char c : text) {
    node = Step(node, c);
    for (uint32_t n = nodes_[node].out != 0 ? node : nodes_[node].dictLink; n != 0; n = nodes_[n].dictLink) {
      for (uint32_t o = nodes_[n].out; o != 0; o = outputs_[o - 1].next) {
        const uint32_t asset = outputs_[o - 1].asset;
        // An asset named repeatedly counts once and so stays unique.
        if (std::find(found.begin(), found.end(), asset) == found.end()) {
          found.push_back(asset);
          if (found.size() >= enough) return found;
        }
      }
    }
  }
  return found;
}

WeChatAssetMatcher::WeChatAssetMatcher(const std::vector<std::string>& assets) : assets_(assets) {
  for (uint32_t i = 0; i < assets_.size(); ++i) {
    const std::string& a = assets_[i];
    if (a.empty()) continue;
    paths_.Add(a, i);
    const size_t slash = a.rfind('/');
    const std::string_view name =
        slash == std::string::npos ? std::string_view(a) : std::string_view(a).substr(slash + 1);
    if (!name.empty()) names_.Add(name, i);
  }
  paths_.Build();
  names_.Build();
}

std::string WeChatAssetMatcher::Match(std::string_view text) const {
  if (paths_.Empty() && names_.Empty()) return "";  // no attachments: nothing to find
  if (TrimSpaceView(text).empty()) return "";
  std::string slashed(text);
  std::replace(slashed.begin(), slashed.end(), '\\', '/');
  auto paths = paths_.Find(slashed, 2);
  if (paths.size() == 1) return "extracted/" + assets_[paths[0]];
  if (!paths.empty()) return "";
  // The names are sought in the unchanged text, so a backslash inside a file name can still match.
  auto names = names_.Find(text, 2);
  if (names.size() == 1) return "extracted/" + assets_[names[0]];
  return "";
}

}  // namespace quarnel::chat_import
