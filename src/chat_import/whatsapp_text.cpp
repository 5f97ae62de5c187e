#include "chat_import/whatsapp_text.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <re2/re2.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "base/files.h"
#include "base/paths.h"
#include "base/strings.h"
#include "base/strings_view.h"
#include "chat_import/chat_merge.h"
#include "chat_import/wechat_text.h"

namespace quarnel::chat_import {
namespace {

// The patterns of the export, compiled once and shared read-only by every
// parse.
struct WhatsAppPatterns {
  RE2 iosHeader{
      R"re(^\[(\d{1,4}[./-]\d{1,2}[./-]\d{1,4}),?\s+((?:(?:上午|下午)\s*)?\d{1,2}:\d{2}(?::\d{2})?(?:\s*(?:[AaPp][Mm]|上午|下午))?)\]\s?(.*)$)re"};
  RE2 androidHeader{
      R"re(^(\d{1,4}[./-]\d{1,2}[./-]\d{1,4}),\s*((?:(?:上午|下午)\s*)?\d{1,2}:\d{2}(?::\d{2})?(?:\s*(?:[AaPp][Mm]|上午|下午))?)\s+-\s+(.*)$)re"};
  RE2 attachment{R"re((?i)<(?:附件|attached|attachment)\s*[:：]\s*([^>]+)>|([^\n<>]+?)\s*\(file attached\))re"};
  RE2 omittedMedia{
      R"re((?i)(?:<)?(?:图像|圖片|图片|视频|影片|音频|音訊|语音|語音|贴图|貼圖|贴纸|貼紙|文档|文件|GIF\s*动态图|GIF\s*動態圖|image|video|audio|sticker|document|GIF|media)\s*(?:已被忽略|已忽略|已省略|omitted)(?:>)?)re"};
  RE2 editedMark{R"re((?i)\s*<(?:这条消息已经过编辑|此消息已编辑|这条消息已编辑|This message was edited)>\s*$)re"};
  RE2 deleted{
      R"re((?i)^(?:这条消息已被删除[。.]?|此消息已被删除[。.]?|你已删除这条消息[。.]?|This message was deleted[.]?|You deleted this message[.]?)$)re"};
  RE2 systemChinese{
      R"re(^(?:消息和通话已进行端到端加密.*|.+(?:创建了本群组|已退出|已通过群组链接加入|已通过邀请链接加入|更改电话号码为新号码.*|已置顶一条消息)|.+(?:添加了|移除了|创建了群组|更改了群组|更改了本群组|更改了群组描述|更改了此群组).+)$)re"};
  RE2 systemEnglish{
      R"re((?i)^(?:messages and calls are end.to.end encrypted.*|.+ (?:created (?:(?:this|the) )?group.*|added .+|removed .+|changed (?:the |this )?group.*|changed their phone number.*|joined using .+|left|pinned a message)|you (?:created .+|were added.*)|your security code with .+ changed.*)$)re"};
  RE2 pollOption{R"re((?i)^(?:选项|選項|OPTION)\s*[:：]\s*(.*?)(?:\s*[（(](\d+)\s*(?:票|votes?)[）)])?$)re"};
  RE2 duplicateSuffix{R"re(\s*\(\d+\)$)re"};
  RE2 link{R"re(https?://[^\s]+)re"};
};

const WhatsAppPatterns& patterns() {
  static const WhatsAppPatterns compiled;
  return compiled;
}

// Runs at start-up so that the first import does not pay for the compilation.
[[maybe_unused]] const WhatsAppPatterns& kCompiledAtStart = patterns();

constexpr std::string_view kLRM = "\xE2\x80\x8E";

// The first match of `re` in `text` (whole match), if any.
bool firstMatch(const RE2& re, std::string_view text, std::string_view& match) {
  re2::StringPiece m;
  if (!re.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, &m, 1)) return false;
  match = std::string_view(m.data(), m.size());
  return true;
}

bool partialMatch(std::string_view text, const RE2& re) {
  return RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), re);
}

// Replaces every match by nothing; answers how many there were.
int removeAll(std::string& text, const RE2& re) { return RE2::GlobalReplace(&text, re, ""); }

// The non-empty pieces of a date text between ".", "/" and "-".
std::vector<std::string_view> datePieces(std::string_view date) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (size_t i = 0; i <= date.size(); ++i) {
    if (i == date.size() || date[i] == '.' || date[i] == '/' || date[i] == '-') {
      if (i > start) out.push_back(date.substr(start, i - start));
      start = i + 1;
    }
  }
  return out;
}

