/*
 * Turns a listening socket into one coroutine per connection, each of which reads a request, calls
 * the handler and writes a single reply. serve_http accepts and spawns handle, which races
 * read_request against a timer, so a client that is too slow loses its connection without a reply,
 * just as one that sends a malformed request does. Connections share no state here except what
 * their copies of the handler refer to. The handler is a plain call, not awaited, so it holds its
 * thread until it returns.
 */
#include "http_server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <charconv>
#include <chrono>
#include <optional>

#include "velmora/base/as_value.hpp"

namespace velmora::control {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

// Checked before each read, so the buffer can pass this limit by up to one 4096-byte chunk before
// the request is refused.
constexpr std::size_t MAX_HEAD = 16 * 1024;
constexpr std::size_t MAX_BODY = 64 * 1024;
// A client that has not sent its whole request by then is dropped.
constexpr std::chrono::seconds REQUEST_TIME_LIMIT{10};

std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// The request, or none when it is malformed or too large (the connection is then just closed).
asio::awaitable<std::optional<HttpRequest>> read_request(tcp::socket& socket) {
  std::string data;
  char chunk[4096];
  std::size_t head_end;
  // The search covers all the data so far, so a blank line split between two reads is still found.
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    if (data.size() > MAX_HEAD) co_return std::nullopt;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    if (ec) co_return std::nullopt;
    data.append(chunk, n);
  }
  // This view and those cut from it point into data, which must stay unchanged until the headers
  // are parsed.
  std::string_view head = std::string_view(data).substr(0, head_end);
  std::string_view request_line = head.substr(0, head.find("\r\n"));

  HttpRequest request;
  auto sp1 = request_line.find(' ');
  // Passing npos on keeps the second search from wrapping round to position 0. For "GET /a?b=1
  // HTTP/1.1" the spaces are at 3 and 10, giving the target "/a?b=1", the path "/a" and the query
  // "b=1".
  auto sp2 = request_line.find(' ', sp1 == std::string_view::npos ? sp1 : sp1 + 1);
  if (sp1 == std::string_view::npos || sp2 == std::string_view::npos) co_return std::nullopt;
  request.method = std::string(request_line.substr(0, sp1));
  std::string_view target = request_line.substr(sp1 + 1, sp2 - sp1 - 1);
  auto q = target.find('?');
  request.path = std::string(target.substr(0, q));
  if (q != std::string_view::npos) request.query = std::string(target.substr(q + 1));

  std::size_t length = 0;
  for (std::size_t at = request_line.size() + 2; at < head.size();) {
    auto end = head.find("\r\n", at);
    // The last header line has no line break within head, since head stops before the blank line.
    if (end == std::string_view::npos) end = head.size();
    std::string_view line = head.substr(at, end - at);
    at = end + 2;
    auto colon = line.find(':');
    if (colon == std::string_view::npos || lower(line.substr(0, colon)) != "content-length") continue;
    auto value = trim(line.substr(colon + 1));
    auto [ptr, err] = std::from_chars(value.data(), value.data() + value.size(), length);
    // The pointer test refuses trailing text such as "12abc", and an empty value fails as an
    // error. An oversized length is refused before the rest of the body is read.
    if (err != std::errc() || ptr != value.data() + value.size() || length > MAX_BODY) co_return std::nullopt;
  }

  // The reads for the head may already have brought in some or all of the body.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < length) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    if (ec) co_return std::nullopt;
    request.body.append(chunk, n);
  }
  // Drops bytes past the declared length; with no Content-Length the body becomes empty.
  request.body.resize(length);
  co_return request;
}

std::string reply_text(const HttpReply& reply, const HttpServerOptions& options) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status, reason_phrase(reply.status),
                                 reply.content_type);
  if (!options.chunked) {
    text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", reply.body.size(), reply.body);
    return text;
  }
  // Two chunks when there is enough body, so a reader that keeps only the first would be caught.
  text += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string_view body = reply.body;
  const std::size_t first = body.size() / 2;
  for (std::string_view part : {body.substr(0, first), body.substr(first)}) {
    // An empty part must be skipped, because a chunk of size 0 ends the body. "hello" goes out as
    // "he" and "llo" with sizes 2 and 3, while a one-byte body has an empty first half and is sent
    // as one chunk.
    if (!part.empty()) text += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  text += "0\r\n\r\n";
  return text;
}

asio::awaitable<void> handle(tcp::socket socket, HttpHandler handler, HttpServerOptions options) {
  asio::steady_timer timer(socket.get_executor(), REQUEST_TIME_LIMIT);
  auto read = read_request(socket);
  auto wait = timer.async_wait(as_value);
  auto race = std::move(read) || std::move(wait);
  auto raced = co_await std::move(race);
  // Index 0 means the read finished first; it may still hold no request. The time limit covers
  // reading only, not the handler or the write.
  if (raced.index() != 0 || !std::get<0>(raced)) co_return;
  const HttpRequest& request = *std::get<0>(raced);

  // The text must live until the write completes, since asio::buffer only refers to it.
  const std::string text = reply_text(handler(request), options);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), as_value);
  if (ec) co_return;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
  socket.close(ignored);
}

}  // namespace

std::string reason_phrase(std::uint16_t status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    default: return "Status";
  }
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options) {
  while (true) {
    auto [ec, socket] = co_await acceptor.async_accept(as_value);
    // Closing or cancelling the acceptor is what ends this loop.
    if (ec == asio::error::operation_aborted) co_return;
    if (ec) continue;
    auto connection = handle(std::move(socket), handler, options);
    asio::co_spawn(acceptor.get_executor(), std::move(connection), asio::detached);
  }
}

}  // namespace velmora::control
