#include "edge_config.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>
#include "velmora/base/address_text.hpp"

namespace velmora::edge {
namespace {

using nlohmann::json;

// A typo in a key should stop the Edge, not silently leave a setting at its default.
Result<void> only_known_keys(const json& object, std::string_view where, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) return fail(fmt::format("unknown key \"{}\" in {}", key, where));
  }
  return {};
}

// Reads a required integer. Negative numbers and fractions fail the type check, and the range is
// compared in 64 bits before narrowing: 70000 for a 16-bit port is an error instead of wrapping to
// 4464. Zero is accepted.
template <class T>
Result<T> unsigned_field(const json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing \"{}\" in {}", key, where));
  if (!it->is_number_unsigned() || it->get<std::uint64_t>() > std::numeric_limits<T>::max()) {
    return fail(fmt::format("\"{}\" in {} must be an integer from 0 to {}", key, where, std::numeric_limits<T>::max()));
  }
  return static_cast<T>(it->get<std::uint64_t>());
}

// Reads a required text; an empty one is accepted, so a caller that needs content must check for
// it.
Result<std::string> text_field(const json& object, std::string_view key, std::string_view where) {
  auto it = object.find(key);
  if (it == object.end()) return fail(fmt::format("missing \"{}\" in {}", key, where));
  if (!it->is_string()) return fail(fmt::format("\"{}\" in {} must be a text", key, where));
  return it->get<std::string>();
}

// One item of another type rejects the whole list. An empty list is valid and gives an empty
// vector.
Result<std::vector<std::string>> text_list(const json& value, std::string_view key) {
  if (!value.is_array()) return fail(fmt::format("\"{}\" must be a list of texts", key));
  std::vector<std::string> out;
  for (const auto& item : value) {
    if (!item.is_string()) return fail(fmt::format("\"{}\" must be a list of texts", key));
    out.push_back(item.get<std::string>());
  }
  return out;
}

// The index counts from 0 and appears in every message, so the third tunnel is reported as
// "tunnels[2]". All keys but "proxy_protocol_v2" and "listen" are required. A new key must also be
// added to the known list below, or it is refused before it is read.
Result<EdgeTunnel> parse_tunnel(const json& object, std::size_t index) {
  std::string where = fmt::format("tunnels[{}]", index);
  if (!object.is_object()) return fail(where + " must be an object");
  if (auto ok = only_known_keys(object, where, {"tunnel_id", "protocol", "local_port", "public_host", "public_port",
                                                "proxy_protocol_v2", "listen"});
      !ok) {
    return fail(ok.error());
  }
  EdgeTunnel tunnel;
  auto& a = tunnel.assignment;
  auto id = unsigned_field<std::uint32_t>(object, "tunnel_id", where);
  if (!id) return fail(id.error());
  a.tunnel_id = *id;
  auto protocol = text_field(object, "protocol", where);
  if (!protocol) return fail(protocol.error());
  auto game = protocol::game_protocol_from_json(*protocol);
  if (!game) {
    return fail(fmt::format("\"protocol\" in {} must be \"minecraft_java\" or \"minecraft_bedrock\"", where));
  }
  a.protocol = *game;
  auto local_port = unsigned_field<std::uint16_t>(object, "local_port", where);
  if (!local_port) return fail(local_port.error());
  a.local_port = *local_port;
  auto public_host = text_field(object, "public_host", where);
  if (!public_host) return fail(public_host.error());
  a.public_host = *public_host;
  auto public_port = unsigned_field<std::uint16_t>(object, "public_port", where);
  if (!public_port) return fail(public_port.error());
  a.public_port = *public_port;
  if (auto it = object.find("proxy_protocol_v2"); it != object.end()) {
    if (!it->is_boolean()) return fail(fmt::format("\"proxy_protocol_v2\" in {} must be true or false", where));
    a.proxy_protocol_v2 = it->get<bool>();
  }
  if (auto it = object.find("listen"); it != object.end()) {
    if (!it->is_string()) return fail(fmt::format("\"listen\" in {} must be a text", where));
    auto address = parse_socket_address(it->get<std::string>());
    if (!address) return fail(address.error().context(fmt::format("invalid \"listen\" in {}", where)));
    tunnel.player_host = address->first;
    tunnel.player_port = address->second;
  }
  return tunnel;
}