// A decimal of ASCII digits only (at most nine, so no overflow).
bool decimal(std::string_view s, int& out) {
  if (s.empty() || s.size() > 9) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  out = v;
  return true;
}

void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) {
    s.replace(at, from.size(), to);
  }
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

const char* whatsAppDateOrderName(WhatsAppDateOrder order) { return order == WhatsAppDateOrder::kMDY ? "mdy" : "dmy"; }

namespace {

// The position of the first byte C2, E2 or EF (every character the cleaning changes begins with
// one of them; most lines hold none), or the size when there is none.
size_t firstCleanable(std::string_view text) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
#if defined(__SSE2__)
  const __m128i c2 = _mm_set1_epi8(static_cast<char>(0xC2));
  const __m128i e2 = _mm_set1_epi8(static_cast<char>(0xE2));
  const __m128i ef = _mm_set1_epi8(static_cast<char>(0xEF));
  for (; i + 16 <= text.size(); i += 16) {
    const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
    const auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, c2), _mm_cmpeq_epi8(v, e2)), _mm_cmpeq_epi8(v, ef))));
    if (mask != 0) return i + static_cast<size_t>(__builtin_ctz(mask));
  }
#endif
  for (; i < text.size(); ++i) {
    if (bytes[i] == 0xC2 || bytes[i] == 0xE2 || bytes[i] == 0xEF) return i;
  }
  return text.size();
}

}  // namespace

std::string cleanWhatsAppText(std::string_view text) {
  std::string out;
  appendCleanWhatsAppText(out, text);
  return out;
}

void appendCleanWhatsAppText(std::string& out, std::string_view text) {
  const size_t first = firstCleanable(text);
  out.append(text.data(), first);
  text.remove_prefix(first);
  while (!text.empty()) {
    const auto lead = static_cast<unsigned char>(text[0]);
    if (lead < 0x80) {
      out += text[0];
      text.remove_prefix(1);
      continue;
    }
    const DecodedRune r = DecodeRune(text);
    const size_t n = r.size == 0 ? 1 : r.size;
    const char32_t c = r.rune;
    if (c == 0x00A0 || c == 0x202F) {
      out += ' ';
    } else if (c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) || c == 0x2060 ||
               (c >= 0x2066 && c <= 0x2069) || c == 0xFEFF) {
      // dropped
    } else {
      out.append(text.data(), n);  // invalid bytes pass unchanged as well
    }
    text.remove_prefix(n);
  }
}

namespace {

bool startsMarked(std::string_view body) {
  while (!body.empty() && (body[0] == ' ' || body[0] == '\t')) body.remove_prefix(1);
  return HasPrefix(body, kLRM);
}

// Whether the text names the creation of a group: " created group " (any case) or "创建了群组".
bool namesGroupCreation(std::string_view text) {
  if (text.find("创建了群组") != std::string_view::npos) return true;
  constexpr std::string_view phrase = " created group ";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return std::search(text.begin(), text.end(), phrase.begin(), phrase.end(),
                     [&](char a, char b) { return lower(a) == b; }) != text.end();
}

// Where the sender ends in a header's rest, or npos when the line has no sender. Normally at
// the first colon. A group's title may hold a colon, and the title appears in two places: as
// the sender of the export's own notes on iOS ("Trip: Rome: <U+200E>Alice added Bob"), where
// the sender ends at the colon before the mark when the marked text is a note; and in the
// note of the group's creation on Android, which has no sender ("Alice created group "Trip:
// Rome"").
size_t senderEnd(std::string_view rest) {
  const size_t first = rest.find(':');
  if (first == std::string_view::npos || startsMarked(rest.substr(first + 1))) return first;
  for (size_t mark = rest.find(kLRM, first); mark != std::string_view::npos; mark = rest.find(kLRM, mark + 1)) {
    size_t colon = mark;
    while (colon > first && (rest[colon - 1] == ' ' || rest[colon - 1] == '\t')) --colon;
    if (colon == first || rest[colon - 1] != ':') continue;
    const std::string note = cleanWhatsAppText(rest.substr(mark));
    const WhatsAppPatterns& p = patterns();
    if (partialMatch(note, p.systemEnglish) || partialMatch(note, p.systemChinese)) return colon - 1;
  }
  if (namesGroupCreation(rest.substr(0, first))) return std::string_view::npos;
  return first;
}

}  // namespace

