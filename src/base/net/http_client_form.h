// Outbound multipart/form-data requests whose file parts are streamed from a reader, so no
// file passes through memory whole (libcurl's MIME API; the body goes chunked).
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/net/http_client.h"

namespace quarnel::net {

struct ClientFormPart {
  std::string name;          // the form field name
  std::string value;         // a plain field's value (used when `read` is empty)
  std::string filename;      // a file part's file name
  std::string content_type;  // a file part's content type
  // A file part's content: fills up to `n` bytes and answers the count, 0 at the end. An
  // error ends the transfer, and the request fails with exactly that error.
  std::function<Result<size_t>(char* buf, size_t n)> read;
};

// DoStreamingRequest with the parts as a multipart/form-data body (random boundary; the
// request's own body and Content-Type header are not used).
Result<ClientResponse> DoStreamingFormRequest(const ClientRequest& request, const std::vector<ClientFormPart>& parts,
                                              const std::function<bool(const ClientResponse&)>& on_head,
                                              const std::function<bool(std::string_view)>& on_chunk);

}  // namespace quarnel::net
