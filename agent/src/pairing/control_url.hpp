// The control-plane URL taken apart for one request: scheme, host, port and base path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::agent {

inline constexpr std::string_view CONTROL_URL_SCHEME_ERROR = "control URL must start with http:// or https://";

// A pairing answer carries the agent token, the Edge's address and the CA that the agent will
// trust: over plain HTTP anyone on the way could read or replace them, so http:// is only for a
// control plane on this machine.
inline constexpr std::string_view PLAIN_HTTP_NOT_LOOPBACK =
    "plain http:// is only accepted for a control plane on this machine (a loopback address or localhost), "
    "not for {}: use https:// in the control URL";

struct ControlUrl {
  bool secure = false;    // "https://" (TLS) rather than "http://"
  std::string host;       // for connecting, the TLS server name and the Host header; no brackets
  std::uint16_t port = 0;  // 443 or 80 when the URL names none
  std::string base_path;  // the URL's path without trailing slashes ("/base"), or empty

  // The default port of the scheme: 443 for https, 80 for http.
  std::uint16_t default_port() const { return secure ? 443 : 80; }
  // The request target: the base path followed by `path` ("/base/api/pairing/poll").
  std::string target(std::string_view path) const;
  // The Host header value: the host, plus ":" and the port when it is not the scheme's default.
  // An IPv6 address is written in brackets, as HTTP requires.
  std::string host_header() const;

  friend bool operator==(const ControlUrl&, const ControlUrl&) = default;
};

// Takes the URL apart after trimming white space and trailing slashes; fails with
// CONTROL_URL_SCHEME_ERROR unless it starts with "http://" or "https://" (case-sensitive).
Result<ControlUrl> parse_control_url(std::string_view text);

// Whether the URL may be used: https:// always, http:// only when the host is a loopback address
// (127.0.0.0/8, ::1, ::ffff:127.x.x.x) or "localhost"; otherwise fails with PLAIN_HTTP_NOT_LOOPBACK.
Result<void> check_url_transport(const ControlUrl& url);

// A decimal port: one or more digits, an optional leading "+", at most 65535.
std::optional<std::uint16_t> parse_url_port(std::string_view text);

}  // namespace velmora::agent
