// GnuTLS return codes as error values.
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

#include "velmora/base/error.hpp"

namespace velmora::tls {

// The library's own message for `code`.
inline Error gnutls_error(int code) { return Error(gnutls_strerror(code)); }

// The library's message for `code` under the outer message `what`.
inline Error gnutls_error(int code, std::string_view what) { return gnutls_error(code).context(std::string(what)); }

}  // namespace velmora::tls
