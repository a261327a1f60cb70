// The links to the Edge: its name, UDP to it, its certificate and the token.
#include <fmt/chrono.h>
#include <fmt/format.h>

#include <asio/ip/udp.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <ctime>

#include "doctor/doctor_checks.hpp"
#include "text/display_text.hpp"
#include "session/auth_rejected.hpp"
#include "session/edge_connection.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"

namespace velmora::agent::doctor {
namespace {

constexpr std::string_view ADDRESS = "edge address";
constexpr std::string_view UDP = "udp to the edge";
constexpr std::string_view TLS = "tls";
constexpr std::string_view EDGE_FIX = "check the Edge address and port (--edge or VELMORA_EDGE_ADDR)";
constexpr std::string_view CLOSED_FIX =
    "nothing listens on that UDP port: check the port in --edge (or VELMORA_EDGE_ADDR); a firewall that rejects UDP "
    "to it gives the same answer";
constexpr std::string_view TOKEN_FIX =
    "run `velmora-agent login` again for a new token, or set --token (or VELMORA_AGENT_TOKEN) to a valid one";
constexpr std::string_view SILENT_AUTH_FIX =
    "the Edge took the connection but did not answer: try again later, or check --edge (or VELMORA_EDGE_ADDR)";
constexpr std::string_view RENEW_FIX = "renew the Edge's certificate before then";
constexpr std::string_view EXPIRED_FIX =
    "renew the Edge's certificate; if it should still be valid, check this computer's clock (it reads {})";
constexpr std::string_view EARLY_FIX = "set this computer's clock right: it reads {}, before the certificate's start";
constexpr std::string_view SKIP_FIX = "leave out --insecure-skip-verify outside of local tests";
constexpr std::string_view NO_CERTIFICATE_FIX =
    "the handshake ended without the Edge's certificate: check that --edge (or VELMORA_EDGE_ADDR) names the Edge's port";
constexpr std::string_view REFUSED_FIX =
    "check the Edge's certificate against --server-name (or VELMORA_EDGE_SERVER_NAME) and --ca-cert (or VELMORA_CA_CERT_PEM)";

// Prints UTC whatever the computer's time zone, and drops the seconds: 12:34:56 becomes 12:34.
std::string date_text(std::chrono::system_clock::time_point when) {
  return fmt::format("{:%Y-%m-%d %H:%M} UTC", fmt::gmtime(std::chrono::system_clock::to_time_t(when)));
}

// Prefers the certificate's names and falls back to its subject when it has none, so the text
// still says whose certificate it is.
std::string certificate_text(const tls::CertificateSummary& c) {
  std::string text = fmt::format("certificate for {}", c.names.empty() ? c.subject : fmt::format("{}", fmt::join(c.names, ", ")));
  text += fmt::format(", issued by {}, valid until {}", c.issuer.empty() ? std::string("an unnamed issuer") : c.issuer,
                      date_text(c.not_after));
  return text;
}

}  // namespace

// Judges the form of the Edge text before the lookup's outcome. `addresses` is read only for a
// well-formed host name with a port; a literal address or malformed text is settled without it.
CheckLine edge_address_line(const std::string& edge, const Result<std::vector<asio::ip::udp::endpoint>>& addresses) {
  if (auto literal = parse_socket_address_literal(edge)) {
    return {std::string(ADDRESS), CheckLevel::Ok, fmt::format("{} is an address: nothing to look up", socket_address_text(*literal)),
            {}};
  }
  const auto parts = split_edge_text(edge);
  if (!parts) {
    return {std::string(ADDRESS), CheckLevel::Fail, fmt::format("\"{}\" is not a host name or address with a port", edge),
            "write the Edge as host:port in --edge (or VELMORA_EDGE_ADDR)"};
  }
  if (!addresses) {
    // The last cause in the chain is quoted as the reason, or the error's own message when the
    // chain is empty.
    const auto& causes = addresses.error().causes();
    const std::string& why = causes.empty() ? addresses.error().message() : causes.back();
    return {std::string(ADDRESS), CheckLevel::Fail, fmt::format("the name {} does not resolve ({})", parts->first, why),
            fmt::format("{}, and that this computer's DNS works", EDGE_FIX)};
  }
  std::vector<std::string> texts;
  for (const auto& address : *addresses) texts.push_back(socket_address_text(address));
  return {std::string(ADDRESS), CheckLevel::Ok,
          fmt::format("{} resolves to {} (the first is used)", parts->first, fmt::join(texts, ", ")), {}};
}

// Learns of a closed port through the socket's error code, not through any data: a connected UDP
// socket sends one byte, then waits for the system to report a refusal. True means a refusal was
// seen. False covers silence, an answer and local failures alike, so it does not prove that the
// port is open.
asio::awaitable<bool> udp_port_closed(asio::ip::udp::endpoint target, std::chrono::milliseconds wait) {
  asio::ip::udp::socket socket(co_await asio::this_coro::executor);
  std::error_code ec;
  socket.open(target.protocol(), ec);
  // Connected, so the system hands the ICMP error of this peer back on the next receive.
  if (!ec) socket.connect(target, ec);
  // A socket that cannot be opened or connected, for instance without a route to the target, says
  // nothing about the port, so this is not reported as closed.
  if (ec) co_return false;
  const std::array<std::uint8_t, 1> nothing{0};
  if (auto [send_ec, n] = co_await socket.async_send(asio::buffer(nothing), as_value); send_ec) {
    // The refusal may already surface at the send. Any other send error leaves the port's state
    // unknown and gives false.
    co_return send_ec == asio::error::connection_refused;
  }
  // The content is not looked at; the buffer only gives the receive somewhere to write.
  std::array<std::uint8_t, 64> answer{};
  auto receive = socket.async_receive(asio::buffer(answer), as_value);
  auto receiving = within(std::move(receive), wait);
  auto received = co_await std::move(receiving);
  // No result within `wait` means that neither an answer nor an error came back.
  if (!received) co_return false;
  auto [recv_ec, n] = *received;
  // Windows reports the same ICMP error as a reset.
  co_return recv_ec == asio::error::connection_refused || recv_ec == asio::error::connection_reset;
}

// Judges only whether UDP reaches the Edge. A closed port is tested first because it explains the
// failure better than the attempt's own error would.
CheckLine udp_line(const asio::ip::udp::endpoint& edge, const std::optional<Error>& failure, bool port_closed,
                   std::chrono::milliseconds took) {
  const std::string where = socket_address_text(edge);
  if (port_closed) {
    return {std::string(UDP), CheckLevel::Fail,
            fmt::format("the port is closed: {} answered with an ICMP \"port unreachable\"", where), std::string(CLOSED_FIX)};
  }
  if (!failure) {
    return {std::string(UDP), CheckLevel::Ok, fmt::format("a QUIC handshake with {} completed in {}", where, duration_text(took)), {}};
  }
  // A certificate can only be refused after it has arrived, so UDP works and this line is ok. The
  // refusal itself is the business of tls_line.
  if (failure->as<quic::CertificateRejected>() != nullptr) {
    return {std::string(UDP), CheckLevel::Ok, fmt::format("the Edge at {} answered the QUIC handshake in {}", where, duration_text(took)), {}};
  }
  // The no-answer error carries what to check as its last cause.
  const auto& causes = failure->causes();
  const std::string fix = causes.empty() ? std::string(EDGE_FIX) : causes.back();
  return {std::string(UDP), CheckLevel::Fail, failure->message(), fix};
}

// The order of the tests matters: a refusal comes first, then switched-off verification, then a
// missing certificate, and the expiry date is looked at only for a certificate that was verified.
CheckLine tls_line(const EdgeSettings& settings, const std::optional<tls::CertificateSummary>& certificate,
                   const quic::CertificateRejected* rejected, std::chrono::system_clock::time_point now) {
  // Built up front because each verdict below quotes it, including those reached without a
  // certificate.
  const std::string described = certificate ? certificate_text(*certificate) : std::string("no certificate came");
  if (rejected != nullptr) {
    // Dates first when they are the fault: the name and the issuer may be fine.
    if (rejected->out_of_date && certificate && now < certificate->not_before) {
      // A start that still lies ahead suggests a clock that is behind, so the advice prints `now`
      // for the reader to compare.
      return {std::string(TLS), CheckLevel::Fail,
              fmt::format("the Edge's certificate is not valid yet: it starts on {} ({})", date_text(certificate->not_before),
                          described),
              fmt::format(EARLY_FIX, date_text(now))};
    }
    // Here the clock is only the second suspect: the advice is to renew first, with `now` printed
    // in case the computer's date runs ahead.
    if (rejected->out_of_date && certificate && now >= certificate->not_after) {
      return {std::string(TLS), CheckLevel::Fail,
              fmt::format("the Edge's certificate expired on {} ({})", date_text(certificate->not_after), described),
              fmt::format(EXPIRED_FIX, date_text(now))};
    }
    // Reached for refusals that are not about dates, and for date refusals that came without a
    // certificate or that `now` does not bear out. The refusal is wrapped in an Error because
    // certificate_hint takes one; the general advice stands in when it has no hint.
    const Error refusal = Error::of(*rejected);
    return {std::string(TLS), CheckLevel::Fail, fmt::format("{} ({})", rejected->text, described),
            certificate_hint(refusal, settings).value_or(std::string(REFUSED_FIX))};
  }
  // Comes before the test for a missing certificate, so with verification switched off a missing
  // one is a warn and not a FAIL.
  if (settings.insecure_skip_verify) {
    return {std::string(TLS), CheckLevel::Warn,
            fmt::format("the Edge's certificate was not verified (--insecure-skip-verify); {}", described), std::string(SKIP_FIX)};
  }
  if (!certificate) return {std::string(TLS), CheckLevel::Fail, described, std::string(NO_CERTIFICATE_FIX)};
  const auto left = certificate->not_after - now;
  // Exactly 14 days left is still ok; one tick less warns.
  if (left < CERTIFICATE_WARN_BEFORE) {
    // Whole days, rounded down: 47 hours give 47 / 24 = 1 and read "1 day", while 23 hours read "0
    // days".
    const auto days = std::chrono::duration_cast<std::chrono::hours>(left).count() / 24;
    return {std::string(TLS), CheckLevel::Warn,
            fmt::format("the certificate verifies for \"{}\" but expires in {} day{}: {}", settings.server_name, days,
                        days == 1 ? "" : "s", described),
            std::string(RENEW_FIX)};
  }
  return {std::string(TLS), CheckLevel::Ok, fmt::format("the {} verifies for \"{}\"", described, settings.server_name), {}};
}

// Separates failures by the error's type. Only an AuthRejected blames the token and advises a new
// one; any other error is printed with its whole chain and points at the Edge instead, since a new
// token would not help there.
CheckLine auth_line(const Result<protocol::frames::AuthOk>& outcome) {
  if (outcome) {
    // The count also picks the plural: "1 tunnel", but "0 tunnels".
    const auto count = outcome->tunnels.size();
    return {std::string(AUTHENTICATION_CHECK), CheckLevel::Ok,
            fmt::format("the Edge accepts the token: node {}, {} tunnel{}", outcome->edge_node_id, count, count == 1 ? "" : "s"),
            {}};
  }
  if (const auto* rejected = outcome.error().as<AuthRejected>()) {
    return {std::string(AUTHENTICATION_CHECK), CheckLevel::Fail, fmt::format("the Edge rejects the token: {}", rejected->reason),
            std::string(TOKEN_FIX)};
  }
  return {std::string(AUTHENTICATION_CHECK), CheckLevel::Fail, format_error_chain(outcome.error()), std::string(SILENT_AUTH_FIX)};
}

}  // namespace velmora::agent::doctor
