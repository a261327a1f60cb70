#include "doctor/run_doctor.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>

#include "session/edge_connection.hpp"
#include "session/serve_connection.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "metrics/status_command.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/as_value.hpp"
#include "velmora/protocol/binary_frame.hpp"

namespace velmora::agent::doctor {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view TUNNELS = "tunnels";
constexpr std::string_view NO_TUNNELS = "the Edge assigns no tunnel to this agent";
constexpr std::string_view NO_TUNNELS_FIX = "create a tunnel for this agent in the dashboard";
constexpr std::string_view NOT_CHECKED = "not checked: the Edge gives the tunnel list once it accepts the token";
constexpr std::string_view NOT_CHECKED_FIX = "mend the failure above; the tunnels are checked once the Edge accepts the token";
constexpr std::string_view SKIPPED_AUTH =
    "not tried: another agent here is connected to this Edge, and a second connection with the same token would "
    "push it off";
constexpr std::string_view SKIPPED_AUTH_SERVICE =
    "not tried: the agent's service runs on this computer, and a second connection with the same token would push "
    "it off";
constexpr std::string_view SKIPPED_AUTH_FIX = "stop the other agent (or the service) for a moment and run doctor again";

// Gives the largest datagram the connection's path carries once it reaches `need`, or after
// `limit` what it has reached by then.
asio::awaitable<std::size_t> largest_datagram(const quic::Connection& connection, std::size_t need,
                                             std::chrono::milliseconds limit) {
  asio::steady_timer timer(co_await asio::this_coro::executor);
  const auto until = Clock::now() + limit;
  while (connection.max_datagram_size() < need && Clock::now() < until) {
    timer.expires_after(std::chrono::milliseconds(50));
    co_await timer.async_wait(as_value);
  }
  co_return connection.max_datagram_size();
}

struct EdgeLinks {
  std::shared_ptr<quic::Connection> connection;
  // Held to the end: the Edge ends a connection whose control stream goes.
  std::shared_ptr<quic::Stream> control;
  std::optional<std::vector<protocol::AgentTunnelAssignment>> tunnels;
  std::optional<std::size_t> largest_datagram;  // measured while the connection was fresh
};

// UDP, TLS and authentication; the connection stays open for the packet-size check.
asio::awaitable<EdgeLinks> check_edge_links(const EdgeSettings& settings, const OtherAgent& other,
                                            bool service_runs, const std::optional<protocol::frames::AuthOk>& own_session,
                                            std::vector<CheckLine>& lines) {
  EdgeLinks links;
  auto probing = udp_port_closed(settings.edge_addr, PORT_CLOSED_WAIT);
  if (co_await std::move(probing)) {
    lines.push_back(udp_line(settings.edge_addr, std::nullopt, true, {}));
    co_return links;
  }
  const auto started = Clock::now();
  auto connecting = connect_edge(settings);
  auto connected = co_await std::move(connecting);
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);
  const std::optional<Error> failure = connected ? std::nullopt : std::optional(connected.error());
  lines.push_back(udp_line(settings.edge_addr, failure, false, took));

  const auto* rejected = failure ? failure->as<quic::CertificateRejected>() : nullptr;
  if (!connected && rejected == nullptr) co_return links;  // no handshake: nothing to say of TLS
  const std::vector<std::uint8_t>& der = connected ? connected->connection->peer_certificate() : rejected->peer_certificate;
  std::optional<tls::CertificateSummary> certificate;
  if (auto summary = tls::summarise_certificate(der)) certificate = std::move(*summary);
  lines.push_back(tls_line(settings, certificate, rejected, std::chrono::system_clock::now()));
  if (!connected) co_return links;

