#include "app/launch/open_arguments.h"

#include "app/launch/launch_intents.h"
#include "base/net/http.h"
#include "base/net/url_path.h"
#include "base/strings.h"

namespace quarnel::app {

std::optional<std::string> localPathOfFileURL(std::string_view url) {
  const std::string trimmed = TrimSpace(url);
  std::string_view rest = trimmed;
  if (rest.size() < 5 || !EqualFold(rest.substr(0, 5), "file:")) return std::nullopt;
  rest.remove_prefix(5);
  rest = rest.substr(0, rest.find_first_of("?#"));
  if (HasPrefix(rest, "//")) {
    rest.remove_prefix(2);
    const size_t slash = rest.find('/');
    std::string_view host = rest.substr(0, slash);
    if (!host.empty() && !EqualFold(host, "localhost")) return std::nullopt;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }
  if (!HasPrefix(rest, "/")) return std::nullopt;
  auto decoded = net::PathUnescape(rest);
  if (!decoded || decoded->find('\0') != std::string::npos) return std::nullopt;
  return *decoded;
}

OpenArguments splitOpenArguments(const std::vector<std::string>& args) {
  OpenArguments out;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    std::string trimmed = TrimSpace(arg);
    if (trimmed == kLaunchAppFlag || trimmed == kImportWeChatFlag) {
      out.options.push_back(arg);
      if (i + 1 < args.size()) out.options.push_back(args[++i]);
      continue;
    }
    if (trimmed == kHeadlessFlag) {
      out.headless = true;
    } else if (HasPrefix(ToLower(trimmed), "quarnel://")) {
      out.urls.push_back(trimmed);
    } else if (HasPrefix(ToLower(trimmed), "file:")) {
      if (auto local = localPathOfFileURL(trimmed)) out.files.push_back(std::move(*local));
    } else if (!trimmed.empty() && trimmed[0] != '-' && HasSuffix(ToLower(trimmed), ".zip")) {
      out.files.push_back(trimmed);
    } else {
      out.options.push_back(arg);
    }
  }
  return out;
}

}  // namespace quarnel::app
