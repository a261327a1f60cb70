#include "lib/session/control_writer.hpp"

#include <asio/use_awaitable.hpp>

#include <vector>

#include "velmora/base/as_value.hpp"
#include "velmora/protocol/control_stream.hpp"

namespace velmora::agent {

namespace {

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
  co_return co_await send(std::span<const protocol::ControlFrame>(&frame, 1));
}

asio::awaitable<Result<void>> ControlWriter::send(std::span<const protocol::ControlFrame> frames) {
  std::vector<std::uint8_t> bytes;
  Result<void> outcome;
  for (const auto& frame : frames) {
    auto encoded = protocol::encode_control_frame(frame);
    if (!encoded) {
      if (outcome) outcome = fail(protocol::to_error(std::move(encoded.error())));
      continue;
    }
    bytes.insert(bytes.end(), encoded->begin(), encoded->end());
  }
  if (bytes.empty()) co_return outcome;
  auto [ec] = co_await lock_.async_send(asio::error_code{}, true, as_value);
  if (ec) {
    co_return fail("control stream writer closed");
  }
  LockRelease<decltype(lock_)> release{lock_};
  auto written = co_await write_all_(bytes);
  if (!written) co_return written;
  co_return outcome;
}

}  // namespace velmora::agent
