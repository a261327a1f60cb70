/*
 * Hands priority strings to GnuTLS, either to test one or to apply it to a session, and turns a
 * refusal into an error quoting the string from the spot GnuTLS pointed at.
 */
#include "priority.hpp"

#include <fmt/format.h>

#include <string>

#include "gnutls_error.hpp"

namespace velmora::tls {
namespace {

Error priority_error(int rc, const std::string& text, const char* error_pos) {
  // The offset is only meaningful because callers pass the very string GnuTLS parsed; a null
  // position quotes it from the start.
  const std::size_t at = error_pos ? static_cast<std::size_t>(error_pos - text.c_str()) : 0;
  return gnutls_error(rc, fmt::format("invalid TLS priority string at \"{}\"", text.substr(std::min(at, text.size()))));
}

}  // namespace

Result<void> check_priority(std::string_view priority) {
  const std::string text(priority);
  gnutls_priority_t cache = nullptr;
  const char* error_pos = nullptr;
  if (int rc = gnutls_priority_init(&cache, text.c_str(), &error_pos); rc < 0) return fail(priority_error(rc, text, error_pos));
  // Only the verdict matters here, so the parsed form is released at once.
  gnutls_priority_deinit(cache);
  return {};
}

Result<void> set_session_priority(gnutls_session_t session, std::string_view priority, std::string_view extra) {
  std::string text;
  text.reserve(priority.size() + extra.size());
  text.append(priority).append(extra);
  const char* error_pos = nullptr;
  if (int rc = gnutls_priority_set_direct(session, text.c_str(), &error_pos); rc < 0) {
    return fail(priority_error(rc, text, error_pos));
  }
  return {};
}

}  // namespace velmora::tls
