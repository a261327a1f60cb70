#include "config/edge_settings.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <charconv>

#include <fmt/format.h>

#include "velmora/base/as_value.hpp"
#include "velmora/base/text_file.hpp"
#include "velmora/tls/pem.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view MISSING_EDGE_MESSAGE = "missing --edge (run `velmora-agent login` first or pass --edge)";
constexpr std::string_view MISSING_TOKEN_MESSAGE =
    "missing --token (run `velmora-agent login` first or pass --token)";
constexpr std::string_view RESOLVE_FAILED_PREFIX = "failed to resolve edge address: ";
constexpr std::string_view NO_ADDRESSES_PREFIX = "no IP addresses resolved for edge: ";
constexpr std::string_view CA_READ_FAILED_PREFIX = "failed to read CA cert PEM: ";
constexpr std::string_view CA_NOT_PEM = "the CA file {} is not PEM text, so no Edge certificate could be checked";
constexpr std::string_view CA_WITHOUT_CERTIFICATE =
    "the CA file {} holds no certificate: --ca-cert (or VELMORA_CA_CERT_PEM) needs a PEM file with a "
    "\"-----BEGIN CERTIFICATE-----\" section";
// Causes for edge texts the resolver cannot even be asked about.
constexpr std::string_view NO_PORT_MESSAGE = "invalid socket address: missing port";
constexpr std::string_view BAD_PORT_MESSAGE = "invalid port value";

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

// The host part of the edge text: before the last ':', brackets trimmed from both ends; none when
// there is no ':' or nothing remains.
std::optional<std::string> host_part(std::string_view edge) {
  auto colon = edge.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = edge.substr(0, colon);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  if (host.empty()) return std::nullopt;
  return std::string(host);
}

// A CA file that trusts nothing would fail every handshake later with a certificate error that
// never names the file; it is refused before the first attempt instead.
Result<void> check_ca_file(const std::filesystem::path& path, std::string_view pem) {
  auto certificates = tls::read_pem_certificates(pem);
  if (!certificates) return fail(certificates.error().context(fmt::format(CA_NOT_PEM, path_text(path))));
  if (certificates->empty()) return fail(fmt::format(CA_WITHOUT_CERTIFICATE, path_text(path)));
  return {};
}

}  // namespace

std::optional<asio::ip::udp::endpoint> parse_socket_address_literal(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(text.substr(colon + 1));
  if (!port) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::error_code ec;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    auto v6 = asio::ip::make_address_v6(std::string(host.substr(1, host.size() - 2)), ec);
    if (ec) return std::nullopt;
    return asio::ip::udp::endpoint(v6, *port);
  }
  auto v4 = asio::ip::make_address_v4(std::string(host), ec);
  if (ec) return std::nullopt;
  return asio::ip::udp::endpoint(v4, *port);
}

std::optional<std::pair<std::string, std::uint16_t>> split_edge_text(std::string_view edge) {
  auto colon = edge.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  auto port = parse_port(edge.substr(colon + 1));
  auto host = host_part(edge);
  if (!port || !host) return std::nullopt;
  return std::pair{std::move(*host), *port};
}

asio::awaitable<Result<std::vector<asio::ip::udp::endpoint>>> look_up_edge(std::string edge) {
  if (auto literal = parse_socket_address_literal(edge)) co_return std::vector{*literal};
  auto resolve_error = [&](std::string cause) {
    return Error(std::move(cause)).context(std::string(RESOLVE_FAILED_PREFIX) + edge);
  };
  auto colon = edge.rfind(':');
  if (colon == std::string::npos) co_return fail(resolve_error(std::string(NO_PORT_MESSAGE)));
  if (!parse_port(std::string_view(edge).substr(colon + 1))) co_return fail(resolve_error(std::string(BAD_PORT_MESSAGE)));
  std::string host = edge.substr(0, colon);
  std::string port = edge.substr(colon + 1);

  asio::ip::udp::resolver resolver(co_await asio::this_coro::executor);
  // Only numeric_service: the address-configured filter would make "localhost" fail on a machine
  // whose only interface is loopback. Arguments are named locals, not temporaries of the co_await
  // expression (GCC 12 mishandles those).
  auto lookup = resolver.async_resolve(host, port, asio::ip::udp::resolver::numeric_service, as_value);
  auto outcome = co_await std::move(lookup);
  const auto& [ec, results] = outcome;
  if (ec) co_return fail(resolve_error(ec.message()));
  std::vector<asio::ip::udp::endpoint> addresses;
  for (const auto& entry : results) {
    if (std::find(addresses.begin(), addresses.end(), entry.endpoint()) == addresses.end()) addresses.push_back(entry.endpoint());
  }
  if (addresses.empty()) co_return fail(std::string(NO_ADDRESSES_PREFIX) + edge);
  co_return addresses;
}

asio::awaitable<Result<EdgeSettings>> resolve_edge_settings(RunArgs args, std::optional<SavedAgentConfig> saved) {
  // The edge text: the option, else the saved one (even when empty).
  std::string edge;
  if (args.edge) {
    edge = *args.edge;
  } else if (saved) {
    edge = saved->edge_addr;
  } else {
    co_return fail(std::string(MISSING_EDGE_MESSAGE));
  }
  auto looking_up = look_up_edge(edge);
  auto addresses = co_await std::move(looking_up);
  if (!addresses) co_return fail(std::move(addresses.error()));
  co_return edge_settings_at(edge, addresses->front(), std::move(args), std::move(saved));
}

Result<EdgeSettings> edge_settings_at(const std::string& edge, asio::ip::udp::endpoint edge_addr, RunArgs args,
                                      std::optional<SavedAgentConfig> saved) {
  EdgeSettings settings;
  settings.edge_addr = edge_addr;
  const bool literal = parse_socket_address_literal(edge).has_value();

  // 1. The token.
  if (args.token) {
    settings.token = *args.token;
  } else if (saved) {
    settings.token = saved->token;
  } else {
    return fail(std::string(MISSING_TOKEN_MESSAGE));
  }

  // 2. The server name. A host name in the edge text names the Edge better than a saved name
  //    does; an IP literal does not, so then the saved name wins.
  auto host = host_part(edge);
  std::optional<std::string> server_name = args.server_name;
  if (!server_name && !literal) server_name = host;
  if (!server_name && saved) server_name = saved->server_name;
  if (!server_name) server_name = host;
  settings.server_name = server_name ? *server_name : std::string(DEFAULT_SERVER_NAME);

  // 3. Extra trust anchors: a file named by the option (refused when it trusts nothing), else the
  //    saved text.
  if (args.ca_cert) {
    auto pem = read_utf8_file(*args.ca_cert);
    if (!pem) return fail(pem.error().context(std::string(CA_READ_FAILED_PREFIX) + path_text(*args.ca_cert)));
    if (!args.insecure_skip_verify) {
      // Unused when nothing is verified, so not judged either.
      if (auto usable = check_ca_file(*args.ca_cert, *pem); !usable) return fail(std::move(usable.error()));
    }
    settings.ca_cert_pem = std::move(*pem);
  } else if (saved) {
    settings.ca_cert_pem = saved->ca_cert_pem;
  }

  // 4. The rest comes straight from the options.
  settings.probe_interval = PROBE_INTERVAL;
  settings.local_host = args.local_host;
  settings.insecure_skip_verify = args.insecure_skip_verify;
  settings.local_ports = std::move(args.local_ports);
  settings.congestion = args.congestion;
  return settings;
}

}  // namespace velmora::agent
