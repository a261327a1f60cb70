// The request side of HTTP/1.1 as our small servers read it: the request line, Content-Length and
// the body, with limits on both.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::http {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query
  std::string query;   // the text after "?", or empty
  std::string body;
};

// What a head says about the request: everything but the body, and how long the body is.
struct RequestHead {
  HttpRequest request;       // body still empty
  std::size_t body_length = 0;
};

// Parses `head` (the text before the blank line, without it). None when the request line is not
// "METHOD TARGET VERSION", or Content-Length is not a number or exceeds `max_body`.
std::optional<RequestHead> parse_request_head(std::string_view head, std::size_t max_body);

}  // namespace velmora::http
