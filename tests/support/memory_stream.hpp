// An in-memory byte stream with the members of a QUIC stream (read_some, read_exact, write_all,
// finish), for tests of everything that reads or writes a stream.
//
// A stand-alone stream reads what the test feeds it and keeps what is written to it; two streams made
// by `make_memory_stream_pair` are connected to each other. Reads can be delivered in small pieces,
// the input can end or break, and the Nth operation can be made to fail. Use one thread at a time
// (the io_context of the test).
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/error.hpp"
#include "velmora/quic/write_hint.hpp"

namespace velmora::test {

class MemoryPipe;

class MemoryStream {
 public:
  // A stand-alone stream: input from `feed`, output kept for `written`.
  explicit MemoryStream(asio::any_io_executor executor);
  MemoryStream(asio::any_io_executor executor, std::shared_ptr<MemoryPipe> in, std::shared_ptr<MemoryPipe> out);

  // Input side: bytes for later reads; `end_input` ends the stream after them; `break_input` makes
  // reads fail with `error` once the bytes before it are read (a reset stream, a lost connection).
  void feed(std::span<const std::uint8_t> bytes);
  void feed(std::string_view text);
  void end_input();
  void break_input(Error error);

  // Each read takes at most `bytes` from the input (read_exact gathers several such pieces, letting
  // other tasks run in between). 0 means no limit.
  void set_chunk_size(std::size_t bytes);
  // The `nth` operation counted from the stream's creation (1 = the first; every read_some,
  // read_exact, write_all and finish counts) and every later one fail with `error`.
  void fail_operation(std::size_t nth, Error error = Error("injected stream failure"));

  // At most buffer.size() bytes, waiting while there are none; 0 at end of stream.
  asio::awaitable<Result<std::size_t>> read_some(std::span<std::uint8_t> buffer);
  // Exactly buffer.size() bytes; end of stream before that is the error "stream ended early".
  asio::awaitable<Result<void>> read_exact(std::span<std::uint8_t> buffer);
  // Appends all of `buffer` to the output at once, whatever the hint says.
  asio::awaitable<Result<void>> write_all(std::span<const std::uint8_t> buffer,
                                          quic::WriteHint hint = quic::WriteHint::last);
  // Ends the output; later writes fail.
  asio::awaitable<Result<void>> finish();
  // Abrupt ends, as a QUIC stream has them: `reset` makes the peer's reads fail once it has read
  // what was written; `stop_sending` ends this side's input, so the peer's writes fail.
  void reset(std::uint64_t code);
  void stop_sending(std::uint64_t code);

  // Everything written so far, whether finish was called, bytes handed to reads, fed bytes not yet
  // read, and operations counted so far.
  std::vector<std::uint8_t> written() const;
  bool finished() const;
  std::size_t bytes_read() const { return bytes_read_; }
  std::size_t pending_input() const;
  std::size_t operations() const { return operations_; }

 private:
  // Counts one operation; gives the injected error when it is due.
  std::optional<Error> count_operation();
  // Waits until the input has bytes, has ended or is broken; false when cancelled.
  asio::awaitable<bool> wait_readable();
  // Takes up to `buffer.size()` bytes (limited by the chunk size) from input that is readable.
  Result<std::size_t> take(std::span<std::uint8_t> buffer);

  asio::any_io_executor executor_;
  std::shared_ptr<MemoryPipe> in_;
  std::shared_ptr<MemoryPipe> out_;
  std::size_t chunk_size_ = 0;
  std::size_t operations_ = 0;
  std::size_t fail_at_ = 0;  // 0: never
  Error fail_error_;
  std::size_t bytes_read_ = 0;
};

// Two connected streams: what one writes the other reads; finishing one ends the other's input.
std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> make_memory_stream_pair(
    asio::any_io_executor executor);

}  // namespace velmora::test
