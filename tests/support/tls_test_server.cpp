/*
 * Accepts one connection on a port the system picks and runs a blocking GnuTLS handshake on it.
 * The constructor binds before it starts the thread, so `port()` works at once.
 */
#include "support/tls_test_server.hpp"

#include <gnutls/gnutls.h>
#include <poll.h>
#include <sys/socket.h>

namespace velmora::test {

TlsTestServer::TlsTestServer(const tls::PemPair* pair) : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
  thread_ = std::thread([this, pair] { serve(pair); });
}

TlsTestServer::~TlsTestServer() { thread_.join(); }

void TlsTestServer::serve(const tls::PemPair* pair) {
  pollfd p{acceptor_.native_handle(), POLLIN, 0};
  // If no client comes within 10 s the thread ends here; otherwise `accept` would block and the
  // destructor's join with it.
  if (::poll(&p, 1, 10000) != 1) return;
  asio::ip::tcp::socket socket = acceptor_.accept();
  if (!pair) return;  // hang up during the handshake
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  auto config = tls::build_tls_server_config(pair->cert_pem, pair->key_pem).value();
  gnutls_session_t session = nullptr;
  gnutls_init(&session, GNUTLS_SERVER);
  tls::configure_server_session(session, *config).value();
  gnutls_transport_set_int(session, socket.native_handle());
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && !gnutls_error_is_fatal(rc));
  // Goes out while the socket, closed on return, is still open.
  if (rc < 0) gnutls_alert_send_appropriate(session, rc);
  gnutls_deinit(session);
}

}  // namespace velmora::test
