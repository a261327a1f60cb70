/*
 * Splits a control URL into scheme, host, port and base path, and builds the request target and
 * Host header from those parts. Parsing does not judge whether plain HTTP is acceptable; that is a
 * separate check on the parsed URL. Hosts in brackets are stored without them, and the Host header
 * puts them back.
 */
#include "pairing/control_url.hpp"

#include "velmora/base/ascii.hpp"
#include "velmora/base/loopback.hpp"

#include <fmt/format.h>

#include <asio/ip/address.hpp>

#include <algorithm>
#include <charconv>

namespace velmora::agent {
namespace {

std::string_view strip_brackets(std::string_view host) {
  while (!host.empty() && host.front() == '[') host.remove_prefix(1);
  while (!host.empty() && host.back() == ']') host.remove_suffix(1);
  return host;
}

}  // namespace

// Accepts digits with at most one leading plus, so "+443" gives 443. The digit check comes first,
// and the conversion then catches what is too large: 70000 fits the integer but not a port. Port 0
// is accepted.
std::optional<std::uint16_t> parse_url_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  unsigned value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

Result<ControlUrl> parse_control_url(std::string_view text) {
  text = trim_ascii_space(text);
  while (text.ends_with('/')) text.remove_suffix(1);

  ControlUrl url;
  if (text.starts_with("https://")) {
    url.secure = true;
    text.remove_prefix(8);
  } else if (text.starts_with("http://")) {
    text.remove_prefix(7);
  } else {
    return fail(std::string(CONTROL_URL_SCHEME_ERROR));
  }
  url.port = url.default_port();

  std::string_view authority = text;
  if (auto slash = text.find('/'); slash != std::string_view::npos) {
    authority = text.substr(0, slash);
    url.base_path = std::string(text.substr(slash));
  }

  // With no bracket, the last colon separates the port only if a valid port follows; otherwise the
  // whole authority is the host and the scheme's default port stays.
  if (authority.find(']') == std::string_view::npos) {
    auto colon = authority.rfind(':');
    std::optional<std::uint16_t> port;
    if (colon != std::string_view::npos) port = parse_url_port(authority.substr(colon + 1));
    if (port) {
      url.host = std::string(authority.substr(0, colon));
      url.port = *port;
    } else {
      url.host = std::string(authority);
    }
  } else {
    // A bracketed IPv6 literal: "[addr]" or "[addr]:port". Only a colon after the closing bracket
    // separates a port; anything else after it leaves the whole authority as the host, which then
    // fails to connect with a plain message.
    auto close = authority.rfind(']');
    std::string_view after = authority.substr(close + 1);
    if (after.empty()) {
      // For example "[::1]:8443" gives host "::1" and port 8443.
      url.host = std::string(strip_brackets(authority));
    } else if (auto port = after.starts_with(':') ? parse_url_port(after.substr(1)) : std::nullopt; port) {
      url.host = std::string(strip_brackets(authority.substr(0, close + 1)));
      url.port = *port;
    } else {
      url.host = std::string(authority);
    }
  }
  return url;
}

// HTTPS passes for any host, plain HTTP only for "localhost" or a literal loopback address. Names
// are not resolved, so another name that points to this machine is refused. The final dot is
// dropped only for the name comparison.
Result<void> check_url_transport(const ControlUrl& url) {
  if (url.secure) return {};
  std::string_view host = url.host;
  if (host.ends_with('.')) host.remove_suffix(1);
  if (equals_ignoring_ascii_case(host, "localhost")) return {};
  std::error_code ec;
  const auto address = asio::ip::make_address(url.host, ec);
  if (!ec && is_loopback_address(address)) return {};
  return fail(fmt::format(PLAIN_HTTP_NOT_LOOPBACK, url.host));
}

std::string ControlUrl::target(std::string_view path) const { return base_path + std::string(path); }

// A colon in the host is taken as the sign of IPv6, which needs brackets to keep the address apart
// from the port. The scheme's default port is left out.
std::string ControlUrl::host_header() const {
  const bool ipv6 = host.find(':') != std::string::npos;
  std::string name = ipv6 ? fmt::format("[{}]", host) : host;
  if (port == default_port()) return name;
  return fmt::format("{}:{}", name, port);
}

}  // namespace velmora::agent