// With base "/etc/edge", "certs/a.pem" becomes "/etc/edge/certs/a.pem", while "/srv/a.pem" stays
// as it is.
std::filesystem::path resolve(const std::filesystem::path& base_dir, const std::string& path) {
  std::filesystem::path p(path);
  return p.is_absolute() ? p : base_dir / p;
}

}  // namespace

Result<std::pair<asio::ip::address, std::uint16_t>> parse_socket_address(std::string_view text) {
  // The last colon separates the port, because an IPv6 address has colons of its own: "[::1]:7000"
  // splits into "[::1]" and "7000".
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail(fmt::format("\"{}\" is not an address:port", text));
  std::string_view host = text.substr(0, colon);
  std::string_view port_text = text.substr(colon + 1);
  // The size check comes first because front and back must not be called on an empty host, as in
  // ":7000".
  bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
  if (bracketed) host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // from_chars stops at the first character that is not a digit, so "70x" parses as 70 and only
  // the end check rejects it. The number is read into a wider type, which is why 65536 needs its
  // own test.
  if (ec != std::errc() || end != port_text.data() + port_text.size() || port_text.empty() || port > 65535) {
    return fail(fmt::format("\"{}\" has no valid port", text));
  }
  std::error_code error;
  auto address = asio::ip::make_address(std::string(host), error);
  // Brackets are required for IPv6 and refused for IPv4. Without them "::1:7000" would be
  // ambiguous, since it is also a complete IPv6 address. make_address takes literals only, so
  // "localhost:7000" fails here as well.
  if (error || (address.is_v6() && !bracketed) || (address.is_v4() && bracketed)) {
    return fail(fmt::format("\"{}\" is not an IP address:port (IPv6 in brackets)", text));
  }
  return std::pair{address, static_cast<std::uint16_t>(port)};
}

// All or nothing: one bad tunnel fails the whole list, so a caller never gets part of it.
Result<std::vector<EdgeTunnel>> parse_edge_tunnels(const json& list) {
  if (!list.is_array()) return fail("\"tunnels\" must be a list");
  std::vector<EdgeTunnel> tunnels;
  std::set<std::uint32_t> ids;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto tunnel = parse_tunnel(list[i], i);
    if (!tunnel) return fail(tunnel.error());
    // Players are routed by tunnel id, so two tunnels under one id could never both work.
    if (!ids.insert(tunnel->assignment.tunnel_id).second) {
      return fail(fmt::format("tunnel_id {} appears twice", tunnel->assignment.tunnel_id));
    }
    tunnels.push_back(std::move(*tunnel));
  }
  return tunnels;
}

