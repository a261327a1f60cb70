// The name a client session verifies the server against: a DNS name or an IP address.
#pragma once

#include <gnutls/gnutls.h>

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// A checked server name with the typed data GnuTLS verifies against. Its address never changes:
// GnuTLS keeps pointers to it for the whole life of a session.
struct VerifiedName {
  bool is_ip = false;
  std::string dns_name;                      // lower case, without a trailing dot; empty for an IP
  std::array<std::uint8_t, 16> ip_bytes{};   // 4 or 16 significant bytes
  std::array<gnutls_typed_vdata_st, 2> vdata{};  // the name (or address) and the server-auth purpose
};

// Fails with "invalid TLS server name: {}" for a text that is neither a DNS name nor an IP address.
// The result is interned: one stable object per distinct name for the life of the process (a
// program talks to a handful of servers, so this stays small).
Result<const VerifiedName*> intern_server_name(std::string_view name);

}  // namespace velmora::tls
