// A minimal HTTP/1.1 server: one request per connection, answered and closed. Enough for the
// pairing API and one approval page; not a general web server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace velmora::control {

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string path;    // the target without its query
  std::string query;   // the text after "?", or empty
  std::string body;
};

struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
};

using HttpHandler = std::function<HttpReply(const HttpRequest&)>;

struct HttpServerOptions {
  bool chunked = false;  // send bodies with Transfer-Encoding: chunked instead of Content-Length
};

// Accepts connections for ever; each one is read (head and Content-Length body, with size and
// time limits), handed to `handler` and answered with "Connection: close".
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options);

// The reason phrase of the status codes this server uses.
std::string reason_phrase(std::uint16_t status);

}  // namespace velmora::control
