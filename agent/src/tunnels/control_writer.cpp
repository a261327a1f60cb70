#include "tunnels/control_writer.hpp"

#include <asio/use_awaitable.hpp>

#include "velmora/base/as_value.hpp"
#include "velmora/protocol/control_stream.hpp"

namespace velmora::agent {

namespace {

// Presents the stored write function as the send half `send_control_frame` expects.
struct SendHalf {
  const ControlWriter::WriteAll& write;
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> bytes) { return write(bytes); }
};

// Frees the lock's slot when the holder is done, also when its task is cancelled mid-write.
template <class Channel>
struct LockRelease {
  Channel& channel;
  ~LockRelease() { channel.try_receive([](asio::error_code, bool) {}); }
};

}  // namespace

ControlWriter::ControlWriter(const asio::any_io_executor& executor, WriteAll write_all)
    : lock_(executor, 1), write_all_(std::move(write_all)) {}

asio::awaitable<Result<void>> ControlWriter::send(const protocol::ControlFrame& frame) {
  auto [ec] = co_await lock_.async_send(asio::error_code{}, true, as_value);
  if (ec) {
    co_return fail("control stream writer closed");
  }
  LockRelease<decltype(lock_)> release{lock_};
  SendHalf half{write_all_};
  co_return co_await protocol::send_control_frame(half, frame);
}

}  // namespace velmora::agent
