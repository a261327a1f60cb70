// A bidirectional QUIC stream: an ordered, flow-controlled byte pipe in each direction.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "velmora/base/error.hpp"
#include "velmora/quic/write_hint.hpp"

namespace velmora::quic {

class Connection;
namespace detail {
struct StreamState;
}

// Shared by reference count; every operation may be awaited from any executor (it runs on the
// connection's strand and resumes on the caller's executor) and honours cancellation. Dropping the
// last handle finishes the send half if it is still open (the bytes already written are still
// delivered) and tells the peer to stop sending if the receive half was not read to its end.
class Stream {
 public:
  Stream(std::shared_ptr<Connection> connection, std::shared_ptr<detail::StreamState> state);
  ~Stream();
  Stream(const Stream&) = delete;
  Stream& operator=(const Stream&) = delete;

  // The QUIC stream id.
  std::int64_t id() const;

  // Reads at least one byte into `buffer` (waiting for it); 0 when the peer finished its side.
  // Fails when the peer reset the stream, the connection ended or the wait was cancelled.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);

  // Fills `buffer` completely; a peer that finishes earlier is an error.
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);

  // Queues all of `data` for sending, waiting while the stream's send buffer is full (that is,
  // until the peer grants flow-control credit and acknowledges). Fails when the peer asked us to
  // stop sending, the stream was reset or finished, or the connection ended. With
  // `WriteHint::more_follows` the bytes may wait for the next write or finish (see WriteHint).
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> data, WriteHint hint = WriteHint::last);

  // Ends the send half (FIN) after the bytes already written.
  asio::awaitable<Result<void>> finish();

  // Abandons the send half: unsent bytes are dropped and the peer sees RESET_STREAM(`code`).
  void reset(std::uint64_t code);

  // Abandons the receive half: the peer is asked to stop with STOP_SENDING(`code`).
  void stop_sending(std::uint64_t code);

 private:
  std::shared_ptr<Connection> connection_;
  std::shared_ptr<detail::StreamState> state_;
};

}  // namespace velmora::quic
