// The framed reader over a stream that delivers the fuzzer's bytes in pieces: frames are read until
// the stream ends or an error occurs; nothing may crash, hang or reserve more than one frame allows.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <cstring>

#include "velmora/protocol/control_stream.hpp"

using namespace velmora;
using namespace velmora::protocol;

namespace {

// Reads from a fixed buffer in pieces whose sizes come from the input's first byte.
class SpanStream {
 public:
  SpanStream(std::span<const std::uint8_t> bytes, std::size_t piece) : bytes_(bytes), piece_(piece) {}

  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> out) {
    std::size_t done = 0;
    while (done < out.size()) {
      if (bytes_.empty()) co_return fail("stream ended early");
      const std::size_t n = std::min({out.size() - done, bytes_.size(), piece_});
      std::memcpy(out.data() + done, bytes_.data(), n);
      bytes_ = bytes_.subspan(n);
      done += n;
    }
    co_return Result<void>{};
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t piece_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  SpanStream stream({data + 1, size - 1}, std::size_t{data[0]} + 1);
  asio::io_context io;
  int frames = 0;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        for (;;) {
          auto frame = co_await read_control_frame(stream);
          if (!frame) co_return;
          ++frames;
        }
      },
      asio::detached);
  io.run();
  if (static_cast<std::size_t>(frames) * (CONTROL_FRAME_PREFIX_LEN + 1) > size) std::abort();
  return 0;
}
