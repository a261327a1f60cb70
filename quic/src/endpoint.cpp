/*
 * Opens client connections and listeners as public handles over an EndpointCore, carrying
 * connection and listener work onto its strand. A client gets a socket of its own, attaches one
 * connection core, starts receiving and waits until the connection is established. A server binds
 * at once, listens from the strand and hands out connections through accept().
 */
#include "velmora/quic/endpoint.hpp"
#include "velmora/quic/send_filter.hpp"

#include <asio/post.hpp>

#include <mutex>
#include <random>

#include "connection_core.hpp"
#include "core_access.hpp"
#include "endpoint_core.hpp"

namespace velmora::quic {

using detail::ConnectionCore;
using detail::EndpointCore;
using detail::Pending;
using detail::start_on_strand;

asio::ip::udp::endpoint Endpoint::local_endpoint() const { return core_->local_endpoint(); }

// Needs no post to the strand, since the core guards the filter with a mutex. An empty filter
// removes the current one.
void set_send_filter(Endpoint& endpoint, SendFilter filter) {
  detail::CoreAccess::of(endpoint)->set_send_filter(std::move(filter));
}

std::uint64_t Endpoint::packets_sent() const { return core_->packets_sent(); }

std::size_t live_endpoints() { return EndpointCore::live(); }

// The filter gives true to send, so the draw is negated: a rate of 0.25 drops about one packet in
// four. The rate must lie between 0 and 1. Copies share one generator, hence the mutex.
SendFilter random_loss_filter(double loss_rate, std::uint64_t seed) {
  struct State {
    std::mutex mutex;
    std::mt19937_64 rng;
    std::bernoulli_distribution lose;
  };
  auto state = std::make_shared<State>();
  state->rng.seed(seed);
  state->lose = std::bernoulli_distribution(loss_rate);
  return [state](std::span<const std::uint8_t>) {
    std::lock_guard lock(state->mutex);
    return !state->lose(state->rng);
  };
}

asio::awaitable<Result<ClientConnection>> connect(asio::any_io_executor executor, asio::ip::udp::endpoint remote,
                                                  std::string_view server_name,
                                                  std::shared_ptr<const tls::ClientConfig> tls_config,
                                                  Settings settings) {
  // The unspecified address of the remote's family: an IPv4-only socket could never reach an
  // IPv6 Edge, nor the other way round.
  const asio::ip::udp::endpoint local(remote.address().is_v6() ? asio::ip::udp::v6() : asio::ip::udp::v4(), 0);
  auto ep = EndpointCore::open(executor, local);
  if (!ep) {
    co_return std::unexpected(std::move(ep.error()));
  }
  auto endpoint = std::move(*ep);
  auto core = std::make_shared<ConnectionCore>(endpoint, settings);
  // A named step: GCC 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto name = std::make_shared<const std::string>(server_name);
  // Attaching comes before receiving, because the endpoint drops packets while it has neither a
  // client nor a route and is not listening. The step owns its copies of the address and name, as
  // it runs later on the strand.
  auto step = [endpoint, core, remote, name, tls_config](Pending<void> p) mutable {
        endpoint->attach_client(core);
        endpoint->start_receiving();
        ngtcp2_addr addr{const_cast<sockaddr*>(remote.data()), static_cast<ngtcp2_socklen>(remote.size())};
        if (auto r = core->start_client(addr, *name, std::move(tls_config)); !r) {
          core->close_by_application(0, {});
          p->complete(std::unexpected(std::move(r.error())));
          return;
        }
        core->wait_established(std::move(p));
      };
  auto started = co_await start_on_strand<void>(endpoint->strand(), std::move(step));
  if (!started) {
    // This coroutine need not be on the strand, so the close is posted; the capture keeps the core
    // alive until then.
    asio::post(endpoint->strand(), [core] { core->close_by_application(0, {}); });
    co_return std::unexpected(std::move(started.error()));
  }
  ClientConnection out;
  out.endpoint = std::make_shared<Endpoint>(endpoint);
  out.connection = std::make_shared<Connection>(core);
  co_return out;
}

Listener::Listener(std::shared_ptr<EndpointCore> core) : endpoint_(std::move(core)) {}

Result<std::shared_ptr<Listener>> Listener::bind(asio::any_io_executor executor, asio::ip::udp::endpoint local,
                                                 std::shared_ptr<const tls::ServerConfig> tls_config,
                                                 Settings settings) {
  auto ep = EndpointCore::open(executor, local);
  if (!ep) {
    return std::unexpected(std::move(ep.error()));
  }
  auto core = std::move(*ep);
  // The socket is bound already, so a bind failure has been reported above; only the listening
  // starts later.
  asio::post(core->strand(), [core, tls_config = std::move(tls_config), settings]() mutable {
    core->listen(std::move(tls_config), settings);
  });
  return std::make_shared<Listener>(core);
}

// The posted step owns the core, so it outlives the listener. Pending accepts fail and connections
// not yet taken are closed; those already handed out are left alone.
Listener::~Listener() {
  auto core = detail::CoreAccess::of(endpoint_);
  asio::post(core->strand(), [core] { core->stop_listening(); });
}

// The core is copied out before the wait, so the listener may go away meanwhile; the wait then
// ends with "listener closed".
asio::awaitable<Result<std::shared_ptr<Connection>>> Listener::accept() {
  auto core = detail::CoreAccess::of(endpoint_);
  // A named step: GCC 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto step = [core](Pending<std::shared_ptr<ConnectionCore>> p) { core->accept(std::move(p)); };
  auto c = co_await start_on_strand<std::shared_ptr<ConnectionCore>>(core->strand(), std::move(step));
  if (!c) {
    co_return std::unexpected(std::move(c.error()));
  }
  co_return std::make_shared<Connection>(std::move(*c));
}

void Listener::close() {
  auto core = detail::CoreAccess::of(endpoint_);
  asio::post(core->strand(), [core] { core->stop_listening(); });
}

asio::ip::udp::endpoint Listener::local_endpoint() const { return endpoint_.local_endpoint(); }

}  // namespace velmora::quic
