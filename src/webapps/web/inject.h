// Putting the bridge's script tag into an app's HTML page as it streams through the origin:
// right after the page's opening head tag when one comes within the first 64 KiB, else at
// the very start. Each byte of the page is looked at a bounded number of times.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/net/http1_wire.h"

namespace quarnel::webapps::web {

// Finds the first opening head tag, case-insensitively "<head" then ">" or a white-space
// character, anything but ">", and ">" (a "<header" tag is no match), in bytes fed piece by
// piece.
class HeadTagScanner {
 public:
  // Looks at `data`, the bytes that follow everything fed before; true once the tag has
  // ended, with its end (an offset into everything fed) in end().
  bool Feed(std::string_view data);
  size_t end() const { return end_; }

 private:
  int state_ = 0;  // 0: outside; 1-5: "<", "<h", "<he", "<hea", "<head"; 6: in attributes
  size_t fed_ = 0;
  size_t end_ = 0;
  bool found_ = false;
};

// Reads the head of the page through `body` (up to 64 KiB and the read in progress, each
// read ending at a ">" or after 4,096 bytes) and gives the page with `tag` placed: after the
// first head tag, or first when there is none. A read error is returned. Closing the result
// closes `body`.
Result<std::unique_ptr<net::BodySource>> injectWebBridge(std::unique_ptr<net::BodySource> body, std::string tag);

}  // namespace quarnel::webapps::web
