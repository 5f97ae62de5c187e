#include "chat_import/wechat_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <unordered_set>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/strings_view.h"
#include "chat_import/conversation_export.h"

namespace quarnel::chat_import {
namespace {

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

// Takes a word of N - 1 bytes (a literal) off the front of `s`; the compare has a fixed length.
template <size_t N>
bool take(std::string_view& s, const char (&word)[N]) {
  if (s.size() < N - 1 || std::memcmp(s.data(), word, N - 1) != 0) return false;
  s.remove_prefix(N - 1);
  return true;
}

// What the text holds of the words that decide a type: "语音", "动画表情", and "http://" or
// "https://" (any letter case) followed by a character that is not blank. One pass over the
// bytes looks only at the first byte of each word (E8, E5 and the ":" of "://").
struct TextMarks {
  bool voice = false;
  bool sticker = false;
  bool webLink = false;
};

TextMarks markText(std::string_view text) {
  static constexpr auto kFirst = [] {
    std::array<uint8_t, 256> t{};
    t[0xE8] = 1;  // 语
    t[0xE5] = 2;  // 动
    t[':'] = 3;
    return t;
  }();
  auto lowerIs = [&](size_t at, std::string_view word) {
    for (size_t k = 0; k < word.size(); ++k) {
      const char c = text[at + k];
      if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != word[k]) return false;
    }
    return true;
  };
  TextMarks m;
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  // The word that may begin at `i` (its first byte is one of the three).
  auto look = [&](size_t i) __attribute__((always_inline)) {
    switch (kFirst[bytes[i]]) {
      case 1:  // E8 AF AD, then 音
        if (i + 6 <= text.size() && bytes[i + 1] == 0xAF && bytes[i + 2] == 0xAD && text.substr(i, 6) == "语音") {
          m.voice = true;
        }
        break;
      case 2:  // E5 8A A8, then 画表情
        if (i + 12 <= text.size() && bytes[i + 1] == 0x8A && bytes[i + 2] == 0xA8 && text.substr(i, 12) == "动画表情") {
          m.sticker = true;
        }
        break;
      case 3:
        // "://" with a non-blank character after it and the scheme before it.
        if (!m.webLink && i + 3 < text.size() && text[i + 1] == '/' && text[i + 2] == '/' && !isTimeBlank(text[i + 3]) &&
            ((i >= 4 && lowerIs(i - 4, "http")) || (i >= 5 && lowerIs(i - 5, "https")))) {
          m.webLink = true;
        }
        break;
      default:
        break;
    }
  };
  size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time: only the positions where a word's first two bytes stand (E8 AF,
  // E5 8A, ":/") are looked at; E5 and E8 begin many other characters.
  auto pair = [](__m128i v, __m128i next, char a, char b) {
    return _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(a)), _mm_cmpeq_epi8(next, _mm_set1_epi8(b)));
  };
  for (; i + 17 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(pair(v, next, static_cast<char>(0xE8), static_cast<char>(0xAF)),
                                  pair(v, next, static_cast<char>(0xE5), static_cast<char>(0x8A))),
                     pair(v, next, ':', '/'))));
    while (mask != 0) {
      look(i + static_cast<size_t>(__builtin_ctz(mask)));
      if (m.voice) return m;  // it decides before the others
      mask &= mask - 1;
    }
  }
#endif
  for (; i < text.size(); ++i) {
    look(i);
    if (m.voice) break;
  }
  return m;
}

void appendUTF8(std::string& out, char32_t r) { AppendRune(out, r); }

}  // namespace

// ---- lines ----

WeChatLineReader::WeChatLineReader(ByteReader& input, uint64_t maxLineBytes, size_t window)
    : input_(input), maxLine_(maxLineBytes), window_(std::max<size_t>(window, 1)), read_(new char[window_]) {}

size_t WeChatLineReader::FindCR(size_t from) const {
  const void* cr = from < len_ ? std::memchr(data_ + from, '\r', len_ - from) : nullptr;
  return cr != nullptr ? static_cast<size_t>(static_cast<const char*>(cr) - data_) : len_;
}

