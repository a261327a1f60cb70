#include "metrics/metrics_endpoint.hpp"

#include <fmt/format.h>

#include <chrono>

#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent::metrics {
namespace {

constexpr std::string_view CANNOT_SERVE = "cannot serve metrics on {}";
#ifdef _WIN32
constexpr std::string_view PORT_TAKEN =
    "port {} is taken by another program or reserved by Windows; choose another with --metrics ADDR (or VELMORA_METRICS)";
// Windows' SO_REUSEADDR would let this socket share a port that another program listens on;
// exclusive use refuses it instead, as Linux does.
using ExclusiveAddressUse = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
#else
constexpr std::string_view PORT_TAKEN =
    "port {} is taken by another program; choose another with --metrics ADDR (or VELMORA_METRICS)";
#endif
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

bool port_taken(const asio::error_code& ec) {
#ifdef _WIN32
  // Windows answers a port held for another program's exclusive use, or reserved, with "access
  // denied", which says nothing of the port to the user.
  if (ec == asio::error::access_denied) return true;
#endif
  return ec == asio::error::address_in_use;
}

// Scrapers send a few hundred bytes and no body; anything much larger is not one of them.
constexpr http::HttpServerOptions ENDPOINT_OPTIONS{
    .max_head = 8 * 1024, .max_body = 0, .deadline = METRICS_REQUEST_DEADLINE, .max_open = 16,
    .name = "metrics endpoint", .log_target = log::targets::agent};

}  // namespace

Result<asio::ip::tcp::acceptor> open_metrics_endpoint(const asio::any_io_executor& executor,
                                                      const asio::ip::tcp::endpoint& address) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(address.protocol(), ec);
#ifdef _WIN32
  // Windows' SO_REUSEADDR (which Asio's acceptor sets when it is made with an endpoint) lets
  // another program bind the same port and take its connections; the port is kept to this one.
  if (!ec) acceptor.set_option(ExclusiveAddressUse(true), ec);
#else
  // Elsewhere it only lets a restarted agent bind while the old connections wait out TIME_WAIT.
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
#endif
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (port_taken(ec)) {
    return fail(Error(fmt::format(PORT_TAKEN, address.port())).context(fmt::format(CANNOT_SERVE, socket_address_text(address))));
  }
  if (ec) return fail(Error(ec.message()).context(fmt::format(CANNOT_SERVE, socket_address_text(address))));
  return acceptor;
}

asio::awaitable<http::HttpReply> answer_metrics_request(const http::HttpRequest& request,
                                                        const SessionStatusReceiver& status) {
  // The path is judged before the method: a POST to an unknown path gets 404, a POST to /metrics
  // 405.
  if (request.path != "/metrics" && request.path != "/ready") {
    co_return http::HttpReply{404, std::string(PLAIN_TEXT), "not found\n"};
  }
  if (request.method != "GET") co_return http::HttpReply{405, std::string(PLAIN_TEXT), "only GET\n"};
  if (request.path == "/ready") {
    // Readiness needs only the state, so this path does not wait for the connection's figures to
    // be sampled.
    const bool connected = std::holds_alternative<connection_state::Connected>(status.snapshot().state);
    if (connected) co_return http::HttpReply{200, std::string(PLAIN_TEXT), "ready\n"};
    co_return http::HttpReply{503, std::string(PLAIN_TEXT), "not connected to an edge\n"};
  }
  auto snapshot = co_await take_snapshot(status);
  co_return http::HttpReply{200, std::string(EXPOSITION_CONTENT_TYPE), render_metrics(snapshot)};
}

asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor acceptor, SessionStatusReceiver status) {
  // The answer coroutine refers to the handler's own copy of `status`, so the handler must outlive
  // every answer it has started.
  http::HttpHandler handler = [status](const http::HttpRequest& request) {
    return answer_metrics_request(request, status);
  };
  co_await http::serve_http(std::move(acceptor), std::move(handler), ENDPOINT_OPTIONS);
}

}  // namespace velmora::agent::metrics