Result<EdgeConfig> parse_edge_config(std::string_view text, const std::filesystem::path& base_dir) {
  // The last argument turns exceptions off; malformed text comes back as a discarded value, tested
  // on the next line.
  json root = json::parse(text, nullptr, false);
  if (root.is_discarded()) return fail("the configuration is not valid JSON");
  if (!root.is_object()) return fail("the configuration must be a JSON object");
  if (auto ok = only_known_keys(root, "the configuration",
                                {"listen", "node_id", "tokens", "tunnels", "state_dir", "admin", "tls"});
      !ok) {
    return fail(ok.error());
  }
  EdgeConfig config;
  if (auto it = root.find("listen"); it != root.end()) {
    if (!it->is_string()) return fail("\"listen\" must be a text");
    auto address = parse_socket_address(it->get<std::string>());
    if (!address) return fail(address.error().context("invalid \"listen\""));
    config.listen = asio::ip::udp::endpoint(address->first, address->second);
  }
  if (auto it = root.find("node_id"); it != root.end()) {
    if (!it->is_string()) return fail("\"node_id\" must be a text");
    config.node_id = it->get<std::string>();
  }
  if (auto it = root.find("tokens"); it != root.end()) {
    auto tokens = text_list(*it, "tokens");
    if (!tokens) return fail(tokens.error());
    config.tokens = std::move(*tokens);
  }
  if (auto it = root.find("tunnels"); it != root.end()) {
    auto tunnels = parse_edge_tunnels(*it);
    if (!tunnels) return fail(tunnels.error());
    config.tunnels = std::move(*tunnels);
  }
  if (auto it = root.find("state_dir"); it != root.end()) {
    if (!it->is_string()) return fail("\"state_dir\" must be a text");
    config.state_dir = resolve(base_dir, it->get<std::string>());
  } else {
    // The default directory is also placed under the base directory, so it does not depend on
    // where the process was started.
    config.state_dir = base_dir / config.state_dir;
  }
  if (auto it = root.find("admin"); it != root.end()) {
    if (!it->is_string()) return fail("\"admin\" must be a text");
    auto address = parse_socket_address(it->get<std::string>());
    if (!address) return fail(address.error().context("invalid \"admin\""));
    // The admin interface can revoke agents and inject frames: never offer it beyond this machine.
    if (!address->first.is_loopback()) return fail("\"admin\" must be a loopback address");
    config.admin = asio::ip::tcp::endpoint(address->first, address->second);
  }
  if (auto it = root.find("tls"); it != root.end()) {
    if (!it->is_object()) return fail("\"tls\" must be an object");
    if (auto ok = only_known_keys(*it, "\"tls\"", {"cert_file", "key_file", "dns_names", "ip_addresses"}); !ok) {
      return fail(ok.error());
    }
    // Each key is paired with a pointer to the optional it fills, so both paths get the same check
    // and the same base directory.
    for (auto [key, target] : {std::pair{"cert_file", &config.tls.cert_file}, std::pair{"key_file", &config.tls.key_file}}) {
      if (auto f = it->find(key); f != it->end()) {
        if (!f->is_string()) return fail(fmt::format("\"tls.{}\" must be a text", key));
        *target = resolve(base_dir, f->get<std::string>());
      }
    }
    // load_or_create_identity uses the files only when both are set; with one alone it would fall
    // back to a self-made certificate without a word.
    if (config.tls.cert_file.has_value() != config.tls.key_file.has_value()) {
      return fail("\"tls.cert_file\" and \"tls.key_file\" go together");
    }
    // A list given here replaces the default instead of adding to it: to keep "localhost" it must
    // be listed again.
    if (auto f = it->find("dns_names"); f != it->end()) {
      auto names = text_list(*f, "tls.dns_names");
      if (!names) return fail(names.error());
      config.tls.dns_names = std::move(*names);
    }
    if (auto f = it->find("ip_addresses"); f != it->end()) {
      auto names = text_list(*f, "tls.ip_addresses");
      if (!names) return fail(names.error());
      config.tls.ip_addresses = std::move(*names);
    }
  }
  return config;
}

Result<EdgeConfig> load_edge_config(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(Error("cannot open the file").context(fmt::format("failed to read edge config at {}", path.string())));
  std::stringstream text;
  text << in.rdbuf();
  // A bare file name such as "edge.json" has an empty parent path, so the current directory is
  // named explicitly as the base.
  auto base = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  auto config = parse_edge_config(text.str(), base);
  if (!config) return fail(config.error().context(fmt::format("failed to read edge config at {}", path.string())));
  return config;
}

// Uses the same keys that parse_tunnel accepts, so a field added to one belongs in the other. For
// a bound tunnel, "listen" carries the port in use, not a configured 0.
json tunnel_json(const EdgeTunnel& tunnel) {
  const auto& a = tunnel.assignment;
  return json{{"tunnel_id", a.tunnel_id},
              {"protocol", protocol::json_text(a.protocol)},
              {"local_port", a.local_port},
              {"public_host", a.public_host},
              {"public_port", a.public_port},
              {"proxy_protocol_v2", a.proxy_protocol_v2},
              {"listen", socket_address_text(tunnel.player_host, tunnel.player_port)}};
}

}  // namespace velmora::edge
