// Request templates of a cloud model service, read from the official cURL examples a user
// pastes: the commands are found in free text, split into words like a POSIX shell (without
// any expansion), a fixed set of cURL options is understood and every other one refused with
// a message that says what to rewrite. Credentials are found wherever an example carries them
// (headers, query, form-encoded or JSON body, multipart fields, --user), replaced by the
// placeholder "{{token}}" and kept aside, so that the literal can become the service token.
// A display copy of the text shows every example in one canonical cURL form with every
// credential masked.
//
// Every operation is a pure function of its arguments and may run on any number of threads.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "base/net/url.h"

namespace quarnel::connectors {

// One stored request template; kept in the service's configuration (JSON keys in comments).
struct CanvasCloudRequestExample {
  std::string ID;                                  // "id": "request-<1-based position>"
  std::string Method;                              // "method": upper case
  std::string URL;                                 // "url"
  std::map<std::string, std::string> Headers;      // "headers", canonical names; omitted when empty
  std::string Body;                                // "body", omitted when empty
  std::map<std::string, std::string> Form;         // "form": multipart fields; omitted when empty
  std::map<std::string, bool> FormLiteral;         // "formLiteral": --form-string names; omitted when empty
  bool FollowRedirects = false;                    // "followRedirects"
  std::string RedirectMethod;                      // "redirectMethod"

  bool operator==(const CanvasCloudRequestExample&) const = default;
};
ordered_json canvasCloudRequestExampleToJSON(const CanvasCloudRequestExample& example);
Result<CanvasCloudRequestExample> canvasCloudRequestExampleFromJSON(const json& value);

// The part of a service's configuration that the examples fill.
struct CanvasCloudInstanceConfig {
  std::string Instructions;                        // "instructions": the masked display copy
  std::vector<CanvasCloudRequestExample> Examples; // "examples", in the order of the text
  std::string TestedAt;                            // "testedAt"
};

// Bounds of one instructions text.
inline constexpr size_t kCloudInstructionsMaxBytes = 131072;
inline constexpr size_t kCloudMaxExamples = 20;
inline constexpr size_t kCloudTokenMaxBytes = 8192;

// Reads an instructions text and an optional token text into a new configuration and the
// service token: the trimmed token text when not blank, else the credential literal of the
// examples, else "". Nothing is returned on failure; a single example's failure reads
// "第 N 条示例：<message>" with the credentials found so far masked.
struct CloudInstructionsResult {
  CanvasCloudInstanceConfig config;
  std::string token;
};
Result<CloudInstructionsResult> parseCloudInstructions(std::string_view instructions, std::string_view token);

// The command texts of the text: a line whose trimmed form (a leading "$ " prompt aside) is
// "curl" or "curl.exe", alone or followed by a blank, starts one; it goes on over the lines
// that a trailing backslash or an open quote carries it to.
Result<std::vector<std::string>> cloudCurlBlocks(std::string_view text);

// POSIX-shell words without expansion of any kind; quotes, backslashes, comments and line
// continuations as the shell reads them; "&", ";", "<", ">", "`" and "|" outside quotes are
// refused.
Result<std::vector<std::string>> cloudShellWords(std::string_view text);

// The shell words of a command with option clusters ("-sSL", "-XPOST") and long options with
// "=" ("--data=x") taken apart; arguments of options are left as they are.
Result<std::vector<std::string>> cloudCurlWords(std::string_view command);

// Reads one command into `example` (position is zero-based), appending the literal
// credentials it finds to `credentials`.
Status cloudParseExample(std::string_view command, int position, std::vector<std::string>& credentials,
                         CanvasCloudRequestExample& example);

// Adds one "Name: value" header line to the example.
Status cloudExampleHeader(CanvasCloudRequestExample& example, std::string_view line,
                          std::vector<std::string>& credentials);

// The argument of --data-urlencode as cURL encodes it ("name=value" keeps the name).
Result<std::string> cloudURLEncodeData(std::string_view argument);

// The URL rule of every cloud request: an absolute URL with a host, without user
// information or fragment; HTTPS, or HTTP to localhost or a loopback address; credential
// query parameters only as "{{token}}".
Result<net::URL> cloudRequestURL(std::string_view url);

// True when the name (with "-" read as "_", any case) names a credential.
bool cloudCredentialKey(std::string_view name);
// The trimmed literal credential, or "" when the value is a placeholder ("{{token}}",
// "$VAR", "${VAR}", "YOUR_...", "<...>").
std::string cloudCredentialLiteral(std::string_view value);

// Replaces credential values of URL-encoded text ("a=1&key=x") by "{{token}}"; every other
// part stays byte for byte.
Result<std::string> cloudSanitizeURLEncoded(std::string_view text, std::vector<std::string>& credentials);
// Replaces string values of credential members, at any depth, by "{{token}}".
void cloudSanitizeCredentialFields(json& value, std::vector<std::string>& credentials);

// A header name in canonical form ("content-type" -> "Content-Type").
std::string canonicalHeaderName(std::string_view name);

// The canonical cURL text of an example.
std::string cloudFormatExample(const CanvasCloudRequestExample& example);

}  // namespace quarnel::connectors
