/*
 * Joins a pair of in-memory streams and a pair of lossy datagram ends into one connection: the
 * session works on the agent's ends, the test on the Edge's. The first call of end stores its
 * error, and later opens, accepts and datagram sends look at that error before anything else.
 * Closing from the agent's side takes the same path with a fixed text.
 */
#include "support/memory_edge_link.hpp"

#include <asio/this_coro.hpp>

#include "velmora/base/as_value.hpp"

namespace velmora::test {

MemoryEdgeLink::MemoryEdgeLink(asio::any_io_executor executor, LinkConditions datagrams)
    : ended_(executor, asio::steady_timer::time_point::max()) {
  std::tie(agent_control_, edge_control_) = make_memory_stream_pair(executor);
  std::tie(agent_datagrams_, edge_datagrams_) = make_lossy_link_pair(executor, datagrams);
}

void MemoryEdgeLink::end(Error error) {
  if (end_error_) return;
  // Set before the timer is cancelled: a waiter in accept_bidi_stream that woke without it would
  // go back to waiting.
  end_error_ = error;
  agent_control_->break_input(error);
  edge_control_->break_input(std::move(error));
  agent_datagrams_->close();
  ended_.cancel();
}

asio::awaitable<Result<std::shared_ptr<MemoryStream>>> MemoryEdgeLink::open_bidi_stream() {
  if (end_error_) co_return fail(*end_error_);
  // The injected error is used up here and opened_ stays false, so the next open can still get the
  // stream.
  if (open_error_) co_return fail(*std::exchange(open_error_, std::nullopt));
  if (opened_) co_return fail("the in-memory link has one control stream");
  opened_ = true;
  co_return agent_control_;
}

asio::awaitable<Result<std::shared_ptr<MemoryStream>>> MemoryEdgeLink::accept_bidi_stream() {
  while (!end_error_) {
    co_await ended_.async_wait(as_value);
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) co_return fail("operation cancelled");
  }
  co_return fail(*end_error_);
}

Result<void> MemoryEdgeLink::send_datagram(std::span<const std::uint8_t> data) {
  if (end_error_) return fail(*end_error_);
  return agent_datagrams_->send_datagram(data);
}

asio::awaitable<Result<std::size_t>> MemoryEdgeLink::receive_datagram_into(std::span<std::uint8_t> buffer) {
  return agent_datagrams_->receive_datagram_into(buffer);
}

void MemoryEdgeLink::close() {
  ++closes_;
  end(Error("connection closed"));
}

quic::ConnectionStats MemoryEdgeLink::stats() const {
  quic::ConnectionStats stats;
  stats.packets_lost = packets_lost_sampled_;
  return stats;
}

asio::awaitable<quic::ConnectionStats> MemoryEdgeLink::sample_stats() {
  ++samples_;
  // After set_packets_lost(5), stats keeps giving the last sampled figure, 0 at first, and gives 5
  // from here on.
  packets_lost_sampled_ = packets_lost_;
  co_return stats();
}

}  // namespace velmora::test
