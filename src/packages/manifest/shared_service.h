// Rules that app hosting applies to web apps and that the manifest and build checks share:
// the shared-service declaration and the lexical "path within root" test.
#pragma once

#include <string_view>

#include "base/error.h"
#include "packages/manifest/record.h"

namespace quarnel::packages {

// A shared service's `url` must be an explicit HTTPS folder entry: a URL with a host, no
// user information, query, fragment or escaped path form, a path ending in "/" without
// backslash, CR, LF or ".."; "http" only for the hosts 127.0.0.1 and ::1 (else "共享服务必须
// 是明确的 HTTPS 目录入口"). `actions`: 1 to 32 (else "共享服务需要声明允许的 actions"), each
// matching ^[a-z][a-z0-9_-]{0,31}$ and listed once (else "共享服务 action 无效或重复").
Status validateWebSharedService(const WebSharedServiceSpec& service);

// Whether the cleaned path is the cleaned root or below it; purely lexical, no file access.
bool webPathWithin(std::string_view path, std::string_view root);

}  // namespace quarnel::packages
