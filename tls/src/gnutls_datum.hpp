// Our texts as the GnuTLS datum its import functions read (they do not keep or change it).
#pragma once

#include <gnutls/gnutls.h>

#include <string_view>

namespace velmora::tls {

inline gnutls_datum_t datum_of(std::string_view text) {
  return {reinterpret_cast<unsigned char*>(const_cast<char*>(text.data())), static_cast<unsigned>(text.size())};
}

}  // namespace velmora::tls
