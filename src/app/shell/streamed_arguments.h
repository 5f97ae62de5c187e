// The arguments of a streamed operation read from the request body as it arrives: a JSON
// array with one string element that may be hundreds of megabytes long. The elements before
// it are parsed as JSON (at most `smallLimit` bytes of them together); the long one is handed
// out in pieces with its escapes decoded, so that the body is never held whole; a fixed
// number of small elements may follow it (a password after a package), parsed once the long
// text has ended.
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
  // element `textIndex` (0-based) and `trailingCount` elements follow it.
  using Reader = std::function<Result<size_t>(char* buf, size_t n)>;
  StreamedArguments(Reader read, size_t textIndex, size_t smallLimit, size_t trailingCount = 0);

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
  // The elements after the text as a JSON array: filled when nextPiece gave the text's empty
  // end piece, empty before.
  const json& trailingArguments() const { return trailing_; }

 private:
  // The next byte of the body, or -1 at its end.
  Result<int> peek();
  Result<int> take();
  Status skipSpace();
  Error malformed(std::string_view what) const;
  // One JSON value's text (strings, numbers, literals, nested arrays and objects).
  Status copyValue(std::string& out);
  // One small argument copied and parsed; `used` counts the bytes of all small arguments.
  Result<json> smallArgument(size_t& used);

  Reader read_;
  size_t textIndex_;
  size_t smallLimit_;
  size_t trailingCount_;
  json trailing_ = json::array();
  std::string buf_;
  size_t at_ = 0;
  bool eof_ = false;
  uint64_t consumed_ = 0;
  bool inText_ = false;
  bool finished_ = false;
  std::string piece_;
};

// A text handed over whole, as pieces: the text once, then the empty end piece. The text must
// outlive the pieces.
TextPieces wholeTextPieces(std::string_view text);

// Decodes standard base64 text that arrives in pieces (`first`, then `more` up to its empty end
// piece) into `fd` as it comes, never holding it whole, and answers the bytes written. At most
// `limit` + 1 bytes are written; the rest of the text is then left unread (a result above
// `limit` tells the caller the data was too large). A text that is not base64 fails with
// `invalidText` when given, else the decoder's error; `name` names the file in write errors.
Result<uint64_t> decodeBase64PiecesInto(int fd, const std::string& name, std::string_view first,
                                        const TextPieces& more, uint64_t limit,
                                        const char* invalidText = nullptr);

}  // namespace quarnel::app
