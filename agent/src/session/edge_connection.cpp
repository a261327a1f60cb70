/*
 * Makes one attempt to reach the Edge over QUIC and turns a failure into an error that tells the
 * user what to check. connect_edge picks the TLS trust, builds the client configuration from it
 * and runs the handshake under a deadline. A timeout and a refused certificate each get a hint as
 * their last cause, while other errors pass through unchanged. Nothing is kept between calls.
 */
#include "session/edge_connection.hpp"

#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include "text/display_text.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/within.hpp"
#include "velmora/quic/certificate_rejected.hpp"

namespace velmora::agent {

namespace {

constexpr std::string_view CONNECTION_ESTABLISHED = "QUIC connection to {} established";
constexpr std::string_view NO_ANSWER = "nothing answered over UDP at {} within {}";
constexpr std::string_view NO_ANSWER_HINT =
    "check the Edge address and port (--edge or VELMORA_EDGE_ADDR) and that no firewall blocks UDP to it";
constexpr std::string_view WRONG_NAME_HINT =
    "the Edge's certificate is not for the name \"{}\": set --server-name (or VELMORA_EDGE_SERVER_NAME) to a name "
    "it carries";
constexpr std::string_view UNKNOWN_ISSUER_HINT =
    "no trusted CA signed the Edge's certificate: pass the PEM file of the CA that did with --ca-cert (or "
    "VELMORA_CA_CERT_PEM)";
constexpr std::string_view OUT_OF_DATE_HINT =
    "the Edge's certificate is expired or not valid yet: check this computer's clock, or renew the certificate";
constexpr std::string_view OTHER_CERTIFICATE_HINT =
    "check --server-name (or VELMORA_EDGE_SERVER_NAME) and --ca-cert (or VELMORA_CA_CERT_PEM)";
}  // namespace

tls::TlsTrust edge_tls_trust(const EdgeSettings& settings) {
  // Tested first, so skipping verification wins over a configured CA: the PEM is then left out of
  // the trust altogether.
  if (settings.insecure_skip_verify) {
    return tls::AcceptAnyCertificate{};
  }
  if (settings.ca_cert_pem) {
    return tls::PublicRootsAndPem{*settings.ca_cert_pem};
  }
  return tls::PublicRoots{};
}

quic::Settings edge_quic_settings(quic::Congestion congestion) {
  quic::Settings s;
  s.congestion = congestion;
  return s;
}

Error no_answer_error(const asio::ip::udp::endpoint& edge, std::chrono::milliseconds waited) {
  return Error(fmt::format(NO_ANSWER, socket_address_text(edge), duration_text(waited)))
      .with_last_cause(std::string(NO_ANSWER_HINT));
}

std::optional<std::string> certificate_hint(const Error& error, const EdgeSettings& settings) {
  const auto* rejected = error.as<quic::CertificateRejected>();
  if (rejected == nullptr) return std::nullopt;
  // The name first: with a wrong name, the issuer may be fine, and the name is the usual mistake.
  if (rejected->wrong_name) return fmt::format(WRONG_NAME_HINT, settings.server_name);
  // A certificate can fail on several counts, but one hint is given. With unknown_issuer and
  // out_of_date both set, the CA hint is returned; the date hint needs the two flags before it to
  // be false.
  if (rejected->unknown_issuer) return std::string(UNKNOWN_ISSUER_HINT);
  if (rejected->out_of_date) return std::string(OUT_OF_DATE_HINT);
  // Refused with none of the three flags set, so the hint names both options.
  return std::string(OTHER_CERTIFICATE_HINT);
}

// `settings` is held by reference across the handshake and read again afterwards, so the caller
// must keep it alive until the awaitable completes.
asio::awaitable<Result<quic::ClientConnection>> connect_edge(const EdgeSettings& settings) {
  auto config = tls::build_tls_client_config(edge_tls_trust(settings));
  if (!config) {
    co_return fail(std::move(config.error()));
  }
  auto executor = co_await asio::this_coro::executor;
  // A handshake cut off by the deadline closes its connection and releases the socket.
  auto connecting = within(
      quic::connect(executor, settings.edge_addr, settings.server_name, *config, edge_quic_settings(settings.congestion)), HANDSHAKE_TIMEOUT);
  auto finished = co_await std::move(connecting);
  // Two layers to unwrap: the outer one is empty when the deadline passed, the inner Result
  // carries the handshake's own error. Only the first may be reported as no answer.
  if (!finished) {
    co_return fail(no_answer_error(settings.edge_addr, HANDSHAKE_TIMEOUT));
  }
  auto connected = std::move(*finished);
  if (!connected) {
    if (auto hint = certificate_hint(connected.error(), settings)) {
      co_return fail(connected.error().with_last_cause(std::move(*hint)));
    }
    co_return fail(std::move(connected.error()));
  }
  log::debug(log::targets::agent, fmt::format(CONNECTION_ESTABLISHED, socket_address_text(settings.edge_addr)));
  co_return std::move(*connected);
}

}  // namespace velmora::agent
