#include "chat_import/wechat_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <ctime>

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "chat_import/conversation_export.h"

namespace quarnel::chat_import {
namespace {

constexpr size_t kReadChunk = 64 * 1024;

// The blanks of a time line: space, tab, line feed, form feed, carriage return.
bool isTimeBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Reads between `min` and `max` ASCII digits from the front of `s` into `out`.
bool takeDigits(std::string_view& s, size_t min, size_t max, int& out) {
  size_t n = 0;
  int v = 0;
  while (n < s.size() && n < max && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < min) return false;
  out = v;
  s.remove_prefix(n);
  return true;
}

bool take(std::string_view& s, std::string_view word) {
  if (!s.starts_with(word)) return false;
  s.remove_prefix(word.size());
  return true;
}

// Whether the text holds "http://" or "https://" (any letter case) followed by a
// character that is not blank.
bool containsWebLink(std::string_view text) {
  auto lowerAt = [&](size_t i) {
    const char c = text[i];
    return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c;
  };
  for (size_t i = 0; i + 7 < text.size(); ++i) {
    if (lowerAt(i) != 'h' || lowerAt(i + 1) != 't' || lowerAt(i + 2) != 't' || lowerAt(i + 3) != 'p') continue;
    size_t j = i + 4;
    if (lowerAt(j) == 's') ++j;
    if (j + 3 < text.size() && text.substr(j, 3) == "://" && !isTimeBlank(text[j + 3])) return true;
  }
  return false;
}

void appendUTF8(std::string& out, char32_t r) { AppendRune(out, r); }

}  // namespace

// ---- lines ----

WeChatLineReader::WeChatLineReader(ByteReader& input, uint64_t maxLineBytes) : input_(input), maxLine_(maxLineBytes) {}

Result<size_t> WeChatLineReader::Fill() {
  char buf[kReadChunk];
  auto n = input_.Read(buf, sizeof buf);
  if (!n) return Fail(n.error());
  if (*n == 0) eof_ = true;
  raw_.append(buf, *n);
  if (encoding_ == Encoding::kUnknown) {
    // The byte-order mark decides; wait for three bytes unless the input is
    // shorter.
    if (raw_.size() < 3 && !eof_) return *n;
    if (HasPrefix(raw_, "\xEF\xBB\xBF")) {
      raw_.erase(0, 3);
      encoding_ = Encoding::kUTF8;
    } else if (HasPrefix(raw_, "\xFF\xFE")) {
      raw_.erase(0, 2);
      encoding_ = Encoding::kUTF16LE;
    } else if (HasPrefix(raw_, "\xFE\xFF")) {
      raw_.erase(0, 2);
      encoding_ = Encoding::kUTF16BE;
    } else {
      encoding_ = Encoding::kUTF8;
    }
  }
  const size_t before = decoded_.size();
  if (encoding_ == Encoding::kUTF8) {
    decoded_ += raw_;
    raw_.clear();
  } else {
    const bool le = encoding_ == Encoding::kUTF16LE;
    size_t i = 0;
    for (; i + 1 < raw_.size(); i += 2) {
      const auto b0 = static_cast<unsigned char>(raw_[i]);
      const auto b1 = static_cast<unsigned char>(raw_[i + 1]);
      const char16_t u = le ? static_cast<char16_t>(b0 | (b1 << 8)) : static_cast<char16_t>((b0 << 8) | b1);
      if (highSurrogate_ != 0) {
        if (u >= 0xDC00 && u <= 0xDFFF) {
          appendUTF8(decoded_, 0x10000 + ((char32_t(highSurrogate_) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
          highSurrogate_ = 0;
          continue;
        }
        appendUTF8(decoded_, 0xFFFD);  // a high surrogate without its pair
        highSurrogate_ = 0;
      }
      if (u >= 0xD800 && u <= 0xDBFF) {
        highSurrogate_ = u;
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        appendUTF8(decoded_, 0xFFFD);  // a low surrogate alone
      } else {
        appendUTF8(decoded_, u);
      }
    }
    raw_.erase(0, i);
    if (eof_) {
      if (highSurrogate_ != 0) appendUTF8(decoded_, 0xFFFD);
      if (!raw_.empty()) appendUTF8(decoded_, 0xFFFD);  // an odd last byte
      highSurrogate_ = 0;
      raw_.clear();
    }
  }
  return decoded_.size() - before;
}

Result<bool> WeChatLineReader::Next(std::string& line) {
  size_t scan = pos_;
  for (;;) {
    if (skipLF_) {
      if (pos_ < decoded_.size()) {
        if (decoded_[pos_] == '\n') ++pos_;
        skipLF_ = false;
        scan = pos_;
      } else if (eof_) {
        skipLF_ = false;
      } else {
        if (auto f = Fill(); !f) return Fail(f.error());
        continue;
      }
    }
    // A plain loop: find_first_of with a set of two looks each byte up in the set.
    size_t end = scan;
    while (end < decoded_.size() && decoded_[end] != '\n' && decoded_[end] != '\r') ++end;
    if (end < decoded_.size()) {
      if (end - pos_ > maxLine_) return Fail(exportError(kExportLimitExceeded));
      line.assign(decoded_, pos_, end - pos_);
      skipLF_ = decoded_[end] == '\r';
      pos_ = end + 1;
      if (pos_ >= (1u << 20) || pos_ == decoded_.size()) {
        decoded_.erase(0, pos_);
        pos_ = 0;
      }
      return true;
    }
    if (decoded_.size() - pos_ > maxLine_) return Fail(exportError(kExportLimitExceeded));
    if (eof_) {
      if (pos_ >= decoded_.size()) return false;
      line.assign(decoded_, pos_, std::string::npos);
      decoded_.clear();
      pos_ = 0;
      return true;
    }
    scan = decoded_.size();
    if (pos_ > 0) {
      decoded_.erase(0, pos_);
      scan -= pos_;
      pos_ = 0;
    }
    if (auto f = Fill(); !f) return Fail(f.error());
  }
}

// ---- lines of a message header ----

bool parseWeChatSenderLine(std::string_view line, std::string& sender) {
  const std::string t = TrimSpace(line);
  if (!HasPrefix(t, "\xC2\xB7")) return false;
  std::string rest = TrimSpace(std::string_view(t).substr(2));
  if (rest.empty()) return false;
  sender = std::move(rest);
  return true;
}

// The whole line must be: four digits "年", one or two digits "月", one or two
// digits "日", blanks, one or two digits ":", two digits. Read by hand: it runs
// once per message and a regular expression with captures cost a fifth of the
// scan.
bool matchWeChatTimePattern(std::string_view trimmed, int& year, int& month, int& day, int& hour, int& minute) {
  std::string_view s = trimmed;
  int y = 0, mo = 0, d = 0, h = 0, mi = 0;
  if (!takeDigits(s, 4, 4, y) || !take(s, "年") || !takeDigits(s, 1, 2, mo) || !take(s, "月") ||
      !takeDigits(s, 1, 2, d) || !take(s, "日"))
    return false;
  size_t blanks = 0;
  while (blanks < s.size() && isTimeBlank(s[blanks])) ++blanks;
  if (blanks == 0) return false;
  s.remove_prefix(blanks);
  if (!takeDigits(s, 1, 2, h) || !take(s, ":") || !takeDigits(s, 2, 2, mi) || !s.empty()) return false;
  year = y, month = mo, day = d, hour = h, minute = mi;
  return true;
}

bool isValidWeChatMessageTime(std::string_view line) {
  const std::string t = TrimSpace(line);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!matchWeChatTimePattern(t, year, month, day, hour, minute)) return false;
  // Messages come in runs of the same minute; the zone lookup is costly, so the last answer
  // is kept per thread for as long as the minute and the TZ setting stay the same.
  thread_local int64_t lastKey = -1;
  thread_local bool lastValid = false;
  thread_local std::string lastTZ;
  const char* tzEnv = std::getenv("TZ");
  const std::string_view tz = tzEnv != nullptr ? std::string_view(tzEnv) : std::string_view("\x01unset");
  const int64_t key = ((((int64_t(year) * 100 + month) * 100 + day) * 100 + hour) * 100) + minute;
  if (key == lastKey && tz == lastTZ) return lastValid;
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_isdst = -1;
  // mktime normalises what does not exist (a 30th of February, hour 24, a
  // minute the zone skips); reading the result back shows whether the fields
  // survived unchanged.
  const time_t when = ::mktime(&tm);
  struct tm back {};
  const bool valid = localtime_r(&when, &back) != nullptr && back.tm_year + 1900 == year && back.tm_mon + 1 == month &&
                     back.tm_mday == day && back.tm_hour == hour && back.tm_min == minute;
  lastKey = key;
  lastValid = valid;
  lastTZ.assign(tz);
  return valid;
}

// ---- classification ----

std::pair<std::string, std::string> classifyWeChatMessage(std::string_view rawText, const WeChatAssetMatcher& assets) {
  const std::string text = TrimSpace(rawText);
  const std::string asset = assets.Match(text);
  std::string ext;
  if (const size_t dot = asset.rfind('.'); dot != std::string::npos && asset.find('/', dot) == std::string::npos) {
    ext = ToLower(std::string_view(asset).substr(dot));
  }
  auto isOneOf = [&](std::initializer_list<std::string_view> exts) {
    return std::find(exts.begin(), exts.end(), ext) != exts.end();
  };
  if (HasPrefix(text, "[图片]") || isOneOf({".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic"}))
    return {"image", asset};
  if (HasPrefix(text, "[视频]") || isOneOf({".mp4", ".mov", ".m4v", ".webm"})) return {"video", asset};
  if (HasPrefix(text, "[文件]") || !asset.empty()) return {"file", asset};
  if (HasPrefix(text, "[语音]") || text.find("语音") != std::string::npos) return {"voice", ""};
  if (HasPrefix(text, "[动画表情]") || text.find("动画表情") != std::string::npos) return {"sticker", ""};
  if (HasPrefix(text, "[视频号]")) return {"channel", ""};
  if (HasPrefix(text, "[链接]")) return {"link", ""};
  if (containsWebLink(text)) return {"link", ""};
  if (!text.empty()) return {"text", ""};
  return {"unknown", ""};
}

// ---- the scan ----

Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const std::vector<std::string>& assets,
                                         const ChatParseLimits& limits) {
  WeChatAssetMatcher matcher(assets);
  return parseWeChatTextReader(reader, matcher, limits);
}

Result<WeChatChat> parseWeChatTextReader(ByteReader& reader, const WeChatAssetMatcher& assets,
                                         const ChatParseLimits& limits) {
  WeChatChat chat;
  chat.schemaVersion = 1;
  WeChatLineReader lines(reader, limits.maxLineBytes);
  bool hasPending = false;
  std::string pending;
  bool hasCurrent = false;
  WeChatMessage current;
  std::string body;
  uint64_t total = 0;

  auto appendBody = [&](const std::string& text, bool newline) -> Status {
    const uint64_t add = text.size() + (newline ? 1 : 0);
    if (body.size() + add > limits.maxTextBytes) return Fail(exportError(kExportLimitExceeded));
    total += add;
    if (total > limits.maxTotalBytes) return Fail(exportError(kExportLimitExceeded));
    body += text;
    if (newline) body += '\n';
    return Ok();
  };
  auto finish = [&] {
    size_t b = body.find_first_not_of('\n');
    if (b == std::string::npos) {
      current.text.clear();
    } else {
      const size_t e = body.find_last_not_of('\n');
      current.text = body.substr(b, e - b + 1);
    }
    body.clear();
    auto [type, asset] = classifyWeChatMessage(current.text, assets);
    current.type = std::move(type);
    current.assetPath = std::move(asset);
    if (std::find(chat.participants.begin(), chat.participants.end(), current.sender) == chat.participants.end()) {
      chat.participants.push_back(current.sender);
    }
    chat.messages.push_back(std::move(current));
    current = WeChatMessage();
    hasCurrent = false;
  };

  std::string line;
  std::string sender;
  for (;;) {
    auto more = lines.Next(line);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (!ValidUTF8(line)) return Fail(Error(kChatTextEncoding));
    if (hasPending && parseWeChatSenderLine(pending, sender) && isValidWeChatMessageTime(line)) {
      if (hasCurrent) finish();
      if (chat.messages.size() >= limits.maxMessages) return Fail(exportError(kExportMessageLimitExceeded));
      current = WeChatMessage();
      current.index = static_cast<int64_t>(chat.messages.size()) + 1;
      current.id = fmt::format("msg_{:06d}", current.index);
      current.sender = sender;
      current.timeRaw = TrimSpace(line);
      hasCurrent = true;
      hasPending = false;
      pending.clear();
      continue;
    }
    if (hasPending && hasCurrent) {
      if (auto st = appendBody(pending, true); !st) return Fail(st.error());
    }
    pending.swap(line);
    hasPending = true;
  }
  if (hasPending && hasCurrent) {
    if (auto st = appendBody(pending, false); !st) return Fail(st.error());
  }
  if (hasCurrent) finish();
  return chat;
}

// ---- choosing the text file ----

namespace {

struct WalkResult {
  std::vector<std::string> candidates;
  std::vector<std::string> assets;
};

Status walkFolder(const std::string& root, const std::string& rel, WalkResult& out) {
  const std::string dir = rel.empty() ? root : root + "/" + rel;
  auto names = readDirNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string full = dir + "/" + name;
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return Fail(Error::System("lstat", full, errno));
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkFolder(root, childRel, out); !s) return s;
      continue;
    }
    if (ToLower(path::Ext(name)) == ".txt" && static_cast<uint64_t>(st.st_size) <= kMaxChatTextFileBytes) {
      out.candidates.push_back(childRel);
    } else {
      out.assets.push_back(childRel);
    }
  }
  return Ok();
}

