// The stored name of a ZIP entry: what normalizing accepts must stay beneath the
// extraction folder — relative, slash-separated, no empty, "." or ".." segment,
// no backslash, no NUL.
#include "chat_import/archive_intake.h"
#include "fuzz_input.h"

QUARNEL_FUZZ_TARGET(chat_archive_entry) {
  using quarnel::fuzz::Broken;
  auto rel = quarnel::chat_import::normalizeWeChatArchiveEntry(input);
  if (!rel || rel->empty()) return;
  const std::string& p = *rel;
  if (p.front() == '/') Broken("absolute result: " + p);
  if (p.find('\\') != std::string::npos) Broken("backslash in result: " + p);
  if (p.find('\0') != std::string::npos) Broken("NUL in result");
  size_t start = 0;
  while (start <= p.size()) {
    size_t end = p.find('/', start);
    if (end == std::string::npos) end = p.size();
    const std::string seg = p.substr(start, end - start);
    if (seg.empty() || seg == "." || seg == "..") Broken("bad segment in result: " + p);
    start = end + 1;
  }
}
