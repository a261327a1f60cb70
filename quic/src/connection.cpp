/*
 * Carries calls on the public connection handle over to the shared core. Most asynchronous calls
 * hand a step to `start_on_strand`; the core fills the step's `Pending` with a value or an error,
 * at once or later. `close` and the destructor only post and do not wait, while the plain getters
 * and `send_datagram` reach the core directly on the caller's thread. Pending work holds its own
 * reference to the core, so it does not depend on this handle staying alive.
 */
#include "velmora/quic/connection.hpp"

#include "connection_core.hpp"

namespace velmora::quic {

using detail::Pending;
using detail::start_on_strand;
using detail::StreamState;

Connection::Connection(std::shared_ptr<detail::ConnectionCore> core) : core_(std::move(core)) {}

Connection::~Connection() {
  // The last handle is gone: close on the strand, where every ngtcp2 call belongs.
  auto core = std::move(core_);
  // A copy: a post that cannot run (the context ended) drops the handler, and with it maybe the core.
  const detail::Strand strand = core->strand();
  // Code 0 with no reason counts only if nothing ended the connection before: a `close()` posted
  // earlier runs first on the strand and its code stands.
  asio::post(strand, [core = std::move(core)] { core->close_by_application(0, {}); });
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::open_bidi_stream() {
  auto core = core_;
  // A named step: GCC 12 destroys a capturing lambda temporary twice inside a co_await expression.
  auto step = [core](Pending<std::shared_ptr<StreamState>> p) { core->open_stream(std::move(p)); };
  auto state = co_await start_on_strand<std::shared_ptr<StreamState>>(core->strand(), std::move(step));
  if (!state) {
    co_return std::unexpected(std::move(state.error()));
  }
  // `shared_from_this` needs the Connection to be owned by a `shared_ptr` already; otherwise it
  // throws.
  co_return std::make_shared<Stream>(shared_from_this(), std::move(*state));
}

asio::awaitable<Result<std::shared_ptr<Stream>>> Connection::accept_bidi_stream() {
  auto core = core_;
  auto step = [core](Pending<std::shared_ptr<StreamState>> p) { core->accept_stream(std::move(p)); };
  auto state = co_await start_on_strand<std::shared_ptr<StreamState>>(core->strand(), std::move(step));
  if (!state) {
    co_return std::unexpected(std::move(state.error()));
  }
  co_return std::make_shared<Stream>(shared_from_this(), std::move(*state));
}

// Success means queued, not sent: the packet is written later, by a flush on the strand.
Result<void> Connection::send_datagram(std::span<const std::uint8_t> data) { return core_->queue_datagram(data); }

asio::awaitable<Result<std::vector<std::uint8_t>>> Connection::receive_datagram() {
  auto core = core_;
  return start_on_strand<std::vector<std::uint8_t>>(
      core->strand(), [core](Pending<std::vector<std::uint8_t>> p) { core->receive_datagram(std::move(p)); });
}

asio::awaitable<Result<std::size_t>> Connection::receive_datagram_into(std::span<std::uint8_t> buffer) {
  auto core = core_;
  // Only the span is captured, so the caller's memory must stay valid until the operation
  // completes.
  return start_on_strand<std::size_t>(core->strand(), [core, buffer](Pending<std::size_t> p) {
    core->receive_datagram_into(buffer, std::move(p));
  });
}

std::size_t Connection::max_datagram_size() const { return core_->max_datagram_size(); }

void Connection::close(std::uint64_t code, std::string_view reason) {
  // The reason is copied because the caller's view may be gone when the handler runs; `mutable`
  // lets the copy be moved on.
  asio::post(core_->strand(), [core = core_, code, reason = std::string(reason)]() mutable {
    core->close_by_application(code, std::move(reason));
  });
}

asio::awaitable<Error> Connection::wait_closed() {
  auto core = core_;
  auto step = [core](Pending<Error> p) { core->wait_closed(std::move(p)); };
  auto result = co_await start_on_strand<Error>(core->strand(), std::move(step));
  // Both branches give an Error: the one that ended the connection, or the one that kept the wait
  // itself from finishing.
  co_return result ? std::move(*result) : std::move(result.error());
}

std::optional<Error> Connection::close_error() const { return core_->close_error(); }

asio::ip::udp::endpoint Connection::remote_endpoint() const { return core_->remote_endpoint(); }

const std::vector<std::uint8_t>& Connection::peer_certificate() const { return core_->peer_certificate(); }

ConnectionStats Connection::stats() const { return core_->stats(); }

asio::awaitable<ConnectionStats> Connection::sample_stats() {
  auto core = core_;
  auto step = [core](Pending<ConnectionStats> p) { p->complete(core->sample_stats()); };
  auto sampled = co_await start_on_strand<ConnectionStats>(core->strand(), std::move(step));
  // If the step could not deliver, the answer falls back to the path figures remembered from the
  // last sample.
  co_return sampled ? *sampled : core->stats();
}

}  // namespace velmora::quic
