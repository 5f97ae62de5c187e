/*
 * Places a script tag in an HTML stream without holding the whole page in memory. injectWebBridge
 * collects the head of the page in pieces and feeds each to HeadTagScanner, whose state carries
 * over from piece to piece. It then builds a prefix from the collected bytes, the tag and any
 * bytes read ahead, and InjectedBody serves that prefix before passing reads on to the original
 * source.
 */
#include "webapps/web/inject.h"

#include <cstring>

namespace quarnel::webapps::web {

namespace {

// Checked only before a piece is begun, so collection can pass it by almost one piece: 65,535 +
// 4,096 bytes at most.
constexpr size_t kCollectLimit = 65536;
constexpr size_t kReadLimit = 4096;

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
// White space as the head-tag pattern means it: tab, line feed, form feed, carriage return, space.
bool Space(char c) { return c == '\t' || c == '\n' || c == '\f' || c == '\r' || c == ' '; }

// The page: collected bytes (with the tag already placed), then the rest of the body.
class InjectedBody final : public net::BodySource {
 public:
  InjectedBody(std::string prefix, std::unique_ptr<net::BodySource> rest)
      : prefix_(std::move(prefix)), rest_(std::move(rest)) {}
  // Close may already have been called, so the wrapped source must accept being closed twice.
  ~InjectedBody() override { Close(); }
  Result<size_t> Read(char* buf, size_t n) override {
    // A read never mixes prefix and rest; the one that reaches the prefix's end may return fewer
    // than n bytes.
    if (pos_ < prefix_.size()) {
      size_t take = std::min(n, prefix_.size() - pos_);
      std::memcpy(buf, prefix_.data() + pos_, take);
      pos_ += take;
      // The swap releases the prefix's memory, and position 0 against size 0 sends later reads to
      // the rest.
      if (pos_ == prefix_.size()) std::string().swap(prefix_), pos_ = 0, drained_ = true;
      return take;
    }
    if (!drained_) drained_ = true;
    if (eof_) return 0;
    auto got = rest_->Read(buf, n);
    if (got && *got == 0) eof_ = true;
    return got;
  }
  void Close() override {
    if (rest_) rest_->Close();
  }

 private:
  std::string prefix_;
  size_t pos_ = 0;
  bool drained_ = false;
  bool eof_ = false;
  std::unique_ptr<net::BodySource> rest_;
};

}  // namespace

// States 0 to 4 index the next expected letter of "<head"; 5 and 6 are handled first because they
// lie past the word. In "<header>" the "e" after state 5 resets to 0.
bool HeadTagScanner::Feed(std::string_view data) {
  if (found_) return true;
  static constexpr char kWord[] = "<head";
  for (size_t i = 0; i < data.size(); ++i) {
    const char c = Lower(data[i]);
    if (state_ == 6) {
      if (c == '>') {
        found_ = true;
      }
    } else if (state_ == 5) {
      if (c == '>') {
        found_ = true;
      } else if (Space(c)) {
        state_ = 6;
      } else {
        state_ = c == '<' ? 1 : 0;
      }
    } else if (c == kWord[state_]) {
      ++state_;
    } else {
      // A mismatching "<" may itself open a tag, so "<<head>" is still found.
      state_ = c == '<' ? 1 : 0;
    }
    if (found_) {
      // Offsets count from the first byte fed: after a 15-byte "<!doctype html>", the ">" of
      // "<head>" has i = 5, giving 21.
      end_ = fed_ + i + 1;
      fed_ += data.size();
      return true;
    }
  }
  fed_ += data.size();
  return false;
}

Result<std::unique_ptr<net::BodySource>> injectWebBridge(std::unique_ptr<net::BodySource> body, std::string tag) {
  std::string collected;
  HeadTagScanner scanner;
  bool found = false;
  bool eof = false;
  std::string pending;  // read but not yet part of a ">"-ended piece
  char buf[kReadLimit];
  while (collected.size() < kCollectLimit && !found && !eof) {
    // One piece: up to and including the next ">", at most 4,096 bytes.
    std::string piece;
    while (piece.size() < kReadLimit) {
      if (pending.empty()) {
        auto n = body->Read(buf, kReadLimit - piece.size());
        if (!n) return Fail(n.error());
        if (*n == 0) {
          eof = true;
          break;
        }
        // Refilled only when empty, so no byte read ahead is overwritten.
        pending.assign(buf, *n);
      }
      size_t gt = pending.find('>');
      size_t room = kReadLimit - piece.size();
      size_t take = gt == std::string::npos ? pending.size() : gt + 1;
      take = std::min(take, room);
      piece.append(pending, 0, take);
      pending.erase(0, take);
      if (!piece.empty() && piece.back() == '>') break;
    }
    collected += piece;
    found = scanner.Feed(piece);
  }
  std::string prefix;
  if (found) {
    prefix.reserve(collected.size() + tag.size() + pending.size());
    prefix.append(collected, 0, scanner.end());
    prefix += tag;
    prefix.append(collected, scanner.end(), std::string::npos);
  } else {
    prefix = tag + collected;
  }
  // Bytes read past the last piece must follow here or the page loses them: a read of
  // "<head><title>" leaves "<title>" pending, which lands after the tag.
  prefix += pending;
  return std::unique_ptr<net::BodySource>(new InjectedBody(std::move(prefix), std::move(body)));
}

}  // namespace quarnel::webapps::web
