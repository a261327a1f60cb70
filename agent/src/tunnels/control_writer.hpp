// The control stream's send half behind an asynchronous lock, so that whole frames from several
// tasks never interleave on the wire.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include "velmora/base/error.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

class ControlWriter {
 public:
  // Writes one complete buffer to the send half.
  using WriteAll = std::function<asio::awaitable<Result<void>>(std::span<const std::uint8_t>)>;

  // Wraps any send half with `write_all(std::span<const std::uint8_t>)`; the writer keeps it alive.
  template <class Stream>
  ControlWriter(const asio::any_io_executor& executor, std::shared_ptr<Stream> stream)
      : ControlWriter(executor, [stream = std::move(stream)](std::span<const std::uint8_t> bytes) {
          return stream->write_all(bytes);
        }) {}
  ControlWriter(const asio::any_io_executor& executor, WriteAll write_all);

  ControlWriter(const ControlWriter&) = delete;
  ControlWriter& operator=(const ControlWriter&) = delete;

  // Takes the lock, encodes and writes `frame` with one write-all, releases the lock. Other
  // senders wait for at most this one frame.
  asio::awaitable<Result<void>> send(const protocol::ControlFrame& frame);

 private:
  // A one-slot channel used as a FIFO lock: sending fills the slot (waits while it is full),
  // receiving empties it.
  // (An error code alone as the signature is ambiguous for Asio 1.22's channel traits.)
  asio::experimental::concurrent_channel<void(asio::error_code, bool)> lock_;
  WriteAll write_all_;
};

}  // namespace velmora::agent
