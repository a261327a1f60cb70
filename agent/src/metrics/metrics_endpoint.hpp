// `--metrics ADDR`: the agent's HTTP endpoint. GET /metrics is the Prometheus page, GET /ready
// answers 200 while authenticated to an Edge and 503 otherwise; every other path is 404 and every
// other method 405. It shows figures only: never the token or anything else secret.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <string>
#include <string_view>

#include "session/session_status.hpp"
#include "velmora/base/error.hpp"
#include "velmora/http/server.hpp"

namespace velmora::agent::metrics {

// Where `status` looks when it is given no address, and the address the README suggests.
inline constexpr std::string_view DEFAULT_METRICS_ADDR = "127.0.0.1:9477";

// Longest one exchange may take, reading the request, answering and writing the reply: a scraper
// needs milliseconds, and a client slower than this would only hold one of the few connections.
inline constexpr std::chrono::milliseconds METRICS_REQUEST_DEADLINE = std::chrono::seconds(5);

// Listens on `address` ("127.0.0.1:9477", "[::1]:9477"). Fails with "cannot serve metrics on {}"
// and the system's reason (address in use, not an address of this machine, ...).
Result<asio::ip::tcp::acceptor> open_metrics_endpoint(const asio::any_io_executor& executor,
                                                      const asio::ip::tcp::endpoint& address);

// The reply to one request.
asio::awaitable<http::HttpReply> answer_metrics_request(const http::HttpRequest& request,
                                                        const SessionStatusReceiver& status);

// Serves until the acceptor is closed or the task is cancelled. Requests have a deadline, a size
// cap and a cap on how many are open at once, so a slow or hostile client cannot hold the agent.
asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor acceptor, SessionStatusReceiver status);

}  // namespace velmora::agent::metrics
