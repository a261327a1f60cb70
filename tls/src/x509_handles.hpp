// Owning handles of GnuTLS's X.509 objects: each is deinitialised when its handle goes.
#pragma once

#include <gnutls/x509.h>

#include <memory>

namespace velmora::tls {

struct X509CertificateDeleter {
  void operator()(gnutls_x509_crt_int* c) const { gnutls_x509_crt_deinit(c); }
};
struct X509KeyDeleter {
  void operator()(gnutls_x509_privkey_int* k) const { gnutls_x509_privkey_deinit(k); }
};
using X509Certificate = std::unique_ptr<gnutls_x509_crt_int, X509CertificateDeleter>;
using X509Key = std::unique_ptr<gnutls_x509_privkey_int, X509KeyDeleter>;

}  // namespace velmora::tls
