#include "metrics/metrics_endpoint.hpp"

#include <fmt/format.h>

#include <chrono>

#include "metrics/agent_metrics.hpp"
#include "metrics/exposition.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent::metrics {
namespace {

constexpr std::string_view CANNOT_SERVE = "cannot serve metrics on {}";
constexpr std::string_view PLAIN_TEXT = "text/plain; charset=utf-8";

// Scrapers send a few hundred bytes and no body; anything much larger is not one of them.
constexpr http::HttpServerOptions ENDPOINT_OPTIONS{
    .max_head = 8 * 1024, .max_body = 0, .deadline = std::chrono::seconds(5), .max_open = 16,
    .name = "metrics endpoint", .log_target = log::targets::agent};

}  // namespace

std::string endpoint_text(const asio::ip::tcp::endpoint& address) {
  if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
  return fmt::format("{}:{}", address.address().to_string(), address.port());
}

Result<asio::ip::tcp::acceptor> open_metrics_endpoint(const asio::any_io_executor& executor,
                                                      const asio::ip::tcp::endpoint& address) {
  asio::ip::tcp::acceptor acceptor(executor);
  asio::error_code ec;
  acceptor.open(address.protocol(), ec);
  if (!ec) acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(address, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(Error(ec.message()).context(fmt::format(CANNOT_SERVE, endpoint_text(address))));
  return acceptor;
}

asio::awaitable<http::HttpReply> answer_metrics_request(const http::HttpRequest& request,
                                                        const SessionStatusReceiver& status) {
  if (request.path != "/metrics" && request.path != "/ready") {
    co_return http::HttpReply{404, std::string(PLAIN_TEXT), "not found\n"};
  }
  if (request.method != "GET") co_return http::HttpReply{405, std::string(PLAIN_TEXT), "only GET\n"};
  if (request.path == "/ready") {
    const bool connected = std::holds_alternative<connection_state::Connected>(status.snapshot().state);
    if (connected) co_return http::HttpReply{200, std::string(PLAIN_TEXT), "ready\n"};
    co_return http::HttpReply{503, std::string(PLAIN_TEXT), "not connected to an edge\n"};
  }
  auto snapshot = co_await take_snapshot(status);
  co_return http::HttpReply{200, std::string(EXPOSITION_CONTENT_TYPE), render_metrics(snapshot)};
}

asio::awaitable<void> serve_metrics(asio::ip::tcp::acceptor acceptor, SessionStatusReceiver status) {
  http::HttpHandler handler = [status](const http::HttpRequest& request) {
    return answer_metrics_request(request, status);
  };
  co_await http::serve_http(std::move(acceptor), std::move(handler), ENDPOINT_OPTIONS);
}

}  // namespace velmora::agent::metrics