// Decodes UTF-16 units into held_, keeping an odd last byte and a high surrogate for the next
// read; at the end of the input what is left becomes U+FFFD.
void WeChatLineReader::DecodeUTF16(std::string_view bytes) {
  held_.clear();
  const bool le = encoding_ == Encoding::kUTF16LE;
  auto unit = [&](unsigned char b0, unsigned char b1) {
    const char16_t u = le ? static_cast<char16_t>(b0 | (b1 << 8)) : static_cast<char16_t>((b0 << 8) | b1);
    if (highSurrogate_ != 0) {
      if (u >= 0xDC00 && u <= 0xDFFF) {
        appendUTF8(held_, 0x10000 + ((char32_t(highSurrogate_) - 0xD800) << 10) + (char32_t(u) - 0xDC00));
        highSurrogate_ = 0;
        return;
      }
      appendUTF8(held_, 0xFFFD);  // a high surrogate without its pair
      highSurrogate_ = 0;
    }
    if (u >= 0xD800 && u <= 0xDBFF) {
      highSurrogate_ = u;
    } else if (u >= 0xDC00 && u <= 0xDFFF) {
      appendUTF8(held_, 0xFFFD);  // a low surrogate alone
    } else {
      appendUTF8(held_, u);
    }
  };
  size_t i = 0;
  if (oddByte_ && !bytes.empty()) {
    unit(static_cast<unsigned char>(odd_), static_cast<unsigned char>(bytes[0]));
    oddByte_ = false;
    i = 1;
  }
  for (; i + 1 < bytes.size(); i += 2) unit(static_cast<unsigned char>(bytes[i]), static_cast<unsigned char>(bytes[i + 1]));
  if (i < bytes.size()) {
    oddByte_ = true;
    odd_ = bytes[i];
  }
  if (eof_) {
    if (highSurrogate_ != 0) appendUTF8(held_, 0xFFFD);
    if (oddByte_) appendUTF8(held_, 0xFFFD);  // an odd last byte
    highSurrogate_ = 0;
    oddByte_ = false;
  }
}

// Replaces the window with the next read (the window is used up when this is called).
Status WeChatLineReader::Fill() {
  pos_ = 0;
  len_ = 0;
  auto n = input_.Read(read_.get(), window_);
  if (!n) return Fail(n.error());
  if (*n == 0) eof_ = true;
  std::string_view got(read_.get(), *n);
  if (encoding_ == Encoding::kUnknown) {
    // The byte-order mark decides; wait for three bytes unless the input is shorter.
    held_.append(got);
    if (held_.size() < 3 && !eof_) return Ok();
    if (HasPrefix(held_, "\xEF\xBB\xBF")) {
      held_.erase(0, 3);
      encoding_ = Encoding::kUTF8;
    } else if (HasPrefix(held_, "\xFF\xFE")) {
      encoding_ = Encoding::kUTF16LE;
    } else if (HasPrefix(held_, "\xFE\xFF")) {
      encoding_ = Encoding::kUTF16BE;
    } else {
      encoding_ = Encoding::kUTF8;
    }
    if (encoding_ == Encoding::kUTF8) {
      data_ = held_.data();
      len_ = held_.size();
    } else {
      const std::string start = held_.substr(2);
      DecodeUTF16(start);
      data_ = held_.data();
      len_ = held_.size();
    }
  } else if (encoding_ == Encoding::kUTF8) {
    data_ = read_.get();
    len_ = *n;
  } else {
    DecodeUTF16(got);
    data_ = held_.data();
    len_ = held_.size();
  }
  cr_ = FindCR(0);
  // From after the window's first line end to its last: line ends are ASCII, so the lines
  // between them are well-formed when the whole stretch is.
  checkedFrom_ = checkedTo_ = 0;
  const void* firstNL = std::memchr(data_, '\n', cr_);
  const size_t first = firstNL != nullptr ? static_cast<size_t>(static_cast<const char*>(firstNL) - data_) : cr_;
  if (first < len_) {
    const void* lastNL = ::memrchr(data_, '\n', len_);
    const void* lastCR = ::memrchr(data_, '\r', len_);
    const size_t last = std::max(lastNL != nullptr ? static_cast<size_t>(static_cast<const char*>(lastNL) - data_) : 0,
                                 lastCR != nullptr ? static_cast<size_t>(static_cast<const char*>(lastCR) - data_) : 0);
    if (last > first && ValidUTF8(std::string_view(data_ + first + 1, last - first - 1))) {
      checkedFrom_ = first + 1;
      checkedTo_ = last;
    }
  }
  return Ok();
}

Result<bool> WeChatLineReader::Next(std::string& line) {
  std::string_view view;
  auto more = Next(view);
  if (!more) return more;
  line.assign(view);
  return more;
}