std::optional<WhatsAppHeader> parseWhatsAppHeader(std::string_view line) {
  for (;;) {
    // Marks begin with EF or E2: other lines are looked at no further here.
    const auto first = line.empty() ? 0 : static_cast<unsigned char>(line[0]);
    if ((first == 0xEF && HasPrefix(line, "\xEF\xBB\xBF")) ||
        (first == 0xE2 && (HasPrefix(line, kLRM) || HasPrefix(line, "\xE2\x80\x8F")))) {
      line.remove_prefix(3);
    } else if (HasPrefix(line, " ") || HasPrefix(line, "\t")) {
      line.remove_prefix(1);
    } else {
      break;
    }
  }
  // Both header forms begin with "[" or a digit: most continuation lines end here.
  if (line.empty() || (line[0] != '[' && (line[0] < '0' || line[0] > '9'))) return std::nullopt;
  std::string s(line);
  replaceAll(s, "\xC2\xA0", " ");
  replaceAll(s, "\xE2\x80\xAF", " ");
  const WhatsAppPatterns& p = patterns();
  WhatsAppHeader h;
  std::string rest;
  if (!RE2::PartialMatch(s, p.iosHeader, &h.date, &h.time, &rest) &&
      !RE2::PartialMatch(s, p.androidHeader, &h.date, &h.time, &rest)) {
    return std::nullopt;
  }
  std::string_view body = rest;
  if (const size_t colon = senderEnd(rest); colon != std::string::npos) {
    h.sender = TrimSpace(cleanWhatsAppText(std::string_view(rest).substr(0, colon)));
    body = std::string_view(rest).substr(colon + 1);
  }
  while (!body.empty() && (body[0] == ' ' || body[0] == '\t')) body.remove_prefix(1);
  h.marked = HasPrefix(body, kLRM);
  h.body = cleanWhatsAppText(body);
  return h;
}

std::optional<WhatsAppTime> whatsAppMessageTime(std::string_view date, std::string_view timeText,
                                                WhatsAppDateOrder order) {
  const auto pieces = datePieces(date);
  if (pieces.size() != 3) return std::nullopt;
  int a = 0, b = 0, c = 0;
  if (!decimal(pieces[0], a) || !decimal(pieces[1], b) || !decimal(pieces[2], c)) return std::nullopt;
  int year = 0, month = 0, day = 0;
  if (pieces[0].size() == 4) {
    year = a, month = b, day = c;
  } else if (order == WhatsAppDateOrder::kMDY) {
    month = a, day = b, year = c;
  } else {
    day = a, month = b, year = c;
  }
  if (year < 100) year += 2000;

  std::string t = TrimSpace(ToUpper(timeText));
  const bool afternoon = contains(t, "PM") || contains(t, "下午");
  const bool morning = contains(t, "AM") || contains(t, "上午");
  for (std::string_view word : {"PM", "下午", "AM", "上午"}) replaceAll(t, word, "");
  t = TrimSpace(t);
  const std::vector<std::string> parts = Split(t, ":");
  if (parts.size() != 2 && parts.size() != 3) return std::nullopt;
  int hour = 0, minute = 0, second = 0;
  if (!decimal(parts[0], hour) || !decimal(parts[1], minute)) return std::nullopt;
  if (parts.size() == 3 && !decimal(parts[2], second)) return std::nullopt;
  if (afternoon || morning) {
    if (hour < 1 || hour > 12) return std::nullopt;
    if (hour == 12) hour = 0;
    if (afternoon) hour += 12;
  }
  if (year < 1970 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  struct tm tm {};
  tm.tm_year = year - 1900;
  tm.tm_mon = month - 1;
  tm.tm_mday = day;
  tm.tm_hour = hour;
  tm.tm_min = minute;
  tm.tm_sec = second;
  tm.tm_isdst = -1;
  // mktime moves a day that does not exist (31 April) into the next month; the
  // date read back shows it. An hour the zone skips moves on and is kept.
  const std::time_t when = ::mktime(&tm);
  struct tm back {};
  if (localtime_r(&when, &back) == nullptr) return std::nullopt;
  if (back.tm_year + 1900 != year || back.tm_mon + 1 != month || back.tm_mday != day) return std::nullopt;
  WhatsAppTime out;
  out.unix = when;
  out.text = fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}", back.tm_year + 1900, back.tm_mon + 1,
                         back.tm_mday, back.tm_hour, back.tm_min, back.tm_sec);
  return out;
}

