// The compute-server (ComfyUI) connector's pieces the connector manager relies on before the
// compute family itself exists: the check of a server's base URL.
#pragma once

#include <string_view>

#include "base/error.h"
#include "base/net/url.h"

namespace quarnel::connectors {

// The trimmed text parsed as an http or https URL with a host. Otherwise the recoverable
// connector error COMPUTE_INVALID_BASE_URL for "compute": "Base URL 必须是有效的 http 或
// https 地址" (with the parse failure as cause when parsing failed), or "Base URL 不能包含账号、
// 查询参数或片段" for a URL with user information, a query or a fragment.
Result<net::URL> validCanvasComputeBaseURL(std::string_view text);

}  // namespace quarnel::connectors
