// A pull reader over a JSON file that walks it one value at a time, so that a large state file
// (a first-layout "state.json" may hold every project with its images) is never held in
// memory as a whole: values are skipped byte by byte, and only the values asked for are
// decoded.
#pragma once

#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace quarnel::canvas {

class canvasJSONStream {
 public:
  // Opens the file; the system error (a missing file included) on failure.
  static Result<std::unique_ptr<canvasJSONStream>> open(const std::string& path);
  // Reads from text in memory (for tests and small inputs).
  static std::unique_ptr<canvasJSONStream> fromText(std::string text);
  ~canvasJSONStream();
  canvasJSONStream(const canvasJSONStream&) = delete;
  canvasJSONStream& operator=(const canvasJSONStream&) = delete;

  // The next byte after white space, not consumed; -1 at the end of the input.
  int peek();

  // Skips one value (skipCanvasJSONValue). A closing delimiter where a value should begin
  // fails with "无效 JSON 分隔符: ']'" (the delimiter quoted as a character).
  Status skipValue();
  // Decodes one value.
  Result<json> readValue();

  // Walks the members of an object: the first value must be an object, else `notObject` is
  // the failure. For each member the key is read and `member` must consume its value. The
  // walk ends at the closing brace, and also when the input ends where the next member
  // would begin.
  Status walkObject(std::string_view notObject, const std::function<Status(const std::string& key)>& member);
  // Walks the elements of an array whose "[" is next: `element` must consume each value.
  // Anything but "[" fails with `notArray`.
  Status walkArray(std::string_view notArray, const std::function<Status()>& element);

 private:
  canvasJSONStream(std::FILE* file, std::string text);

  int get();
  int rawPeek();
  // Scans one value, appending its bytes to `capture` when given.
  Status scanValue(std::string* capture);
  Status scanString(std::string* capture);
  Result<std::string> readKey();

  std::FILE* file_ = nullptr;
  std::string text_;  // the input when reading from memory
  size_t pos_ = 0;
};

}  // namespace quarnel::canvas
