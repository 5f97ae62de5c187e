// Finding which attachment a message names: every asset path and every asset
// file name is searched for in one pass over the text (Aho–Corasick automata
// built once per parse), so a chat of many messages against many attachments
// stays linear in the text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarnel::chat_import {

class WeChatAssetMatcher {
 public:
  // `assets`: relative slash paths of the attachments, in the walk's order.
  explicit WeChatAssetMatcher(const std::vector<std::string>& assets);

  // "extracted/" and the one asset the text names, or "": a blank text matches
  // nothing; with
  // "\" read as "/", exactly one asset whose whole path the text holds wins;
  // two or more such give nothing; with none, exactly one asset whose file name
  // the text holds wins, two or more (two assets sharing a name included) give
  // nothing.
  std::string Match(std::string_view text) const;

 private:
  // One automaton over a set of patterns; each pattern belongs to an asset.
  class Automaton {
   public:
    void Add(std::string_view pattern, uint32_t asset);
    void Build();
    bool Empty() const { return nodes_.size() == 1; }
    // Distinct assets whose pattern occurs in the text, stopping once `enough`
    // are found.
    std::vector<uint32_t> Find(std::string_view text, size_t enough) const;

   private:
    struct Node {
      uint32_t firstChild = 0;  // 0: none (the root is never a child)
      uint32_t nextSibling = 0;
      uint32_t fail = 0;
      uint32_t dictLink = 0;  // nearest node on the fail chain with outputs; 0: none
      uint32_t out = 0;       // head of this node's output list, 1-based; 0: none
      uint8_t byte = 0;
    };
    struct Output {
      uint32_t asset;
      uint32_t next;  // 1-based; 0: end
    };
    uint32_t Child(uint32_t node, uint8_t byte) const;
    uint32_t Step(uint32_t node, uint8_t byte) const;

    std::vector<Node> nodes_{Node{}};
    std::vector<Output> outputs_;
    uint32_t rootNext_[256] = {};  // direct children of the root
  };

  std::vector<std::string> assets_;
  Automaton paths_;
  Automaton names_;
};

}  // namespace quarnel::chat_import
