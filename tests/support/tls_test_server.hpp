// A TLS server on 127.0.0.1 in a thread of its own, for one connection: it runs the server side of
// the handshake with a given certificate (or hangs up at once without one). A handshake that fails,
// such as one met by a plain HTTP request, is answered with the alert that fits, as TLS servers do.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <thread>

#include "velmora/tls/server_config.hpp"

namespace velmora::test {

class TlsTestServer {
 public:
  // `pair` (kept by the caller until the server is gone) is the certificate and key; null: hang up.
  explicit TlsTestServer(const tls::PemPair* pair);
  // Waits for the one connection (at most 10 s) to be served.
  ~TlsTestServer();
  TlsTestServer(const TlsTestServer&) = delete;
  TlsTestServer& operator=(const TlsTestServer&) = delete;

  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }

 private:
  void serve(const tls::PemPair* pair);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

}  // namespace velmora::test
