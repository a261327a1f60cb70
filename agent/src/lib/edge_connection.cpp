/*
 * Opens the QUIC connection to the Edge. The settings become a trust choice and then a TLS
 * configuration, which goes into the connect call with the address, the server name and fixed
 * transport limits. A failure at either step is returned to the caller, and nothing here retries.
 */
#include "lib/edge_connection.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "lib/display_text.hpp"
#include "velmora/base/log.hpp"

namespace velmora::agent {

namespace {
constexpr std::string_view CONNECTION_ESTABLISHED = "QUIC connection to {} established";
}

tls::TlsTrust edge_tls_trust(const EdgeSettings& settings) {
  // Tested first, so a PEM text in the settings has no effect when verification is off.
  if (settings.insecure_skip_verify) {
    return tls::AcceptAnyCertificate{};
  }
  if (settings.ca_cert_pem) {
    return tls::PublicRootsAndPem{*settings.ca_cert_pem};
  }
  return tls::PublicRoots{};
}

quic::Settings edge_quic_settings() {
  quic::Settings s;
  s.keep_alive_interval = KEEP_ALIVE_INTERVAL;
  s.max_idle_timeout = MAX_IDLE_TIMEOUT;
  s.datagram_receive_buffer = DATAGRAM_BUFFER_SIZE;
  s.datagram_send_buffer = DATAGRAM_BUFFER_SIZE;
  s.max_concurrent_bidi_streams = MAX_CONCURRENT_STREAMS;
  s.max_concurrent_uni_streams = MAX_CONCURRENT_STREAMS;
  return s;
}

// `settings` is held by reference and read again after the connect suspends, so it must outlive
// the coroutine.
asio::awaitable<Result<quic::ClientConnection>> connect_edge(const EdgeSettings& settings) {
  auto config = tls::build_tls_client_config(edge_tls_trust(settings));
  if (!config) {
    co_return fail(std::move(config.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  auto connected = co_await quic::connect(executor, settings.edge_addr, settings.server_name, *config,
                                          edge_quic_settings());
  if (!connected) {
    co_return fail(std::move(connected.error()));
  }
  log::debug(log::targets::agent, fmt::format(CONNECTION_ESTABLISHED, socket_address_text(settings.edge_addr)));
  co_return std::move(*connected);
}

}  // namespace velmora::agent
