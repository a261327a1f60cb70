#include "commands/option_values.hpp"

#include <charconv>
#include <string>
#include <system_error>

namespace velmora::agent {
namespace {

bool all_digits(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

std::optional<asio::ip::address_v4> parse_ipv4(std::string_view text) {
  asio::ip::address_v4::bytes_type bytes{};
  std::size_t start = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const std::size_t dot = i + 1 < bytes.size() ? text.find('.', start) : text.size();
    if (dot == std::string_view::npos) return std::nullopt;
    const std::string_view octet = text.substr(start, dot - start);
    // "010" means 8 to some tools and 10 to others, so it is refused rather than guessed.
    if (!all_digits(octet) || octet.size() > 3 || (octet.size() > 1 && octet.front() == '0')) return std::nullopt;
    unsigned value = 0;
    std::from_chars(octet.data(), octet.data() + octet.size(), value);
    if (value > 255) return std::nullopt;
    bytes[i] = static_cast<unsigned char>(value);
    start = dot + 1;
  }
  return asio::ip::address_v4(bytes);
}

}  // namespace

std::optional<std::uint16_t> parse_port(std::string_view text) {
  if (text.starts_with('+')) text.remove_prefix(1);
  if (!all_digits(text)) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<asio::ip::address> parse_ip_literal(std::string_view text) {
  if (text.find(':') == std::string_view::npos) {
    if (auto v4 = parse_ipv4(text)) return asio::ip::address(*v4);
    return std::nullopt;
  }
  // A zone ("fe80::1%eth0") names an interface of this machine, not an address.
  if (text.find('%') != std::string_view::npos) return std::nullopt;
  // Only hexadecimal digits, colons and the dots of an embedded IPv4 tail: Windows' own parser
  // would also take a bracketed "[::1]".
  if (text.find_first_not_of("0123456789abcdefABCDEF:.") != std::string_view::npos) return std::nullopt;
  std::error_code ec;
  auto v6 = asio::ip::make_address_v6(std::string(text), ec);
  if (ec) return std::nullopt;
  return asio::ip::address(v6);
}

}  // namespace velmora::agent

namespace velmora::agent {

std::optional<asio::ip::tcp::endpoint> parse_tcp_socket_address(std::string_view text) {
  std::string_view host;
  std::string_view port;
  if (text.starts_with('[')) {
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = text.substr(1, close - 1);
    port = text.substr(close + 2);
    if (host.find(':') == std::string_view::npos) return std::nullopt;  // brackets are for IPv6 only
  } else {
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = text.substr(0, colon);
    port = text.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // an IPv6 address needs brackets
  }
  const auto address = parse_ip_literal(host);
  if (port.starts_with('+')) return std::nullopt;
  const auto number = parse_port(port);
  if (!address || !number) return std::nullopt;
  return asio::ip::tcp::endpoint(*address, *number);
}

std::optional<quic::Congestion> parse_congestion(std::string_view text) {
  if (text == "cubic") return quic::Congestion::cubic;
  if (text == "bbr") return quic::Congestion::bbr;
  if (text == "bbr2") return quic::Congestion::bbr2;
  return std::nullopt;
}

}  // namespace velmora::agent