Result<bool> WeChatLineReader::Next(std::string_view& line) {
  gathered_.clear();
  line = {};
  lastChecked_ = false;
  for (;;) {
    if (pos_ >= len_) {
      if (eof_) {
        line = gathered_;
        return !gathered_.empty();
      }
      if (auto st = Fill(); !st) return Fail(st.error());
      continue;
    }
    if (skipLF_) {
      skipLF_ = false;
      if (data_[pos_] == '\n') {
        ++pos_;
        continue;
      }
    }
    if (cr_ < pos_) cr_ = FindCR(pos_);
    // "\n" searched only up to the next "\r": each byte is looked at once per window.
    const char* from = data_ + pos_;
    const void* nl = std::memchr(from, '\n', cr_ - pos_);
    const size_t end = nl != nullptr ? static_cast<size_t>(static_cast<const char*>(nl) - data_) : cr_;
    const size_t n = end - pos_;
    if (gathered_.size() + n > maxLine_) return Fail(exportError(kExportLimitExceeded));
    if (end < len_) {
      skipLF_ = data_[end] == '\r';
      pos_ = end + 1;
      if (gathered_.empty()) {
        line = std::string_view(from, n);
        lastChecked_ = checkedTo_ > 0 && end - n >= checkedFrom_ && end <= checkedTo_;
      } else {
        gathered_.append(from, n);
        line = gathered_;
      }
      return true;
    }
    gathered_.append(from, n);
    pos_ = len_;
  }
}

void trimChatBlankLines(std::string& text) {
  const size_t b = text.find_first_not_of('\n');
  if (b == std::string::npos) {
    text.clear();
  } else {
    text.resize(text.find_last_not_of('\n') + 1);
    if (b > 0) text.erase(0, b);
  }
}

// ---- lines of a message header ----

