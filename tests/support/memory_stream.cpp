/*
 * Moves bytes between coroutines through pipes, one for each direction, which the two streams of a
 * pair share crosswise. Writers and the test append to a pipe or mark it ended or broken, then
 * notify; readers sleep on the pipe's timer, check its state again and take what is there. Bytes
 * already in a pipe are read before its end or its error shows. Whoever changes a pipe's state
 * must notify after the change, or a sleeping reader misses it.
 */
#include "support/memory_stream.hpp"

#include <algorithm>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <deque>
#include <string>

#include "velmora/base/as_value.hpp"

namespace velmora::test {

// One direction: bytes waiting to be read, how the direction ends, and a timer that readers wait on
// (cancelled whenever something changes).
class MemoryPipe {
 public:
  explicit MemoryPipe(asio::any_io_executor executor) : changed(executor, asio::steady_timer::time_point::max()) {}

  void notify() { changed.cancel(); }
  // An end or an error counts as readable too, so that a reader waiting on an empty pipe wakes up
  // and take can report it.
  bool readable() const { return !bytes.empty() || ended || broken.has_value(); }

  std::deque<std::uint8_t> bytes;
  std::vector<std::uint8_t> all_written;  // kept for inspection
  bool ended = false;
  std::optional<Error> broken;
  asio::steady_timer changed;
};

// Two separate pipes: what is written here never comes back as input, and feed is what fills the
// input.
MemoryStream::MemoryStream(asio::any_io_executor executor)
    : MemoryStream(executor, std::make_shared<MemoryPipe>(executor), std::make_shared<MemoryPipe>(executor)) {}

MemoryStream::MemoryStream(asio::any_io_executor executor, std::shared_ptr<MemoryPipe> in,
                           std::shared_ptr<MemoryPipe> out)
    : executor_(std::move(executor)), in_(std::move(in)), out_(std::move(out)) {}

void MemoryStream::feed(std::span<const std::uint8_t> bytes) {
  in_->bytes.insert(in_->bytes.end(), bytes.begin(), bytes.end());
  in_->notify();
}

void MemoryStream::feed(std::string_view text) {
  feed(std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

void MemoryStream::end_input() {
  in_->ended = true;
  in_->notify();
}

void MemoryStream::break_input(Error error) {
  in_->broken = std::move(error);
  in_->notify();
}

void MemoryStream::set_chunk_size(std::size_t bytes) { chunk_size_ = bytes; }

void MemoryStream::fail_operation(std::size_t nth, Error error) {
  fail_at_ = nth;
  fail_error_ = std::move(error);
}

std::optional<Error> MemoryStream::count_operation() {
  ++operations_;
  // The comparison is "at least", so the failure lasts: with fail_at_ 3, operations 1 and 2 pass,
  // while 3, 4 and later ones fail. If 5 operations have already run, the next one fails.
  if (fail_at_ != 0 && operations_ >= fail_at_) return fail_error_;
  return std::nullopt;
}

asio::awaitable<bool> MemoryStream::wait_readable() {
  while (!in_->readable()) {
    // The timer never expires by itself: it ends when the pipe changes (cancel) or when this
    // coroutine is cancelled; the state check below tells the two apart.
    in_->changed.expires_at(asio::steady_timer::time_point::max());
    co_await in_->changed.async_wait(as_value);
    const auto state = co_await asio::this_coro::cancellation_state;
    // Input that arrived together with the cancellation wins: the read goes on and no bytes are
    // left behind unreported.
    if (state.cancelled() != asio::cancellation_type::none && !in_->readable()) co_return false;
  }
  co_return true;
}

// With 6 bytes waiting, a buffer of 10 and a chunk size of 4, the first call gives 4 and the
// second 2. A result of 0 for a buffer that is not empty means the end of the stream, since
// callers wait for readable input first.
Result<std::size_t> MemoryStream::take(std::span<std::uint8_t> buffer) {
  std::size_t n = std::min(buffer.size(), in_->bytes.size());
  if (chunk_size_ != 0) n = std::min(n, chunk_size_);
  // The error is not cleared, so each later read of the drained input fails the same way.
  if (n == 0 && in_->bytes.empty() && in_->broken) return fail(*in_->broken);
  std::copy_n(in_->bytes.begin(), n, buffer.begin());
  in_->bytes.erase(in_->bytes.begin(), in_->bytes.begin() + static_cast<std::ptrdiff_t>(n));
  bytes_read_ += n;
  return n;
}

asio::awaitable<Result<std::size_t>> MemoryStream::read_some(std::span<std::uint8_t> buffer) {
  if (auto injected = count_operation()) co_return fail(std::move(*injected));
  // An empty buffer counts as an operation but returns without waiting, even when no input is
  // there.
  if (buffer.empty()) co_return std::size_t{0};
  if (!co_await wait_readable()) co_return fail("memory stream read cancelled");
  co_return take(buffer);
}

asio::awaitable<Result<void>> MemoryStream::read_exact(std::span<std::uint8_t> buffer) {
  // Counted once, however many pieces the loop below gathers.
  if (auto injected = count_operation()) co_return fail(std::move(*injected));
  std::size_t done = 0;
  while (done < buffer.size()) {
    if (done > 0) co_await asio::post(executor_, asio::use_awaitable);  // one piece at a time
    if (!co_await wait_readable()) co_return fail("memory stream read cancelled");
    auto n = take(buffer.subspan(done));
    if (!n) co_return std::unexpected(std::move(n.error()));
    // The rest of the buffer is not empty here, so 0 can only be the end of the input. Pieces
    // taken before it stay consumed.
    if (*n == 0) co_return fail("stream ended early");
    done += *n;
  }
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryStream::write_all(std::span<const std::uint8_t> buffer, quic::WriteHint) {
  if (auto injected = count_operation()) co_return fail(std::move(*injected));
  // The flag belongs to the shared pipe: it is set by this side's finish and also by the peer's
  // stop_sending.
  if (out_->ended) co_return fail("write after finish");
  out_->bytes.insert(out_->bytes.end(), buffer.begin(), buffer.end());
  // The peer's reads remove bytes from the other queue; this copy keeps them for written.
  out_->all_written.insert(out_->all_written.end(), buffer.begin(), buffer.end());
  out_->notify();
  co_return Result<void>{};
}

asio::awaitable<Result<void>> MemoryStream::finish() {
  if (auto injected = count_operation()) co_return fail(std::move(*injected));
  out_->ended = true;
  out_->notify();
  co_return Result<void>{};
}

void MemoryStream::reset(std::uint64_t code) {
  out_->broken = Error("stream reset by peer (code " + std::to_string(code) + ")");
  out_->notify();
}

void MemoryStream::stop_sending(std::uint64_t) {
  in_->ended = true;
  in_->notify();
}

std::vector<std::uint8_t> MemoryStream::written() const { return out_->all_written; }

bool MemoryStream::finished() const { return out_->ended; }

std::size_t MemoryStream::pending_input() const { return in_->bytes.size(); }

std::pair<std::shared_ptr<MemoryStream>, std::shared_ptr<MemoryStream>> make_memory_stream_pair(
    asio::any_io_executor executor) {
  auto a_to_b = std::make_shared<MemoryPipe>(executor);
  auto b_to_a = std::make_shared<MemoryPipe>(executor);
  // Crossed: the pipe one stream reads from is the one the other writes to.
  return {std::make_shared<MemoryStream>(executor, b_to_a, a_to_b), std::make_shared<MemoryStream>(executor, a_to_b, b_to_a)};
}

}  // namespace velmora::test