  links.connection = connected->connection;
  // Measured now, before the tunnels' probes take their seconds.
  auto measuring = largest_datagram(*links.connection, protocol::MAX_DATAGRAM_FRAME_LEN, PACKET_SIZE_WAIT);
  links.largest_datagram = co_await std::move(measuring);
  if (own_session) {
    CheckLine accepted = auth_line(*own_session);
    accepted.found += " (this interface's own connection)";
    lines.push_back(std::move(accepted));
    links.tunnels = own_session->tunnels;
    co_return links;
  }
  if (other.connected_here || service_runs) {
    lines.push_back({std::string(AUTHENTICATION_CHECK), CheckLevel::Warn,
                     std::string(other.connected_here ? SKIPPED_AUTH : SKIPPED_AUTH_SERVICE), std::string(SKIPPED_AUTH_FIX)});
    if (other.connected_here) links.tunnels = other.tunnels;
    co_return links;
  }
  auto authenticating = authenticate_edge(*links.connection, settings);
  auto authenticated = co_await std::move(authenticating);
  if (authenticated) {
    const Result<protocol::frames::AuthOk> accepted = authenticated->accepted;
    lines.push_back(auth_line(accepted));
    links.tunnels = authenticated->accepted.tunnels;
    links.control = std::move(authenticated->control);
  } else {
    lines.push_back(auth_line(fail(authenticated.error())));
  }
  co_return links;
}

}  // namespace

asio::awaitable<DoctorReport> run_doctor(DoctorOptions options) {
  DoctorReport report;
  auto& lines = report.lines;
  const std::string token = options.run.token.value_or("");

  // Asked first, since a running service decides whether the token may be tried; reported last.
  const Result<ServiceState> service =
      options.service_state ? options.service_state() : Result<ServiceState>(fail(Error("no service manager here")));
  const bool service_runs = service && service->running == ServiceState::Running::Yes;

  ConfigFindings config = check_configuration(options.run, options.run.config ? *options.run.config : default_config_path());
  lines.push_back(config.line);
  const std::string saved_token = config.saved ? config.saved->token : std::string();

  if (config.line.level != CheckLevel::Fail) {
    auto looking_up = look_up_edge(*config.edge);
    const auto addresses = co_await std::move(looking_up);
    lines.push_back(edge_address_line(*config.edge, addresses));
    if (addresses) {
      // Looked up once: the settings take the address just reported, so what can still fail is
      // the CA file (the configuration line has already failed on a missing token).
      auto settings = edge_settings_at(*config.edge, addresses->front(), options.run, config.saved);
      if (!settings) {
        lines.push_back({"tls", CheckLevel::Fail, format_error_chain(settings.error()),
                         "point --ca-cert (or VELMORA_CA_CERT_PEM) at the PEM file of the Edge's CA"});
      } else {
        const asio::ip::tcp::endpoint status = *options.run.metrics;  // set by the caller
        const std::string status_text = socket_address_text(status);
        auto reading = metrics::read_agent_page(status, OTHER_AGENT_WAIT);
        auto page = co_await std::move(reading);
        const OtherAgent other = page ? other_agent_from(*page, settings->edge_addr) : OtherAgent{};
        lines.push_back(other_agent_line(other, status_text));

        auto checking = check_edge_links(*settings, other, service_runs, options.own_session, lines);
        EdgeLinks links = co_await std::move(checking);
        if (!links.tunnels) {
          lines.push_back({std::string(TUNNELS), CheckLevel::Warn, std::string(NOT_CHECKED), std::string(NOT_CHECKED_FIX)});
        } else if (links.tunnels->empty()) {
          lines.push_back({std::string(TUNNELS), CheckLevel::Warn, std::string(NO_TUNNELS), std::string(NO_TUNNELS_FIX)});
        } else {
          auto tunnels = *links.tunnels;
          std::sort(tunnels.begin(), tunnels.end(), [](const auto& a, const auto& b) { return a.tunnel_id < b.tunnel_id; });
          for (const auto& tunnel : tunnels) {
            auto probing = check_tunnel(tunnel, settings->local_host, settings->local_ports);
            lines.push_back(co_await std::move(probing));
          }
        }
        if (links.largest_datagram) {
          const bool any_bedrock = links.tunnels && std::any_of(links.tunnels->begin(), links.tunnels->end(), [](const auto& t) {
                                     return t.protocol == protocol::GameProtocol::MinecraftBedrock;
                                   });
          lines.push_back(datagram_size_line(*links.largest_datagram, any_bedrock));
        }
        if (links.connection) links.connection->close();
      }
    }
  }

  lines.push_back(service_line(service));
  scrub(report, token);
  scrub(report, saved_token);
  co_return report;
}

}  // namespace velmora::agent::doctor
