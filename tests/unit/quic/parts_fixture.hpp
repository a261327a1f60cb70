// The connection's parts alone, without ngtcp2 or a socket: a flow that records what the halves
// give back and hand on, and parked operations whose result the test reads.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "chunk_queue.hpp"
#include "end_state.hpp"
#include "pending_op.hpp"
#include "stream_state.hpp"

namespace velmora::quic::detail::test {

// An operation's handle and, once it completed, its result.
template <class T>
struct Parked {
  Parked()
      : result(std::make_shared<std::optional<Result<T>>>()),
        pending(std::make_shared<PendingState<T>>([r = result](Result<T> got) { *r = std::move(got); })) {}

  bool done() const { return result->has_value(); }
  const Result<T>& get() const { return **result; }
  // The error text, or "" when the operation succeeded (or has not completed).
  std::string error() const { return done() && !get() ? get().error().message() : std::string(); }

  std::shared_ptr<std::optional<Result<T>>> result;
  Pending<T> pending;
};

struct Wrote {
  std::int64_t id;
  std::size_t n;
  bool may_wait;
  friend bool operator==(const Wrote&, const Wrote&) = default;
};

struct Consumed {
  std::int64_t id;
  bool stream_open;
  std::size_t n;
  friend bool operator==(const Consumed&, const Consumed&) = default;
};

// Records every call the halves make into their connection.
class RecordingFlow : public ReceiveFlow, public SendFlow {
 public:
  void consumed(std::int64_t id, bool stream_open, std::size_t n) override { consumed_calls.push_back({id, stream_open, n}); }
  void discarded(std::size_t n) override { discarded_bytes += n; }
  std::size_t buffer_limit() const override { return limit; }
  void wrote(std::int64_t id, std::size_t n, bool may_wait) override { wrote_calls.push_back({id, n, may_wait}); }
  void finished(std::int64_t id, bool now) override { finished_calls.push_back({id, now}); }

  // Bytes handed to the application, as credit given back.
  std::size_t credit() const {
    std::size_t total = 0;
    for (const auto& c : consumed_calls) total += c.n;
    return total;
  }

  std::size_t limit = 1024;
  std::vector<Consumed> consumed_calls;
  std::size_t discarded_bytes = 0;
  std::vector<Wrote> wrote_calls;
  std::vector<std::pair<std::int64_t, bool>> finished_calls;
};

class PartsTest : public ::testing::Test {
 protected:
  std::shared_ptr<StreamState> make_stream(std::int64_t id) {
    return std::make_shared<StreamState>(id, pool_, end_, flow_, flow_);
  }
  // A write or a read on the stream's half, parked or already completed.
  static Parked<void> start_write(const std::shared_ptr<StreamState>& s, std::span<const std::uint8_t> data,
                            WriteHint hint = WriteHint::last) {
    Parked<void> w;
    s->send.write(data, hint, w.pending, StreamState::send_of(s));
    return w;
  }
  static Parked<std::size_t> start_read(const std::shared_ptr<StreamState>& s, std::span<std::uint8_t> buffer) {
    Parked<std::size_t> r;
    s->recv.read(buffer, r.pending, StreamState::recv_of(s));
    return r;
  }
  static std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t first = 0) {
    std::vector<std::uint8_t> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(first + i);
    return out;
  }

  ChunkPool pool_;
  EndState end_;
  RecordingFlow flow_;
};

}  // namespace velmora::quic::detail::test
