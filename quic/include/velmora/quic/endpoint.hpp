// A UDP socket carrying QUIC connections: the client role (`connect`) and the server role
// (`Listener`, used by the local Edge).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/udp.hpp>

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

#include "velmora/base/error.hpp"
#include "velmora/quic/connection.hpp"
#include "velmora/quic/settings.hpp"
#include "velmora/tls/client_config.hpp"
#include "velmora/tls/server_config.hpp"

namespace velmora::quic {

namespace detail {
class EndpointCore;
struct CoreAccess;
}

// A handle on the socket; connections keep their endpoint alive on their own.
class Endpoint {
 public:
  explicit Endpoint(std::shared_ptr<detail::EndpointCore> core) : core_(std::move(core)) {}

  // The address the socket is bound to.
  asio::ip::udp::endpoint local_endpoint() const;

  // UDP packets handed to the operating system so far.
  std::uint64_t packets_sent() const;

  // Expires once the socket has been released, that is once this handle and every connection on
  // the socket are gone. For leak checks.
  std::weak_ptr<const void> released_when_expired() const { return core_; }

 private:
  friend struct detail::CoreAccess;
  std::shared_ptr<detail::EndpointCore> core_;
};

// An established client connection and the endpoint that carries it.
struct ClientConnection {
  std::shared_ptr<Endpoint> endpoint;
  std::shared_ptr<Connection> connection;
};

// Endpoints (sockets) not yet released in this process: each goes once its last connection and
// handle are gone. For leak checks.
std::size_t live_endpoints();

// Opens a UDP socket on the unspecified address of `remote`'s family (0.0.0.0:0 or [::]:0),
// connects to `remote` presenting `server_name` over TLS, and waits for the handshake. There is no
// handshake timeout of its own: an unanswered handshake fails when `settings.max_idle_timeout`
// passes.
asio::awaitable<Result<ClientConnection>> connect(asio::any_io_executor executor, asio::ip::udp::endpoint remote,
                                                  std::string_view server_name,
                                                  std::shared_ptr<const tls::ClientConfig> tls_config,
                                                  Settings settings = {});

// The server role: accepts connections on one bound UDP socket. Clients need not offer ALPN.
class Listener {
 public:
  // Binds to `local` (port 0: any free port).
  static Result<std::shared_ptr<Listener>> bind(asio::any_io_executor executor, asio::ip::udp::endpoint local,
                                                std::shared_ptr<const tls::ServerConfig> tls_config,
                                                Settings settings = {});
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Waits for the next connection whose handshake completed.
  asio::awaitable<Result<std::shared_ptr<Connection>>> accept();

  // Stops accepting new connections; established ones carry on.
  void close();

  asio::ip::udp::endpoint local_endpoint() const;
  Endpoint& endpoint() { return endpoint_; }

  explicit Listener(std::shared_ptr<detail::EndpointCore> core);

 private:
  Endpoint endpoint_;
};

}  // namespace velmora::quic
