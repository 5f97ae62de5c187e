/*
 * Reads the launch options from the argument list, with one independent pass per option over the
 * same trimmed arguments. parseStartupOptions joins the two results, and
 * normalizeWeChatArchiveList puts a ready list of paths through the same per-path check and
 * duplicate filter. Failures come back as values whose text names the option.
 */
#include "app/launch/launch_intents.h"

#include <algorithm>

#include <fmt/core.h>

#include "base/paths.h"
#include "base/strings.h"
#include "packages/package_manager.h"

namespace quarnel::app {

namespace {

// The arguments as both passes read them: trimmed, blank ones left out.
std::vector<std::string> trimmedArgs(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  out.reserve(args.size());
  for (const auto& a : args) {
    // Blank ones go before options are paired with values, so --launch-app, a blank and notes read
    // as --launch-app with the id notes.
    std::string t = TrimSpace(a);
    if (!t.empty()) out.push_back(std::move(t));
  }
  return out;
}

// The value of a joined "<flag>=value" argument (possibly empty), or nullopt when the
// argument is not one.
std::optional<std::string> joinedValue(const std::string& arg, std::string_view flag) {
  // The length test comes first because the character after the flag is read. For
  // --launch-app=notes that is index 12, with the value starting at 13; --launch-apps has an s
  // there and is no match.
  if (arg.size() <= flag.size() || !HasPrefix(arg, flag) || arg[flag.size()] != '=') {
    return std::nullopt;
  }
  return TrimSpace(std::string_view(arg).substr(flag.size() + 1));
}

// One archive path as given to "--import-wechat": trimmed, a ".zip" of any case, cleaned.
Result<std::string> archivePath(std::string_view raw) {
  std::string p = TrimSpace(raw);
  if (p.empty() || ToLower(path::Ext(p)) != ".zip") {
    return Fail(fmt::format("{} 仅支持 ZIP 文件: {}", kImportWeChatFlag, p));
  }
  return path::Clean(p);
}

void appendUnique(std::vector<std::string>& list, std::string p) {
  // Paths are compared as cleaned text, so the caller has to run archivePath first.
  if (std::find(list.begin(), list.end(), p) == list.end()) list.push_back(std::move(p));
}

}  // namespace

Result<std::string> extractLaunchAppID(const std::vector<std::string>& args) {
  const std::vector<std::string> a = trimmedArgs(args);
  for (size_t i = 0; i < a.size(); ++i) {
    std::string id;
    if (a[i] == kLaunchAppFlag) {
      if (i + 1 >= a.size()) return Fail(fmt::format("{} 缺少 appId", kLaunchAppFlag));
      id = a[i + 1];  // already trimmed
    } else if (auto v = joinedValue(a[i], kLaunchAppFlag)) {
      id = std::move(*v);
    } else {
      continue;
    }
    // The first occurrence decides; later ones are not looked at.
    if (!packages::IsValidAppID(id)) {
      return Fail(fmt::format("{} 参数无效: {}", kLaunchAppFlag, id));
    }
    return id;
  }
  return std::string();
}

Result<std::vector<std::string>> extractWeChatArchivePaths(const std::vector<std::string>& args) {
  const std::vector<std::string> a = trimmedArgs(args);
  std::vector<std::string> out;
  for (size_t i = 0; i < a.size(); ++i) {
    std::string raw;
    if (a[i] == kImportWeChatFlag) {
      if (i + 1 >= a.size()) return Fail(fmt::format("{} 缺少 ZIP 文件路径", kImportWeChatFlag));
      // Without the extra step the value would be read again as an argument of its own.
      raw = a[++i];  // the path argument is consumed
    } else if (auto v = joinedValue(a[i], kImportWeChatFlag)) {
      raw = std::move(*v);
    } else {
      continue;
    }
    Result<std::string> p = archivePath(raw);
    if (!p) return Fail(p.error());
    appendUnique(out, std::move(*p));
  }
  return out;
}

Result<StartupOptions> parseStartupOptions(const std::vector<std::string>& args) {
  StartupOptions opts;
  // The app id is read first, so with errors in both options its error is the one returned.
  Result<std::string> id = extractLaunchAppID(args);
  if (!id) return Fail(id.error());
  Result<std::vector<std::string>> archives = extractWeChatArchivePaths(args);
  if (!archives) return Fail(archives.error());
  opts.app_id = std::move(*id);
  opts.archives = std::move(*archives);
  return opts;
}

std::optional<std::vector<std::string>> normalizeWeChatArchiveList(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& raw : paths) {
    Result<std::string> p = archivePath(raw);
    // One bad path voids the whole list, and its error text is dropped.
    if (!p) return std::nullopt;
    appendUnique(out, std::move(*p));
  }
  if (out.empty()) return std::nullopt;
  return out;
}

}  // namespace quarnel::app
