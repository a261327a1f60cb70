// A minimal HTTP/1.1 server: one request per connection, answered and closed. Enough for the local
// control plane's pairing API and the agent's metrics endpoint; not a general web server.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "velmora/http/request.hpp"

namespace velmora::http {

struct HttpReply {
  std::uint16_t status = 200;
  std::string content_type = "application/json";
  std::string body;
};

// Answers one request; may wait (the exchange's deadline still applies).
using HttpHandler = std::function<asio::awaitable<HttpReply>(const HttpRequest&)>;

struct HttpServerOptions {
  bool chunked = false;                  // bodies with Transfer-Encoding: chunked instead of Content-Length
  std::size_t max_head = 16 * 1024;      // bytes before the blank line; more closes the connection
  std::size_t max_body = 64 * 1024;      // Content-Length above this closes the connection
  std::chrono::milliseconds deadline{10'000};  // for the whole exchange: reading, answering, writing
  std::size_t max_open = 64;             // connections served at once; more are closed at once
  std::string_view name = "HTTP server";  // names the listener in the log line of failing accepts
  std::string_view log_target = "velmora_http";
};

// Accepts connections until the acceptor is closed or the task is cancelled; each one is read,
// handed to `handler` and answered with "Connection: close". A slow, oversized or malformed request
// costs only its own connection, and at most `max_open` of them are held at a time. Failed accepts
// (out of descriptors) pause the loop, longer with each failure in a row, and are logged once.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options);

// The same with a handler that answers at once.
asio::awaitable<void> serve_http(asio::ip::tcp::acceptor acceptor, std::function<HttpReply(const HttpRequest&)> handler,
                                 HttpServerOptions options);

// The reason phrase of the status codes these servers use.
std::string reason_phrase(std::uint16_t status);

// The reply's full text as `serve_http` writes it.
std::string reply_text(const HttpReply& reply, bool chunked);

}  // namespace velmora::http
