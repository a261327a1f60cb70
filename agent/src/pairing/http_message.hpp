// The HTTP/1.1 text of the control-plane client: the one request it sends and the reading of the
// response (status code and body).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "pairing/control_url.hpp"
#include "velmora/base/error.hpp"

namespace velmora::agent {

inline constexpr std::string_view MALFORMED_RESPONSE_ERROR = "malformed HTTP response from control plane";
inline constexpr std::string_view MISSING_STATUS_ERROR = "missing HTTP status code";

// The largest head (up to the blank line) and body (as sent, before de-chunking) of a response
// that is read: a pairing answer is a few hundred bytes, so far more than that is a broken or
// hostile control plane, and reading on would only fill the memory.
inline constexpr std::size_t MAX_RESPONSE_HEAD = 64 * 1024;
inline constexpr std::size_t MAX_RESPONSE_BODY = 64 * 1024;

// A response as the pairing flow sees it: any status code, 2xx or not, and the body as text.
struct HttpResponse {
  std::uint16_t status = 0;
  std::string body;

  friend bool operator==(const HttpResponse&, const HttpResponse&) = default;
};

// The exact request text: POST of `body` (compact JSON) to the URL's base path + `path`, with
// the Host, Content-Type, Content-Length and Connection: close headers and nothing else.
std::string build_post_request(const ControlUrl& url, std::string_view path, std::string_view body);

// Splits the head from the body at the first CR LF CR LF, takes the status code from the first
// line and de-chunks the body when a Transfer-Encoding line says chunked. Content-Length is ignored:
// the body is everything the server sent before it closed the connection.
Result<HttpResponse> parse_http_response(std::string_view raw);

// Whether what has arrived of a response so far is still within MAX_RESPONSE_HEAD and
// MAX_RESPONSE_BODY; fails with "the control plane's answer is too large: ..." naming the part
// that passed its limit.
Result<void> check_response_size(std::string_view received);

// Decodes a chunked body. Stops quietly at the first chunk that is missing, malformed or longer
// than what is left, or at the last (zero-size) chunk, and gives what it has collected.
std::string decode_chunked(std::string_view raw);

}  // namespace velmora::agent
