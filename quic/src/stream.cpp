/*
 * Forwards stream calls to the connection's strand, where the core works on the shared
 * StreamState. Reads, writes and finish return an awaitable that carries the result, while reset
 * and stop_sending only post and report nothing back. The steps hold their own references to core
 * and state.
 */
#include "velmora/quic/stream.hpp"

#include "close_error.hpp"
#include "connection_core.hpp"
#include "core_access.hpp"
#include "velmora/quic/connection.hpp"

namespace velmora::quic {

using detail::Pending;
using detail::start_on_strand;

Stream::Stream(std::shared_ptr<Connection> connection, std::shared_ptr<detail::StreamState> state)
    : connection_(std::move(connection)), state_(std::move(state)) {}

Stream::~Stream() {
  auto core = detail::CoreAccess::of(*connection_);
  // The drop has to run on the strand, so the destructor only posts it. Moving connection_ into
  // the handler keeps the connection alive until the core has handled the drop.
  asio::post(core->strand(), [core, state = std::move(state_), connection = std::move(connection_)] {
    core->drop_stream_handle(state);
  });
}

std::int64_t Stream::id() const { return state_->id; }

asio::awaitable<Result<std::size_t>> Stream::read_some(std::span<std::uint8_t> buffer) {
  auto core = detail::CoreAccess::of(*connection_);
  // The buffer is only a view: its memory must stay valid until the operation completes.
  return start_on_strand<std::size_t>(core->strand(), [core, state = state_, buffer](Pending<std::size_t> p) {
    core->read(state, buffer, std::move(p));
  });
}

asio::awaitable<Result<void>> Stream::read_exact(std::span<std::uint8_t> buffer) {
  std::size_t got = 0;
  while (got < buffer.size()) {
    // For a 10-byte buffer, reads of 4 and 6 succeed, while 4 and then 0 give the early-end error
    // with 10 and 4. An empty buffer succeeds without reading.
    auto n = co_await read_some(buffer.subspan(got));
    if (!n) {
      co_return std::unexpected(std::move(n.error()));
    }
    if (*n == 0) {
      co_return std::unexpected(detail::early_end_of_stream_error(buffer.size(), got));
    }
    got += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> Stream::write_all(std::span<const std::uint8_t> data, WriteHint hint) {
  auto core = detail::CoreAccess::of(*connection_);
  return start_on_strand<void>(core->strand(), [core, state = state_, data, hint](Pending<void> p) {
    core->write(state, data, hint, std::move(p));
  });
}

asio::awaitable<Result<void>> Stream::finish() {
  auto core = detail::CoreAccess::of(*connection_);
  return start_on_strand<void>(core->strand(),
                               [core, state = state_](Pending<void> p) { core->finish(state, std::move(p)); });
}

void Stream::reset(std::uint64_t code) {
  auto core = detail::CoreAccess::of(*connection_);
  asio::post(core->strand(), [core, state = state_, code] { core->reset_stream(state, code); });
}

void Stream::stop_sending(std::uint64_t code) {
  auto core = detail::CoreAccess::of(*connection_);
  asio::post(core->strand(), [core, state = state_, code] { core->stop_stream(state, code); });
}

}  // namespace velmora::quic
