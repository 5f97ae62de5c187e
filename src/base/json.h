// JSON encoding in the system's file and wire form, JSON files read and written atomically.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/error.h"

namespace quarnel {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Encodes like a standard indented JSON writer: two spaces per level (or compact when
// indent < 0), ": " after keys, no trailing newline, "<" ">" "&" U+2028 U+2029 written as
// \u003c \u003e \u0026 \u2028 \u2029, invalid UTF-8 replaced by U+FFFD.
std::string EncodeJSON(const json& value, int indent = 2);
std::string EncodeJSON(const ordered_json& value, int indent = 2);
// The same, failing where a standard JSON writer refuses the value: a NaN or infinite
// number ("json: unsupported value: NaN") or binary data. EncodeJSON writes null there.
// Numbers are written in their shortest form (900, 0.1, 1e+21), never with a spurious ".0".
Result<std::string> TryEncodeJSON(const json& value, int indent = 2);
Result<std::string> TryEncodeJSON(const ordered_json& value, int indent = 2);

// Parses a text as one JSON value; the parser's message on failure.
Result<json> ParseJSON(std::string_view text);
Result<ordered_json> ParseOrderedJSON(std::string_view text);

// Reads a whole file as one JSON value; the read error (e.g. "open <p>: no such file or
// directory", errno kept) or the decoder's error unchanged.
Result<json> ReadJSONFile(const std::string& path);
Result<ordered_json> ReadOrderedJSONFile(const std::string& path);

// Reads a JSON file into a record through its from_json; keys the record does not have are
// ignored; the record is untouched on failure.
template <class T>
Status ReadJSONFile(const std::string& path, T& record) {
  auto v = ReadJSONFile(path);
  if (!v) return Fail(v.error());
  try {
    T tmp = record;
    v->get_to(tmp);
    record = std::move(tmp);
  } catch (const std::exception& e) {
    return Fail(Error(e.what()));
  }
  return Ok();
}

// Large strings written by reference: a document may hold JSONTextReference(i) where the
// string texts[i] belongs, so that a large text is escaped straight from where it lives into
// the file and never copied into the document. Only the file writer below resolves them.
using JSONTexts = std::vector<std::shared_ptr<const std::string>>;
ordered_json JSONTextReference(size_t index);

// Writes the value (EncodeJSON with indent 2) atomically: parent folders made (0755), a
// temporary file "<name>.<digits>.tmp" created exclusively with mode 0600 in the target's
// folder, written, fsynced, closed and renamed over the target; the temporary file is
// removed on every failure; errors are returned unchanged.
// A value that cannot be encoded touches nothing on disk.
Status writeJSONFileAtomic(const std::string& path, const json& value);
Status writeJSONFileAtomic(const std::string& path, const ordered_json& value);
// The same for a document with text references, resolved from `texts`: the encoding is
// streamed into the temporary file in pieces (never held whole), so a value that cannot be
// encoded fails the write after the folder was made, leaving the target as it was.
Status writeJSONFileAtomic(const std::string& path, const ordered_json& value, const JSONTexts& texts);
// The same for bytes already encoded; `mode` is the file's mode.
Status WriteFileAtomic(const std::string& path, std::string_view data, unsigned mode = 0600);
// A file that must not exist yet, written in place (created exclusively, never through a
// link, with `mode`) without a sync, for a writer that makes many new files of one folder
// durable together with one SyncFileSystemOf (base/atomic_write.h) afterwards and commits
// what refers to them only then: until that sync the file may be cut or empty after a crash,
// so nothing may read it before it is referred to. A failed write removes it.
Status WriteNewFileUnsynced(const std::string& path, std::string_view data, unsigned mode = 0600);
Status writeNewJSONFileUnsynced(const std::string& path, const ordered_json& value);
// The same for the whole content of the open file `source` (read from its start in pieces of
// 1 MiB, never held whole). A failed read of the source fails the write and, when
// `sourceFailed` is given, sets it.
Status WriteFileAtomicCopy(const std::string& path, int source, unsigned mode = 0600, bool* sourceFailed = nullptr);

// Reads a whole file (binary).
Result<std::string> ReadFile(const std::string& path);

}  // namespace quarnel