WhatsAppAssetIndex indexWhatsAppAssets(const std::vector<std::string>& relativePaths) {
  WhatsAppAssetIndex index;
  for (const auto& rel : relativePaths) {
    const std::string cleaned = path::Clean(rel);
    const std::string asset = path::Join({"extracted", rel});
    index["path:" + cleaned] = asset;
    auto [it, added] = index.emplace("base:" + path::Base(cleaned), asset);
    if (!added) it->second.clear();  // two files of that name: neither is meant for sure
  }
  return index;
}

std::string whatsAppMediaType(std::string_view nameOrNote) {
  const std::string lower = ToLower(nameOrNote);
  std::string_view last = lower;
  if (const size_t slash = last.rfind('/'); slash != std::string_view::npos) last.remove_prefix(slash + 1);
  if (const size_t dot = last.rfind('.'); dot != std::string_view::npos) {
    const std::string_view ext = last.substr(dot);
    auto oneOf = [&](std::initializer_list<std::string_view> exts) {
      return std::find(exts.begin(), exts.end(), ext) != exts.end();
    };
    if (oneOf({".jpg", ".jpeg", ".png", ".gif", ".bmp", ".heic", ".avif"})) return "image";
    if (oneOf({".mp4", ".mov", ".3gp", ".m4v", ".webm"})) return "video";
    if (oneOf({".opus", ".ogg", ".m4a", ".aac", ".mp3", ".wav"})) return "voice";
    if (ext == ".webp") return "sticker";
    return "file";
  }
  auto any = [&](std::initializer_list<std::string_view> words) {
    return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return contains(lower, w); });
  };
  if (any({"sticker", "贴", "貼"})) return "sticker";
  if (any({"image", "图", "圖", "gif"})) return "image";
  if (any({"video", "视频", "影片"})) return "video";
  if (any({"audio", "音", "语音", "語音"})) return "voice";
  return "file";
}

std::optional<json> parseWhatsAppPoll(std::string_view text) {
  const std::string first = TrimSpace(text.substr(0, text.find('\n')));
  if (first != "投票：" && first != "投票:" && !EqualFold(first, "POLL:")) return std::nullopt;
  const std::vector<std::string> lines = Split(text, "\n");
  const RE2& option = patterns().pollOption;
  std::vector<std::string> question;
  json options = json::array();
  for (size_t i = 1; i < lines.size(); ++i) {
    const std::string line = TrimSpace(lines[i]);
    std::string optionText, votes;
    if (RE2::PartialMatch(line, option, &optionText, &votes)) {
      json entry = {{"text", optionText}};
      int64_t count = 0;
      // A count too large for 64 bits is left out rather than failing the import.
      if (!votes.empty()) {
        auto [end, ec] = std::from_chars(votes.data(), votes.data() + votes.size(), count);
        if (ec == std::errc() && end == votes.data() + votes.size()) entry["votes"] = count;
      }
      options.push_back(std::move(entry));
    } else if (options.empty()) {
      question.push_back(line);
    }
  }
  return json{{"question", TrimSpace(JoinStrings(question, "\n"))}, {"options", std::move(options)}};
}

namespace {

// The deletion notes are under thirty bytes; a letter of them read without case may stand for a
// character of up to three (the Kelvin sign for "k"), so no longer text can be one.
constexpr size_t kLongestDeletionNote = 128;

// The edit mark ends with ">" and the blanks of RE2's \s (space, tab, line feed, form feed,
// carriage return) up to the end.
bool endsWithMarkClose(std::string_view text) {
  size_t end = text.size();
  while (end > 0 && (text[end - 1] == ' ' || text[end - 1] == '\t' || text[end - 1] == '\n' ||
                     text[end - 1] == '\f' || text[end - 1] == '\r')) {
    --end;
  }
  return end > 0 && text[end - 1] == '>';
}

// An omitted-media note holds "已" or "omitted" in any letter case (the letters of "omitted"
// fold to no character outside ASCII).
bool mayNameOmittedMedia(std::string_view text) {
  if (contains(text, "已")) return true;
  constexpr std::string_view kWord = "omitted";
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto wordAt = [&](size_t at) {
    size_t k = 0;
    while (k < kWord.size() && lower(text[at + k]) == kWord[k]) ++k;
    return k == kWord.size();
  };
  if (text.size() < kWord.size()) return false;
  const size_t last = text.size() - kWord.size();  // the last place the word may begin
  size_t at = 0;
#if defined(__SSE2__)
  // Sixteen places at a time: only where "om" stands in either case ("O" and "o" differ in the
  // bit 0x20 alone, as "M" and "m") is the rest compared.
  const auto* bytes = reinterpret_cast<const unsigned char*>(text.data());
  const __m128i caseBit = _mm_set1_epi8(0x20);
  for (; at + 16 <= last; at += 16) {
    const __m128i v = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at)), caseBit);
    const __m128i next = _mm_or_si128(_mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + at + 1)), caseBit);
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_and_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('o')), _mm_cmpeq_epi8(next, _mm_set1_epi8('m')))));
    for (; mask != 0; mask &= mask - 1) {
      if (wordAt(at + static_cast<size_t>(__builtin_ctz(mask)))) return true;
    }
  }
