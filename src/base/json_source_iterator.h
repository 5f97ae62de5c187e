// A pull source of characters as an input iterator for the JSON library's parser, so that a
// source that reads, checks or limits its bytes as they are asked for can be parsed without
// first holding the whole text:
//
//   json::sax_parse(JSONSourceIterator(&source), JSONSourceIterator<Source>(), &sax, ...);
//
// The source's `int next()` answers the next byte, or a negative value at the end.
#pragma once

#include <cstddef>
#include <iterator>

namespace quarnel {

template <class Source>
class JSONSourceIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  // The end.
  JSONSourceIterator() = default;
  // At the source's first character (read now).
  explicit JSONSourceIterator(Source* source) : source_(source) { advance(); }

  const char& operator*() const { return current_; }
  JSONSourceIterator& operator++() {
    advance();
    return *this;
  }
  JSONSourceIterator operator++(int) {
    JSONSourceIterator before = *this;
    advance();
    return before;
  }
  // Equal when both are at the end or neither is: the parser only ever compares with the end.
  bool operator==(const JSONSourceIterator& other) const { return atEnd() == other.atEnd(); }
  bool operator!=(const JSONSourceIterator& other) const { return !(*this == other); }

 private:
  bool atEnd() const { return source_ == nullptr || ended_; }
  void advance() {
    const int c = source_->next();
    if (c < 0) {
      ended_ = true;
    } else {
      current_ = static_cast<char>(c);
    }
  }

  Source* source_ = nullptr;
  bool ended_ = false;
  char current_ = 0;
};

}  // namespace quarnel
