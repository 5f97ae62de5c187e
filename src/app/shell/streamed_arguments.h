// The arguments of a streamed operation read from the request body as it arrives: a JSON
// array whose last element is a string that may be hundreds of megabytes long. The elements
// before it are parsed as JSON (at most `smallLimit` bytes of them together); the last one is
// handed out in pieces with its escapes decoded, so that the body is never held whole.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "app/shell/shell.h"
#include "base/error.h"
#include "base/json.h"

namespace quarnel::app {

class StreamedArguments {
 public:
  // `read` fills up to n bytes and answers how many (0 at the end of the body); the text is
  // element `textIndex` (0-based) and the last.
  using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
  StreamedArguments(Reader read, size_t textIndex, size_t smallLimit);

  // The `textIndex` elements before the long text, as a JSON array; fails on a body that is
  // not a JSON array with that many elements and a string after them.
  Result<json> leadingArguments();
  // The long text's next decoded piece; "" once it ended and the array closed with nothing
  // after it.
  Result<std::string_view> nextPiece();
  // nextPiece as the operation pulls it.
  TextPieces pieces() {
    return [this] { return nextPiece(); };
  }

 private:
  // The next byte of the body, or -1 at its end.
  Result<int> peek();
  Result<int> take();
  Status skipSpace();
  Error malformed(std::string_view what) const;
  // One JSON value's text (strings, numbers, literals, nested arrays and objects).
  Status copyValue(std::string& out);

  Reader read_;
  size_t textIndex_;
  size_t smallLimit_;
  std::string buf_;
  size_t at_ = 0;
  bool eof_ = false;
  uint64_t consumed_ = 0;
  bool inText_ = false;
  bool finished_ = false;
  std::string piece_;
};

}  // namespace quarnel::app