#endif
  for (; at <= last; ++at) {
    if (wordAt(at)) return true;
  }
  return false;
}

}  // namespace

void classifyWhatsAppMessage(WeChatMessage& m, const WhatsAppAssetIndex& assets, bool marked) {
  const WhatsAppPatterns& p = patterns();
  if (!m.details.is_object()) m.details = json::object();
  m.details["rawText"] = m.text;
  m.type = "text";
  if (m.sender.empty() || (marked && (partialMatch(m.text, p.systemChinese) || partialMatch(m.text, p.systemEnglish)))) {
    m.type = "system";
    return;
  }
  // The patterns below run only on texts that hold what each one needs (these checks leave out
  // no text a pattern would match): a text ending in ">" and RE2 blanks for the edit mark, a
  // short text for a deletion note, "<" or "(" for an attachment, "已" or "omitted" for omitted
  // media, "://" for a link.
  if (endsWithMarkClose(m.text) && removeAll(m.text, p.editedMark) > 0) m.details["edited"] = true;
  if (const std::string_view trimmed = TrimSpaceView(m.text);
      trimmed.size() <= kLongestDeletionNote && partialMatch(trimmed, p.deleted)) {
    m.type = "deleted";
    return;
  }
  if (auto poll = parseWhatsAppPoll(m.text)) {
    m.type = "poll";
    m.details["poll"] = std::move(*poll);
    return;
  }
  std::string first, second;
  if ((contains(m.text, "<") || contains(m.text, "(")) && RE2::PartialMatch(m.text, p.attachment, &first, &second)) {
    const std::string name = TrimSpace(first).empty() ? TrimSpace(second) : TrimSpace(first);
    m.type = whatsAppMediaType(name);
    std::string key = name;
    std::replace(key.begin(), key.end(), '\\', '/');
    std::string asset;
    if (auto it = assets.find("path:" + key); it != assets.end()) {
      asset = it->second;
    } else if (key.find('/') == std::string::npos) {
      if (auto base = assets.find("base:" + key); base != assets.end()) asset = base->second;
    }
    m.details["attachmentName"] = name;
    if (asset.empty()) m.details["attachmentMissing"] = true;
    m.assetPath = std::move(asset);
    removeAll(m.text, p.attachment);
    m.text = TrimSpace(m.text);
    return;
  }
  if (std::string_view note; mayNameOmittedMedia(m.text) && firstMatch(p.omittedMedia, m.text, note)) {
    m.type = whatsAppMediaType(note);
    m.details["mediaOmitted"] = true;
    removeAll(m.text, p.omittedMedia);
    m.text = TrimSpace(m.text);
    return;
  }
  if (contains(m.text, "://") && partialMatch(m.text, p.link)) m.type = "link";
}

std::string whatsAppConversationName(std::string_view fileName) {
  std::string name = path::Base(fileName);
  name.resize(name.size() - path::Ext(name).size());
  constexpr std::string_view kPrefix = "WhatsApp Chat - ";
  if (!HasPrefix(name, kPrefix)) return "";
  std::string rest = name.substr(kPrefix.size());
  RE2::Replace(&rest, patterns().duplicateSuffix, "");
  return TrimSpace(rest);
}

// ---- the two passes ----