bool isPreferredName(const std::string& rel) {
  const std::string base = path::Base(rel);
  return base.size() == std::string("聊天记录.txt").size() && HasPrefix(base, "聊天记录") &&
         ToLower(std::string_view(base).substr(std::string("聊天记录").size())) == ".txt";
}

}  // namespace

Result<std::pair<WeChatChat, std::string>> detectAndParseWeChatChatContext(const CancelToken& ctx,
                                                                           const std::string& folder,
                                                                           const ChatParseLimits& limits) {
  struct stat mst {};
  const std::string manifest = path::Join({folder, kConversationManifestName});
  if (::stat(manifest.c_str(), &mst) == 0 && !S_ISDIR(mst.st_mode)) {
    return parseWeChatConversationArchiveContext(ctx, folder, limits);
  }
  WalkResult walk;
  if (auto st = walkFolder(folder, "", walk); !st) return Fail(st.error());
  if (walk.candidates.empty()) return Fail(Error(kNoChatText));
  std::stable_sort(walk.candidates.begin(), walk.candidates.end(), [](const std::string& a, const std::string& b) {
    const bool pa = isPreferredName(a), pb = isPreferredName(b);
    if (pa != pb) return pa;
    return a < b;
  });
  const WeChatAssetMatcher matcher(walk.assets);
  bool found = false;
  std::pair<WeChatChat, std::string> best;
  for (const auto& rel : walk.candidates) {
    auto full = safeJoin(folder, {rel});
    if (!full) continue;
    UniqueFD fd(::open(full->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) continue;
    FDReader file(fd.get(), *full);
    weChatContextReader reader(ctx, file);
    auto chat = parseWeChatTextReader(reader, matcher, limits);
    fd.reset();
    if (!chat) {
      const Error& e = chat.error();
      if (ctx.Done() && (isCancelled(e) || isDeadlineExceeded(e))) return Fail(e);
      if (e.message() == kExportMessageLimitExceeded || e.message() == kExportLimitExceeded) return Fail(e);
      continue;
    }
    if (!found || chat->messages.size() > best.first.messages.size()) {
      if (!chat->messages.empty()) {
        best = {std::move(*chat), rel};
        found = true;
      }
    }
  }
  if (!found) return Fail(Error(kNoChatHeader));
  return best;
}

}  // namespace quarnel::chat_import
