// Applying priority strings to sessions, with the library's error pointing at the bad part.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// Checks that GnuTLS accepts `priority`.
Result<void> check_priority(std::string_view priority);

// Sets `priority` followed by `extra` (which starts with ':' when not empty) on `session`.
Result<void> set_session_priority(gnutls_session_t session, std::string_view priority, std::string_view extra);

}  // namespace velmora::tls