Result<WhatsAppDateOrder> inferWhatsAppDateOrder(ByteReader& reader, const ChatParseLimits& limits, size_t window) {
  WeChatLineReader lines(reader, limits.maxLineBytes, window);
  WhatsAppDateOrder order = WhatsAppDateOrder::kDMY;
  std::string_view line;
  for (;;) {
    auto more = lines.Next(line);
    if (!more) return Fail(more.error());
    if (!*more) return order;
    const auto h = parseWhatsAppHeader(line);
    if (!h) continue;
    const auto pieces = datePieces(h->date);
    if (pieces.size() < 2 || pieces[0].size() == 4) continue;
    int first = 0, second = 0;
    if (!decimal(pieces[0], first) || !decimal(pieces[1], second)) continue;
    if (first > 12) return WhatsAppDateOrder::kDMY;
    if (second > 12) return WhatsAppDateOrder::kMDY;
    const std::string upper = ToUpper(h->time);
    if (contains(upper, "AM") || contains(upper, "PM")) order = WhatsAppDateOrder::kMDY;
  }
}

Result<WhatsAppDateOrder> inferWhatsAppDateOrder(const CancelToken& ctx, const std::string& textPath,
                                                 const ChatParseLimits& limits) {
  UniqueFD fd(::open(textPath.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!fd.ok()) return Fail(Error::System("open", textPath, errno));
  FDReader file(fd.get(), textPath);
  weChatContextReader reader(ctx, file);
  return inferWhatsAppDateOrder(reader, limits);
}

Result<WhatsAppTextScan> scanWhatsAppTextReader(ByteReader& reader, const WhatsAppAssetIndex& assets,
                                               WhatsAppDateOrder order, const ChatParseLimits& limits,
                                               const WeChatMessageSink& sink, size_t window) {
  WeChatLineReader lines(reader, limits.maxLineBytes, window);
  WhatsAppTextScan scan;
  bool open = false;
  bool marked = false;
  WeChatMessage current;
  uint64_t total = 0;

  // A line joins the text in place (after a newline unless it is the header's body); the
  // limits are checked on the text it makes.
  auto add = [&](std::string_view text, bool newline) -> Status {
    const size_t before = current.text.size();
    if (newline) {
      current.text += '\n';
      appendCleanWhatsAppText(current.text, text);
    } else {
      current.text += text;
    }
    const uint64_t more = current.text.size() - before;
    if (current.text.size() > limits.maxTextBytes) return Fail(exportError(kExportLimitExceeded));
    total += more;
    if (total > limits.maxTotalBytes) return Fail(exportError(kExportLimitExceeded));
    return Ok();
  };
  auto finish = [&]() -> Status {
    trimChatBlankLines(current.text);
    classifyWhatsAppMessage(current, assets, marked);
    if (current.type == "system" && (contains(current.text, "群组") || contains(ToLower(current.text), "group"))) {
      scan.group = true;
    }
    ++scan.messages;
    open = false;
    auto st = sink(std::move(current));
    resetWeChatMessage(current);
    return st;
  };

  std::string_view line;
  for (;;) {
    auto more = lines.Next(line);
    if (!more) return Fail(more.error());
    if (!*more) break;
    if (!lines.LastLineValidUTF8() && !ValidUTF8(line)) return Fail(Error(kWhatsAppTextEncoding));
    std::optional<WhatsAppTime> when;
    auto header = parseWhatsAppHeader(line);
    if (header) when = whatsAppMessageTime(header->date, header->time, order);
    if (when) {
      if (open) {
        if (auto st = finish(); !st) return Fail(st.error());
      }
      if (scan.messages >= limits.maxMessages) return Fail(exportError(kExportMessageLimitExceeded));
      current.index = static_cast<int64_t>(scan.messages) + 1;
      setWeChatMessageId(current.id, current.index);
      current.sender = std::move(header->sender);
      current.timeRaw = std::move(when->text);
      current.timestamp = static_cast<int64_t>(when->unix);
      current.details["originalTime"] = header->date + " " + header->time;
      marked = header->marked;
      open = true;
      if (auto st = add(header->body, false); !st) return Fail(st.error());
      continue;
    }
    if (open) {
      if (auto st = add(line, true); !st) return Fail(st.error());
    }
  }
  if (open) {
    if (auto st = finish(); !st) return Fail(st.error());
  }
  return scan;
}

Result<WeChatChat> parseWhatsAppTextReader(ByteReader& reader, const std::vector<std::string>& files,
                                           WhatsAppDateOrder order, const ChatParseLimits& limits, size_t window) {
  const WhatsAppAssetIndex assets = indexWhatsAppAssets(files);
  WeChatChat chat;
  auto scan = scanWhatsAppTextReader(
      reader, assets, order, limits,
      [&chat](WeChatMessage&& m) {
        m.text.shrink_to_fit();  // a kept text holds no more than its bytes
        chat.messages.push_back(std::move(m));
        return Ok();
      },
      window);
  if (!scan) return Fail(scan.error());
  if (scan->group) chat.conversationType = "group";
  WeChatChat merged = mergeChatCanvasChats(ChatPlatform::kWhatsApp, WeChatChat{}, std::move(chat));
  if (merged.conversationType.empty()) merged.conversationType = merged.participants.size() > 2 ? "group" : "direct";
  return merged;
}

// ---- choosing the chat text ----

namespace {

struct WhatsAppWalk {
  std::vector<std::string> files;       // every file but the resource-fork leftovers
  std::vector<std::string> candidates;  // the ".txt" files within the text bound
};

Status walkWhatsAppFolder(const CancelToken& ctx, const std::string& root, const std::string& rel, WhatsAppWalk& out) {
  const std::string dir = rel.empty() ? root : path::Join({root, rel});
  auto names = readDirNames(dir);
  if (!names) return Fail(names.error());
  for (const auto& name : *names) {
    const std::string childRel = rel.empty() ? name : rel + "/" + name;
    const std::string full = path::Join({root, childRel});
    struct stat st {};
    if (::lstat(full.c_str(), &st) != 0) return Fail(Error::System("lstat", full, errno));
    if (ctx.Done()) return Fail(ctx.Err());
    if (S_ISDIR(st.st_mode)) {
      if (auto s = walkWhatsAppFolder(ctx, root, childRel, out); !s) return s;
      continue;
    }
    if (HasPrefix(childRel, "__MACOSX/") || HasPrefix(name, "._")) continue;
    out.files.push_back(childRel);
    if (S_ISREG(st.st_mode) && ToLower(path::Ext(name)) == ".txt" &&
        static_cast<uint64_t>(st.st_size) <= kMaxChatTextFileBytes) {
      out.candidates.push_back(childRel);
    }
  }
  return Ok();
}

}  // namespace

Result<WhatsAppTextCandidates> findWhatsAppTextCandidates(const CancelToken& ctx, const std::string& folder) {
  if (ctx.Done()) return Fail(ctx.Err());
  WhatsAppWalk walk;
  if (auto st = walkWhatsAppFolder(ctx, folder, "", walk); !st) return Fail(st.error());
  std::stable_sort(walk.candidates.begin(), walk.candidates.end(), [](const std::string& a, const std::string& b) {
    const bool ca = ToLower(path::Base(a)) == "_chat.txt", cb = ToLower(path::Base(b)) == "_chat.txt";
    if (ca != cb) return ca;
    return a < b;
  });
  return WhatsAppTextCandidates{std::move(walk.files), std::move(walk.candidates)};
}

Result<std::pair<WeChatChat, std::string>> detectAndParseWhatsAppChat(const CancelToken& ctx,
                                                                      const std::string& folder,
                                                                      const ChatParseLimits& limits) {
  auto found = findWhatsAppTextCandidates(ctx, folder);
  if (!found) return Fail(found.error());
  const WhatsAppTextCandidates& walk = *found;
  UniqueFD root(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root.ok()) return Fail(Error::System("open", folder, errno));
  for (const auto& rel : walk.texts) {
    const std::string full = path::Join({folder, rel});
    // Opened beneath the folder: a link swapped in since the walk cannot lead out.
    UniqueFD fd(openBeneath(root.get(), rel));
    if (!fd.ok()) return Fail(Error::System("open", full, errno));
    FDReader orderFile(fd.get(), full);
    weChatContextReader orderReader(ctx, orderFile);
    auto order = inferWhatsAppDateOrder(orderReader, limits);
    if (!order) return Fail(order.error());
    FDReader textFile(fd.get(), full);
    weChatContextReader textReader(ctx, textFile);
    auto chat = parseWhatsAppTextReader(textReader, walk.files, *order, limits);
    if (!chat) return Fail(chat.error());
    if (chat->messages.empty()) continue;
    chat->sourceTextPath = path::Join({"extracted", rel});
    return std::pair<WeChatChat, std::string>{std::move(*chat), rel};
  }
  return Fail(Error(kNoWhatsAppChat));
}

}  // namespace quarnel::chat_import