bool parseWeChatSenderLine(std::string_view line, std::string& sender) {
  // Most lines are ruled out by their first byte: neither "·" (C2 B7) nor the start of a
  // blank (ASCII, or the lead bytes C2, E1, E2, E3 of the Unicode spaces).
  if (line.empty()) return false;
  const auto first = static_cast<unsigned char>(line[0]);
  if (first < 0x80 ? !(first == ' ' || (first >= '\t' && first <= '\r'))
                   : !(first == 0xC2 || first == 0xE1 || first == 0xE2 || first == 0xE3)) {
    return false;
  }
  // "·" first: no blank before it to trim (the trim at the end is the same for both).
  const std::string_view t = first == 0xC2 && line.starts_with("\xC2\xB7") ? line : TrimSpaceView(line);
  if (!t.starts_with("\xC2\xB7")) return false;
  const std::string_view rest = TrimSpaceView(t.substr(2));
  if (rest.empty()) return false;
  sender.assign(rest);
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

namespace {

// The last minute a time line named and whether it was a real local time: messages come in runs
// of the same minute and the zone lookup is costly.
struct WeChatTimeMemo {
  int64_t key = -1;
  bool valid = false;
};

bool realLocalTime(int year, int month, int day, int hour, int minute);

// isValidWeChatMessageTime with the last answer kept in `memo`, which its holder drops when the
// zone may have changed.
bool validWeChatMessageTime(std::string_view line, WeChatTimeMemo& memo) {
  // A time line begins with a digit, after blanks.
  if (line.empty()) return false;
  const auto first = static_cast<unsigned char>(line[0]);
  if (!(first >= '0' && first <= '9') && !(first < 0x80 ? isTimeBlank(static_cast<char>(first)) || first == '\v'
                                                          : first == 0xC2 || (first >= 0xE1 && first <= 0xE3))) {
    return false;
  }
  const std::string_view t = TrimSpaceView(line);
  int year = 0, month = 0, day = 0, hour = 0, minute = 0;
  if (!matchWeChatTimePattern(t, year, month, day, hour, minute)) return false;
  const int64_t key = ((((int64_t(year) * 100 + month) * 100 + day) * 100 + hour) * 100) + minute;
  if (key != memo.key) {
    memo.valid = realLocalTime(year, month, day, hour, minute);
    memo.key = key;
  }
  return memo.valid;
}

bool realLocalTime(int year, int month, int day, int hour, int minute) {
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
  return localtime_r(&when, &back) != nullptr && back.tm_year + 1900 == year && back.tm_mon + 1 == month &&
         back.tm_mday == day && back.tm_hour == hour && back.tm_min == minute;
}

}  // namespace

bool isValidWeChatMessageTime(std::string_view line) {
  // The last answer is kept per thread for as long as the TZ setting stays the same.
  thread_local WeChatTimeMemo memo;
  thread_local std::string lastTZ;
  const char* tzEnv = std::getenv("TZ");
  const std::string_view tz = tzEnv != nullptr ? std::string_view(tzEnv) : std::string_view("\x01unset");
  if (tz != lastTZ) {
    memo = WeChatTimeMemo();
    lastTZ.assign(tz);
  }
  return validWeChatMessageTime(line, memo);
}

// ---- classification ----

std::pair<std::string, std::string> classifyWeChatMessage(std::string_view rawText, const WeChatAssetMatcher& assets) {
  const std::string_view text = TrimSpaceView(rawText);
  const std::string asset = assets.Match(text);
  std::string ext;
  if (const size_t dot = asset.rfind('.'); dot != std::string::npos && asset.find('/', dot) == std::string::npos) {
    ext = ToLower(std::string_view(asset).substr(dot));
  }
  auto isOneOf = [&](std::initializer_list<std::string_view> exts) {
    return !ext.empty() && std::find(exts.begin(), exts.end(), ext) != exts.end();
  };
  // The bracketed marks all begin with "[".
  const bool bracket = !text.empty() && text[0] == '[';
  auto marked = [&](std::string_view mark) { return bracket && HasPrefix(text, mark); };
  if (marked("[图片]") || isOneOf({".png", ".jpg", ".jpeg", ".gif", ".webp", ".heic"})) return {"image", asset};
  if (marked("[视频]") || isOneOf({".mp4", ".mov", ".m4v", ".webm"})) return {"video", asset};
  if (marked("[文件]") || !asset.empty()) return {"file", asset};
  const TextMarks marks = markText(text);
  if (marked("[语音]") || marks.voice) return {"voice", ""};
  if (marked("[动画表情]") || marks.sticker) return {"sticker", ""};
  if (marked("[视频号]")) return {"channel", ""};
  if (marked("[链接]")) return {"link", ""};
  if (marks.webLink) return {"link", ""};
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
                                         const ChatParseLimits& limits, size_t window) {
  WeChatChat chat;
  chat.schemaVersion = 1;
  auto scan = scanWeChatTextReader(
      reader, assets, limits,
      [&chat](WeChatMessage&& m) {
        chat.messages.push_back(std::move(m));
        return Ok();
      },
      window);
  if (!scan) return Fail(scan.error());
  chat.participants = std::move(scan->participants);
  return chat;
}

Result<WeChatTextScan> scanWeChatTextReader(ByteReader& reader, const WeChatAssetMatcher& assets,
                                           const ChatParseLimits& limits, const WeChatMessageSink& sink,
                                           size_t window) {
  WeChatTextScan scan;
  std::unordered_set<std::string> seen;  // the participants, for the look-up
  WeChatLineReader lines(reader, limits.maxLineBytes, window);
  WeChatTimeMemo times;
  // The line before the current one, kept until the next shows whether the two begin a message.
  // Only a sender line is copied: any other line goes on the current message's text at once,
  // its newline and its check against the limits waiting for the next line as before.
  bool hasPending = false;
  bool pendingIsSender = false;
  bool pendingInBody = false;
  size_t pendingSize = 0;
  std::string pending;
  std::string pendingSender;
  bool hasCurrent = false;
  WeChatMessage current;
  std::string& body = current.text;  // the message's text as it is read
  uint64_t total = 0;

  // The pending line joins the text, followed by a newline when another line came after it.
  auto settlePending = [&](bool newline) -> Status {
    const uint64_t add = (pendingInBody ? pendingSize : pending.size()) + (newline ? 1 : 0);
    const size_t before = pendingInBody ? body.size() - pendingSize : body.size();
    if (before + add > limits.maxTextBytes) return Fail(exportError(kExportLimitExceeded));
    total += add;
    if (total > limits.maxTotalBytes) return Fail(exportError(kExportLimitExceeded));
    if (!pendingInBody) body += pending;
    if (newline) body += '\n';
    return Ok();
  };
  // The text without its leading and trailing blank lines, classified; the message goes to the sink.
  auto finish = [&]() -> Status {
    trimChatBlankLines(body);
    auto [type, asset] = classifyWeChatMessage(current.text, assets);
    current.type = std::move(type);
    current.assetPath = std::move(asset);
    const bool known = !scan.participants.empty() && scan.participants.back() == current.sender;
    if (!known && seen.insert(current.sender).second) scan.participants.push_back(current.sender);
    ++scan.messages;
    hasCurrent = false;
    auto st = sink(std::move(current));
    resetWeChatMessage(current);
    return st;
  };

  std::string_view line;
  for (;;) {
    auto more = lines.Next(line);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (!lines.LastLineValidUTF8() && !ValidUTF8(line)) return Fail(Error(kChatTextEncoding));
    if (hasPending && pendingIsSender && validWeChatMessageTime(line, times)) {
      if (hasCurrent) {
        if (auto st = finish(); !st) return Fail(st.error());
      }
      if (scan.messages >= limits.maxMessages) return Fail(exportError(kExportMessageLimitExceeded));
      current.index = static_cast<int64_t>(scan.messages) + 1;
      setWeChatMessageId(current.id, current.index);
      current.sender.swap(pendingSender);  // read again from the next sender line
      current.timeRaw.assign(TrimSpaceView(line));
      hasCurrent = true;
      hasPending = false;
      pending.clear();
      continue;
    }
    if (hasPending && hasCurrent) {
      if (auto st = settlePending(true); !st) return Fail(st.error());
    }
    hasPending = true;
    pendingIsSender = parseWeChatSenderLine(line, pendingSender);
    pendingInBody = !pendingIsSender && hasCurrent;
    if (pendingInBody) {
      body.append(line);
      pendingSize = line.size();
    } else if (pendingIsSender) {
      pending.assign(line);
    }
  }
  if (hasPending && hasCurrent) {
    if (auto st = settlePending(false); !st) return Fail(st.error());
  }
  if (hasCurrent) {
    if (auto st = finish(); !st) return Fail(st.error());
  }
  return scan;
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

Result<WeChatTextCandidates> findWeChatTextCandidates(const std::string& folder) {
  WalkResult walk;
  if (auto st = walkFolder(folder, "", walk); !st) return Fail(st.error());
  std::stable_sort(walk.candidates.begin(), walk.candidates.end(), [](const std::string& a, const std::string& b) {
    const bool pa = isPreferredName(a), pb = isPreferredName(b);
    if (pa != pb) return pa;
    return a < b;
  });
  return WeChatTextCandidates{std::move(walk.candidates), std::move(walk.assets)};
}

bool holdsWeChatConversationExport(const std::string& folder) {
  struct stat st {};
  const std::string manifest = path::Join({folder, kConversationManifestName});
  return ::stat(manifest.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool endsWeChatTextDetection(const CancelToken& ctx, const Error& e) {
  if (ctx.Done() && (isCancelled(e) || isDeadlineExceeded(e))) return true;
  return e.message() == kExportMessageLimitExceeded || e.message() == kExportLimitExceeded;
}

Result<std::pair<WeChatChat, std::string>> detectAndParseWeChatChatContext(const CancelToken& ctx,
                                                                           const std::string& folder,
                                                                           const ChatParseLimits& limits) {
  if (holdsWeChatConversationExport(folder)) return parseWeChatConversationArchiveContext(ctx, folder, limits);
  auto walk = findWeChatTextCandidates(folder);
  if (!walk) return Fail(walk.error());
  if (walk->texts.empty()) return Fail(Error(kNoChatText));
  const WeChatAssetMatcher matcher(walk->assets);
  // The chat with the most messages wins, the first of equals. Only the chat in the lead is
  // kept: the others are counted with a scan that keeps nothing, and a count that beats the
  // lead is read again in full.
  WeChatChat kept;  // the chat of the last full read
  auto readFile = [&](const std::string& rel, bool keep) -> Result<size_t> {
    auto full = safeJoin(folder, {rel});
    if (!full) return Fail(full.error());
    UniqueFD fd(::open(full->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.ok()) return Fail(Error::System("open", *full, errno));
    FDReader file(fd.get(), *full);
    weChatContextReader reader(ctx, file);
    if (keep) {
      auto chat = parseWeChatTextReader(reader, matcher, limits);
      if (!chat) return Fail(chat.error());
      kept = std::move(*chat);
      return kept.messages.size();
    }
    auto scan = scanWeChatTextReader(reader, matcher, limits, [](WeChatMessage&&) { return Ok(); });
    if (!scan) return Fail(scan.error());
    return scan->messages;
  };
  // A file that cannot be read or holds no chat is passed over; cancellation and the limits
  // end the detection.
  auto fatal = [&](const Error& e) { return endsWeChatTextDetection(ctx, e); };
  bool found = false;
  std::pair<WeChatChat, std::string> best;
  for (const auto& rel : walk->texts) {
    const bool keep = !found;
    auto count = readFile(rel, keep);
    if (!count) {
      if (fatal(count.error())) return Fail(count.error());
      continue;
    }
    if (*count == 0 || (found && *count <= best.first.messages.size())) continue;
    if (!keep) {
      count = readFile(rel, true);
      if (!count) {
        if (fatal(count.error())) return Fail(count.error());
        continue;
      }
    }
    best = {std::move(kept), rel};
    kept = WeChatChat();
    found = true;
  }
  if (!found) return Fail(Error(kNoChatHeader));
  return best;
}

}  // namespace quarnel::chat_import
