#include "server_name.hpp"

#include "velmora/tls/client_config.hpp"

#include <fmt/format.h>
#include <gnutls/x509.h>

#include <asio/ip/address.hpp>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>

namespace velmora::tls {
namespace {

constexpr std::string_view INVALID_SERVER_NAME = "invalid TLS server name: {}";

bool is_dns_label_char(char c) {
  return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_';
}

// A host name as a reference identity: labels of 1 to 63 letters, digits, hyphens (not at either
// end) and underscores (seen in real names), at most 253 characters, and a last label that is not
// all digits so that a mistyped address is never taken for a name.
bool is_dns_name(std::string_view name) {
  if (name.empty() || name.size() > 253) return false;
  std::size_t start = 0;
  bool last_all_digits = false;
  while (start <= name.size()) {
    const std::size_t dot = name.find('.', start);
    const std::string_view label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
    if (label.empty() || label.size() > 63 || label.front() == '-' || label.back() == '-') return false;
    last_all_digits = true;
    for (char c : label) {
      if (!is_dns_label_char(c)) return false;
      if (std::isdigit(static_cast<unsigned char>(c)) == 0) last_all_digits = false;
    }
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return !last_all_digits;
}

Result<std::unique_ptr<VerifiedName>> make_verified_name(std::string_view text) {
  auto v = std::make_unique<VerifiedName>();
  const std::string copy(text);
  std::error_code ec;
  // Scoped IPv6 addresses ("fe80::1%eth0") name no certificate identity and are refused.
  if (copy.find('%') == std::string::npos) {
    if (auto v4 = asio::ip::make_address_v4(copy, ec); !ec) {
      const auto bytes = v4.to_bytes();
      std::copy(bytes.begin(), bytes.end(), v->ip_bytes.begin());
      v->is_ip = true;
      v->vdata[0] = {GNUTLS_DT_IP_ADDRESS, v->ip_bytes.data(), 4};
    } else if (auto v6 = asio::ip::make_address_v6(copy, ec); !ec) {
      const auto bytes = v6.to_bytes();
      std::copy(bytes.begin(), bytes.end(), v->ip_bytes.begin());
      v->is_ip = true;
      v->vdata[0] = {GNUTLS_DT_IP_ADDRESS, v->ip_bytes.data(), 16};
    }
  }
  if (!v->is_ip) {
    // One trailing dot marks an absolute name; certificates and SNI carry the name without it.
    std::string_view name = text;
    if (name.ends_with('.')) name.remove_suffix(1);
    if (!is_dns_name(name)) return fail(fmt::format(fmt::runtime(INVALID_SERVER_NAME), text));
    v->dns_name.reserve(name.size());
    for (char c : name) v->dns_name.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    v->vdata[0] = {GNUTLS_DT_DNS_HOSTNAME, reinterpret_cast<unsigned char*>(v->dns_name.data()), 0};
  }
  // The certificate must permit server authentication (extended key usage, when present).
  v->vdata[1] = {GNUTLS_DT_KEY_PURPOSE_OID,
                 reinterpret_cast<unsigned char*>(const_cast<char*>(GNUTLS_KP_TLS_WWW_SERVER)), 0};
  return v;
}

}  // namespace

bool is_valid_server_name(std::string_view name) { return make_verified_name(name).has_value(); }

Result<const VerifiedName*> intern_server_name(std::string_view name) {
  // Never destroyed: a handshake still running on another thread at exit may look a name up.
  static std::mutex& mutex = *new std::mutex;
  static auto& names = *new std::map<std::string, std::unique_ptr<VerifiedName>, std::less<>>;
  {
    std::lock_guard lock(mutex);
    if (auto it = names.find(name); it != names.end()) return it->second.get();
  }
  auto made = make_verified_name(name);
  if (!made) return fail(std::move(made.error()));
  std::lock_guard lock(mutex);
  auto [it, inserted] = names.try_emplace(std::string(name), std::move(*made));
  return it->second.get();
}

}  // namespace velmora::tls
