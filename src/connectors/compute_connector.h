// The compute-server (ComfyUI) connector's pieces the connector manager relies on before the
// compute family itself exists: the check of a server's base URL.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/url.h"

namespace quarnel::connectors {

// The trimmed text parsed as an http or https URL with a host. Otherwise the recoverable
// connector error COMPUTE_INVALID_BASE_URL for "compute": "Base URL 必须是有效的 http 或
// https 地址" (with the parse failure as cause when parsing failed), or "Base URL 不能包含账号、
// 查询参数或片段" for a URL with user information, a query or a fragment.
Result<net::URL> validCanvasComputeBaseURL(std::string_view text);

// The stable tools of the logical compute connector. The compute family brings them; until
// it is built the list is empty.
std::vector<json> canvasComputeStableTools();
// The stable tool a name means: trimmed, a leading "cx_compute__" dropped, the rest equal to
// a stable tool's name; the bare action name and its record. Nothing while the list is empty.
std::optional<std::pair<std::string, json>> canvasComputeStableTool(std::string_view toolName);

}  // namespace quarnel::connectors
