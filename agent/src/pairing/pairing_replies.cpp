// The control plane's two replies and the credentials an approval turns into.
#include <array>
#include <utility>

#include "pairing/json_object_reader.hpp"
#include "pairing/pairing.hpp"

namespace velmora::agent {
namespace {

// Since expiresInSec is required here, a successful read guarantees that it is present as an
// unsigned integer. decode_pending_pairing relies on this when it calls at() and std::get without
// a check.
constexpr std::array<JsonMember, 4> PENDING_MEMBERS = {{
    {"deviceCode", JsonKind::text, true},
    {"userCode", JsonKind::text, true},
    {"verifyUrl", JsonKind::text, true},
    {"expiresInSec", JsonKind::unsigned_integer, true},
}};

// Only the status is required, so a reply without credentials still decodes and polling can go on.
// The agent id and token are demanded later, by saved_config_from_approval.
constexpr std::array<JsonMember, 6> POLL_MEMBERS = {{
    {"status", JsonKind::text, true},
    {"agentId", JsonKind::text, false},
    {"token", JsonKind::text, false},
    {"edgeAddr", JsonKind::text, false},
    {"serverName", JsonKind::text, false},
    {"caCertPem", JsonKind::text, false},
}};

using Values = std::map<std::string, JsonValue, std::less<>>;

// The text is moved out while the entry stays in the map, so a key should be taken once. An absent
// key gives an empty string, which cannot happen for members marked as required.
std::string take_text(Values& values, std::string_view key) {
  auto it = values.find(key);
  return it == values.end() ? std::string{} : std::get<std::string>(std::move(it->second));
}

// Keeps absent apart from empty: a null or missing member gives nullopt, while "" gives a present,
// empty string.
std::optional<std::string> take_optional(Values& values, std::string_view key) {
  auto it = values.find(key);
  if (it == values.end()) return std::nullopt;
  return std::get<std::string>(std::move(it->second));
}

// The host part of an Edge address: the text before its last ":", brackets removed.
std::string derived_host(std::string_view edge_addr) {
  // The last colon is the one before the port, even in an IPv6 address: "[::1]:7443" is cut to
  // "[::1]" and then stripped to "::1". With nothing before the colon, as in ":7443", the default
  // name is used.
  auto colon = edge_addr.rfind(':');
  if (colon == std::string_view::npos) return std::string(DEFAULT_SERVER_NAME);
  std::string_view host = edge_addr.substr(0, colon);
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  if (host.empty()) return std::string(DEFAULT_SERVER_NAME);
  return std::string(host);
}

// Scheme "://" authority of the verify URL, or none.
std::optional<std::string> console_url_of(std::string_view verify_url) {
  auto sep = verify_url.find("://");
  if (sep == std::string_view::npos) return std::nullopt;
  std::string_view rest = verify_url.substr(sep + 3);
  std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  return std::string(verify_url.substr(0, sep + 3)) + std::string(authority);
}

}  // namespace

Result<PendingPairing> decode_pending_pairing(std::string_view text) {
  auto values = read_json_object(text, PENDING_MEMBERS, "a pending pairing object");
  if (!values) return fail(values.error());
  PendingPairing pending;
  pending.device_code = take_text(*values, "deviceCode");
  pending.user_code = take_text(*values, "userCode");
  pending.verify_url = take_text(*values, "verifyUrl");
  pending.expires_in_sec = std::get<std::uint64_t>(values->at("expiresInSec"));
  return pending;
}

Result<PairingPollResponse> decode_poll_response(std::string_view text) {
  auto values = read_json_object(text, POLL_MEMBERS, "a pairing poll object");
  if (!values) return fail(values.error());
  PairingPollResponse reply;
  reply.status = take_text(*values, "status");
  reply.agent_id = take_optional(*values, "agentId");
  reply.token = take_optional(*values, "token");
  reply.edge_addr = take_optional(*values, "edgeAddr");
  reply.server_name = take_optional(*values, "serverName");
  reply.ca_cert_pem = take_optional(*values, "caCertPem");
  return reply;
}

Result<SavedAgentConfig> saved_config_from_approval(const PairingPollResponse& approval, const PendingPairing& pending) {
  SavedAgentConfig config;
  config.edge_addr = approval.edge_addr ? *approval.edge_addr : std::string(DEFAULT_EDGE_ADDR);
  config.server_name =
      approval.server_name && !approval.server_name->empty() ? *approval.server_name : derived_host(config.edge_addr);
  // Checked before the token, so an approval that lacks both is reported as missing the agent id.
  if (!approval.agent_id) return fail(std::string(MISSING_AGENT_ID_ERROR));
  config.agent_id = *approval.agent_id;
  if (!approval.token) return fail(std::string(MISSING_TOKEN_ERROR));
  config.token = *approval.token;
  if (approval.ca_cert_pem && !approval.ca_cert_pem->empty()) config.ca_cert_pem = *approval.ca_cert_pem;
  config.console_url = console_url_of(pending.verify_url);
  return config;
}

}  // namespace velmora::agent
