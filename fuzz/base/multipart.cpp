// A multipart/form-data upload as the phone bridge and the asset routes read it: the first line
// of the input is the Content-Type value, the rest the body, handed over in pieces whose size
// the input's first byte picks (so that delimiters fall across reads). The limits are small:
// 64 bytes in memory, part headers of 256 bytes, 8 parts. Whatever the bytes, the read fails
// with a message or gives kept parts whose sizes match what they hold, and no temporary file
// outlives the form.
#include <sys/stat.h>

#include <filesystem>

#include "base/net/multipart.h"
#include "fuzz_input.h"

namespace {

using quarnel::fuzz::Broken;
using namespace quarnel::net;

bool folderEmpty(const std::string& dir) {
  std::error_code ec;
  return std::filesystem::is_empty(dir, ec);
}

}  // namespace

QUARNEL_FUZZ_TARGET(multipart) {
  if (input.empty()) return;
  const size_t piece = 1 + static_cast<unsigned char>(input[0]) % 64;
  std::string_view rest = std::string_view(input).substr(1);
  const size_t nl = rest.find('\n');
  if (nl == std::string_view::npos) return;
  const std::string contentType(rest.substr(0, nl));
  const std::string body(rest.substr(nl + 1));

  auto boundary = MultipartBoundary(contentType);
  if (!boundary) {
    if (boundary.error().text().empty()) Broken("boundary failure without a message");
    return;
  }
  if (boundary->empty() || boundary->size() > 70) Broken("boundary of " + std::to_string(boundary->size()) + " bytes");

  const std::string temp = quarnel::fuzz::FreshDir("multipart");
  MultipartOptions options;
  options.fileFields = {"file", "files"};
  options.maxMemoryBytes = 64;
  options.maxPartHeaderBytes = 256;
  options.maxParts = 8;
  options.tempDir = temp;
  size_t offset = 0;
  BodyRead read = [&](char* buf, size_t n) -> quarnel::Result<size_t> {
    const size_t take = std::min({n, piece, body.size() - offset});
    std::copy_n(body.data() + offset, take, buf);
    offset += take;
    return take;
  };
  {
    auto form = ReadMultipartForm(read, *boundary, options);
    if (!form) {
      if (form.error().text().empty()) Broken("form failure without a message");
      if (!folderEmpty(temp)) Broken("temporary file left after a failed read");
      return;
    }
    size_t inMemory = 0;
    for (const auto& f : form->files) {
      if (f.field != "file" && f.field != "files") Broken("kept a part of another field: " + f.field);
      // The last element of the name sent; only a name that is all slashes keeps one.
      if (f.filename != "/" && f.filename.find('/') != std::string::npos) Broken("file name with a slash: " + f.filename);
      if (f.inFile()) {
        struct stat st{};
        if (::stat(f.tempPath.c_str(), &st) != 0) Broken("temporary file missing");
        if (st.st_size != f.size) Broken("temporary file size differs from the part's size");
        if ((st.st_mode & 077) != 0) Broken("temporary file readable by others");
        auto reader = FormFileReader::Open(f);
        if (!reader) Broken("cannot reopen a kept part: " + reader.error().text());
        int64_t total = 0;
        char buf[100];
        for (;;) {
          auto n = reader->Read(buf, sizeof buf);
          if (!n) Broken("reading a kept part failed: " + n.error().text());
          if (*n == 0) break;
          total += static_cast<int64_t>(*n);
        }
        if (total != f.size) Broken("kept part reads back a different size");
      } else {
        if (static_cast<int64_t>(f.data.size()) != f.size) Broken("part in memory with a different size");
        inMemory += f.data.size();
      }
    }
    if (inMemory > options.maxMemoryBytes) Broken("more in memory than the budget");
    if (form->files.size() > options.maxParts) Broken("more parts than the limit");
  }
  if (!folderEmpty(temp)) Broken("temporary file left after the form went");
}
