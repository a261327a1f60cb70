/*
 * Runs an accept loop in which each admitted connection becomes its own detached task: read the
 * head, read the body, call the handler, write the reply, close. The loop and its tasks share a
 * count of open connections, raised before a task starts and lowered by its `OpenSlot` when it
 * ends. One deadline spans the whole exchange, and a failed read ends the connection without a
 * reply.
 */
#include "velmora/http/server.hpp"

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>

#include <atomic>
#include <memory>
#include <optional>

#include "velmora/base/accept_backoff.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"

namespace velmora::http {
namespace {

using asio::ip::tcp;

// The request, or none when it is malformed or too large (the connection is then just closed).
asio::awaitable<std::optional<HttpRequest>> read_request(tcp::socket& socket, const HttpServerOptions& options) {
  std::string data;
  char chunk[4096];
  std::size_t head_end;
  while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
    // Checked before each read, so the buffer can pass the limit by at most one chunk.
    if (data.size() > options.max_head) co_return std::nullopt;
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    if (ec) co_return std::nullopt;
    data.append(chunk, n);
  }
  // The blank line may arrive in the very chunk that crosses the limit: with 16384 allowed, 16000
  // bytes held and 4096 more read, a head ending at 18000 leaves the loop and is refused here.
  if (head_end > options.max_head) co_return std::nullopt;
  auto head = parse_request_head(std::string_view(data).substr(0, head_end), options.max_body);
  if (!head) co_return std::nullopt;

  HttpRequest request = std::move(head->request);
  // The last read may have run past the blank line; those bytes are the start of the body.
  request.body = data.substr(head_end + 4);
  while (request.body.size() < head->body_length) {
    auto [ec, n] = co_await socket.async_read_some(asio::buffer(chunk), as_value);
    if (ec) co_return std::nullopt;
    request.body.append(chunk, n);
  }
  // Only ever shortens: the loop has gathered at least `body_length` bytes, and extra ones are
  // dropped because a connection serves one request.
  request.body.resize(head->body_length);
  co_return request;
}

asio::awaitable<void> exchange(tcp::socket& socket, const HttpHandler& handler, const HttpServerOptions& options) {
  auto request = co_await read_request(socket, options);
  if (!request) co_return;
  const HttpReply reply = co_await handler(*request);
  const std::string text = reply_text(reply, options.chunked);
  auto [ec, n] = co_await asio::async_write(socket, asio::buffer(text), as_value);
  if (ec) co_return;
  std::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_send, ignored);
}

// Gives its place back when the connection's task ends, however it ends.
// Move-only: the coroutine frame takes the slot over from its parameter, and only the frame's
// copy may give it back.
struct OpenSlot {
  explicit OpenSlot(std::shared_ptr<std::atomic<std::size_t>> count) : open(std::move(count)) {}
  // Moving empties the source's pointer, so the destructor of a moved-from slot leaves the count
  // alone.
  OpenSlot(OpenSlot&&) noexcept = default;
  OpenSlot& operator=(OpenSlot&&) = delete;
  // Shared ownership keeps the count alive for connections that outlast `serve_http`.
  std::shared_ptr<std::atomic<std::size_t>> open;
  ~OpenSlot() {
    if (open) open->fetch_sub(1, std::memory_order_relaxed);
  }
};

asio::awaitable<void> handle(tcp::socket socket, HttpHandler handler, HttpServerOptions options,
                             [[maybe_unused]] OpenSlot slot) {
  // `exchange` holds references to this frame's socket, handler and options, which is why `handle`
  // takes them by value.
  auto served = within(exchange(socket, handler, options), options.deadline);
  (void)co_await std::move(served);
  std::error_code ignored;
  socket.close(ignored);
}

// Takes both arguments by value so they live in the coroutine frame, independent of the lambda
// that called it.
asio::awaitable<HttpReply> answer_now(std::function<HttpReply(const HttpRequest&)> handler, HttpRequest request) {
  co_return handler(request);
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

std::string reply_text(const HttpReply& reply, bool chunked) {
  std::string text = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\n", reply.status, reason_phrase(reply.status),
                                 reply.content_type);
  if (reply.status == 405) text += "Allow: GET\r\n";
  if (!chunked) {
    text += fmt::format("Content-Length: {}\r\nConnection: close\r\n\r\n{}", reply.body.size(), reply.body);
    return text;
  }
  // Two chunks when there is enough body, so a reader that keeps only the first would be caught.
  text += "Transfer-Encoding: chunked\r\nConnection: close\r\n\r\n";
  std::string_view body = reply.body;
  const std::size_t first = body.size() / 2;
  for (std::string_view part : {body.substr(0, first), body.substr(first)}) {
    // An empty chunk would read as the end of the body, so it is skipped. "hello" is sent as "he"
    // and "llo"; a one-byte body gives a single chunk. Sizes are in hex, as chunked encoding
    // demands.
    if (!part.empty()) text += fmt::format("{:x}\r\n{}\r\n", part.size(), part);
  }
  text += "0\r\n\r\n";
  return text;
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, HttpHandler handler, HttpServerOptions options) {
  auto open = std::make_shared<std::atomic<std::size_t>>(0);
  std::error_code unknown;
  const auto local = acceptor.local_endpoint(unknown);
  AcceptBackoff backoff(options.log_target, fmt::format("{} {}", options.name,
                                                        unknown ? std::string("?") : socket_address_text(local)));
  for (;;) {
    auto [ec, socket] = co_await acceptor.async_accept(as_value);
    // Cancelling or closing the acceptor ends the loop; without this check a closed acceptor would
    // be retried as a failed accept.
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) co_return;
    if (ec) {
      co_await backoff.failed(ec);
      continue;
    }
    backoff.accepted();
    // fetch_add gives the count before this connection: with a limit of 64, a result of 63 is
    // admitted and 64 is refused, after which the place just taken is returned.
    if (open->fetch_add(1, std::memory_order_relaxed) >= options.max_open) {
      // Full: this one is refused at once rather than queued behind clients that may never finish.
      open->fetch_sub(1, std::memory_order_relaxed);
      std::error_code ignored;
      socket.close(ignored);
      continue;
    }
    // The slot is created before the task is spawned, so the place is given back even if the
    // coroutine is destroyed without having run.
    auto connection = handle(std::move(socket), handler, options, OpenSlot{open});
    asio::co_spawn(acceptor.get_executor(), std::move(connection), asio::detached);
  }
}

asio::awaitable<void> serve_http(tcp::acceptor acceptor, std::function<HttpReply(const HttpRequest&)> handler,
                                 HttpServerOptions options) {
  HttpHandler async_handler = [handler = std::move(handler)](const HttpRequest& request) {
    return answer_now(handler, request);
  };
  co_await serve_http(std::move(acceptor), std::move(async_handler), options);
}

}  // namespace velmora::http
