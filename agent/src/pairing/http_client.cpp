#include "pairing/http_client.hpp"

#include <fmt/format.h>

#include <asio/strand.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <optional>
#include <tuple>
#include <variant>
#include <vector>

#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/base/task_handle.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/client_stream.hpp"

namespace velmora::agent {
namespace {

using asio::ip::tcp;

constexpr std::string_view NO_ADDRESS_ERROR = "could not resolve to any address";
// Hints for a control URL whose scheme does not match the server: what was expected, what came.
constexpr std::string_view EXPECTED_TLS_GOT_HTTP = "https:// expects TLS from {}; for this server use http:// in the control URL";
constexpr std::string_view EXPECTED_TLS_GOT_REMOTE_HTTP =
    "https:// expects TLS from {}, and plain http:// is only for a control plane on this machine: check the control URL";
constexpr std::string_view EXPECTED_TLS_GOT_CLOSE =
    "{} closed the connection instead of answering the TLS handshake that https:// starts; if it speaks plain "
    "HTTP, use http:// in the control URL";
constexpr std::string_view EXPECTED_HTTP_GOT_TLS =
    "{} answered with TLS, not the plain HTTP that http:// asks for; use https:// in the control URL";
constexpr std::string_view EXPECTED_HTTP_GOT_NOTHING =
    "{} closed the connection without an HTTP answer; if it expects TLS, use https:// in the control URL";
constexpr std::size_t READ_CHUNK = 16 * 1024;

std::string duration_text(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

Error no_progress(std::chrono::milliseconds limit) {
  return Error(fmt::format("the control plane made no progress for {}", duration_text(limit)));
}

std::string host_port_text(const std::string& host, std::uint16_t port) {
  if (host.find(':') != std::string::npos) return fmt::format("[{}]:{}", host, port);
  return fmt::format("{}:{}", host, port);
}

// The addresses to try, in order: the literal itself, or what the name resolves to.
asio::awaitable<Result<std::vector<tcp::endpoint>>> addresses_of(const std::string& host, std::uint16_t port,
                                                                 std::chrono::milliseconds limit) {
  std::error_code ec;
  auto literal = asio::ip::make_address(host, ec);
  if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};

  tcp::resolver resolver(co_await asio::this_coro::executor);
  const std::string service = std::to_string(port);
  auto resolve = resolver.async_resolve(host, service, as_value);
  auto resolved = co_await within(std::move(resolve), limit);
  if (!resolved) co_return fail(no_progress(limit));
  auto& [error, results] = *resolved;
  if (error) co_return fail(error.message());
  std::vector<tcp::endpoint> endpoints;
  for (const auto& entry : results) endpoints.push_back(entry.endpoint());
  if (endpoints.empty()) co_return fail(std::string(NO_ADDRESS_ERROR));
  co_return endpoints;
}

// Tries each address in order; the last failure is the cause when none connects.
asio::awaitable<Result<tcp::socket>> connect_to(const std::string& host, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
  auto endpoints = co_await addresses_of(host, port, limit);
  const std::string where = host_port_text(host, port);
  if (!endpoints) co_return fail(endpoints.error().context(fmt::format("failed to connect to {}", where)));

  Error last(std::string{NO_ADDRESS_ERROR});
  for (const auto& endpoint : *endpoints) {
    tcp::socket socket(co_await asio::this_coro::executor);
    auto connect = socket.async_connect(endpoint, as_value);
    auto connected = co_await within(std::move(connect), limit);
    if (!connected) {
      last = no_progress(limit);
      continue;
    }
    if (auto [ec] = *connected; ec) {
      last = Error(ec.message());
      continue;
    }
    co_return std::move(socket);
  }
  co_return fail(last.context(fmt::format("failed to connect to {}", where)));
}

// A TLS record starts with its content type (20 to 23) and the major version 3.
bool looks_like_tls(std::string_view raw) {
  return raw.size() >= 3 && raw[0] >= 20 && raw[0] <= 23 && raw[1] == 3;
}

// What a plain http:// exchange that got no HTTP says about the scheme: TLS came, or nothing.
Error plain_failure(Error error, std::string_view raw, const std::string& where) {
  if (looks_like_tls(raw)) return error.with_last_cause(fmt::format(EXPECTED_HTTP_GOT_TLS, where));
  if (raw.empty()) return error.with_last_cause(fmt::format(EXPECTED_HTTP_GOT_NOTHING, where));
  return error;
}

asio::awaitable<Result<std::string>> exchange_plain(tcp::socket socket, const std::string& request,
                                                    const std::string& where, std::chrono::milliseconds limit) {
  auto write = asio::async_write(socket, asio::buffer(request), as_value);
  auto written = co_await within(std::move(write), limit);
  if (!written) co_return fail(no_progress(limit));
  if (auto [ec, n] = *written; ec) co_return fail(ec.message());

  std::string raw;
  std::vector<char> chunk(READ_CHUNK);
  while (true) {
    auto read = socket.async_read_some(asio::buffer(chunk), as_value);
    auto got = co_await within(std::move(read), limit);
    if (!got) co_return fail(no_progress(limit));
    auto [ec, n] = *got;
    raw.append(chunk.data(), n);
    if (auto within_limits = check_response_size(raw); !within_limits) co_return fail(std::move(within_limits.error()));
    if (ec == asio::error::eof) break;
    // A TLS server hangs up on a plain request, often with a reset; what it sent says which.
    if (ec == asio::error::connection_reset) co_return fail(plain_failure(Error(ec.message()), raw, where));
    if (ec) co_return fail(ec.message());
  }
  co_return raw;
}

// One configuration for every exchange: it holds no parsed certificate, each session its own.
Result<std::shared_ptr<const tls::ClientConfig>> public_roots_config() {
  static const Result<std::shared_ptr<const tls::ClientConfig>> config =
      tls::build_tls_client_config(tls::PublicRoots{});
  return config;
}

asio::awaitable<Result<std::string>> exchange_tls(tcp::socket socket, const std::string& server_name,
                                                  const std::string& request, std::chrono::milliseconds limit) {
  auto config = public_roots_config();
  if (!config) co_return fail(config.error());
  auto stream = co_await tls::ClientStream::handshake(std::move(socket), *config, server_name, limit);
  if (!stream) co_return fail(stream.error());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(request.data());
  auto written = co_await stream->write_all(std::span<const std::uint8_t>(bytes, request.size()));
  if (!written) co_return fail(written.error());
  std::string raw;
  for (;;) {
    auto got = co_await stream->read_some();
    if (!got) co_return fail(std::move(got.error()));
    if (got->empty()) co_return raw;
    raw += *got;
    if (auto within_limits = check_response_size(raw); !within_limits) co_return fail(std::move(within_limits.error()));
  }
}

// What a failed https:// handshake says about the scheme: expected TLS, and what came instead.
// Plain HTTP is suggested only where the agent would use it.
Error secure_failure(Error error, const ControlUrl& url, const std::string& where) {
  if (error.message() == tls::TLS_PLAIN_HTTP_REPLY) {
    ControlUrl plain = url;
    plain.secure = false;
    if (!check_url_transport(plain)) return error.with_last_cause(fmt::format(EXPECTED_TLS_GOT_REMOTE_HTTP, where));
    return error.with_last_cause(fmt::format(EXPECTED_TLS_GOT_HTTP, where));
  }
  if (error.message() == tls::TLS_HANDSHAKE_EOF) return error.with_last_cause(fmt::format(EXPECTED_TLS_GOT_CLOSE, where));
  return error;
}

// What a plain http:// reply that does not parse says about the scheme.
Result<HttpResponse> plain_response(std::string_view raw, const std::string& where) {
  auto parsed = parse_http_response(raw);
  if (parsed) return parsed;
  return fail(plain_failure(std::move(parsed.error()), raw, where));
}

asio::awaitable<Result<HttpResponse>> exchange(std::string control_url, std::string path, nlohmann::json body,
                                               std::chrono::milliseconds no_progress_limit) {
  auto url = parse_control_url(control_url);
  if (!url) co_return fail(url.error());
  if (auto transport = check_url_transport(*url); !transport) co_return fail(std::move(transport.error()));
  const std::string body_text = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  const std::string request = build_post_request(*url, path, body_text);

  auto socket = co_await connect_to(url->host, url->port, no_progress_limit);
  if (!socket) co_return fail(socket.error());

  const std::string where = host_port_text(url->host, url->port);
  if (url->secure) {
    auto raw = co_await exchange_tls(std::move(*socket), url->host, request, no_progress_limit);
    if (!raw) co_return fail(secure_failure(std::move(raw.error()), *url, where));
    co_return parse_http_response(*raw);
  }
  auto raw = co_await exchange_plain(std::move(*socket), request, where, no_progress_limit);
  if (!raw) co_return fail(raw.error());
  co_return plain_response(*raw, where);
}

}  // namespace

asio::awaitable<Result<HttpResponse>> post_json(std::string control_url, std::string path, nlohmann::json body,
                                                std::chrono::milliseconds no_progress_limit) {
  // Every socket and timer of the exchange lives on one strand: each step races its operation
  // against a timer, and on the multi-threaded runtime the winner's completion and the loser's
  // cancellation must not run on two threads at once.
  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto work = exchange(std::move(control_url), std::move(path), std::move(body), no_progress_limit);
  auto on_strand = run_on(std::move(strand), std::move(work));
  co_return co_await std::move(on_strand);
}

}  // namespace velmora::agent
