/*
 * Simulates a datagram link in memory, with random loss and delay drawn from a seeded generator in
 * each end. Two inboxes connect a pair crosswise: sending puts a datagram into the peer's inbox,
 * at once or from a timer, and receiving takes from the end's own. Nothing here locks, so both
 * ends must be used from one thread or strand.
 */
#include "support/lossy_link.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <deque>

#include "velmora/base/as_value.hpp"

namespace velmora::test {

// The datagrams that have arrived at one end, and a timer that its receiver waits on (cancelled
// whenever something changes).
class LinkInbox {
 public:
  // With an expiry that is never reached, a wait on this timer ends only through cancel(), which
  // serves as the wake-up signal.
  explicit LinkInbox(asio::any_io_executor executor) : changed(executor, asio::steady_timer::time_point::max()) {}

  void deliver(std::vector<std::uint8_t> datagram) {
    if (closed) return;
    arrived.push_back(std::move(datagram));
    changed.cancel();
  }
  void close() {
    closed = true;
    changed.cancel();
  }

  std::deque<std::vector<std::uint8_t>> arrived;
  bool closed = false;
  asio::steady_timer changed;
};

LossyLinkEnd::LossyLinkEnd(asio::any_io_executor executor, LinkConditions conditions, std::shared_ptr<LinkInbox> in,
                           std::shared_ptr<LinkInbox> out)
    : executor_(std::move(executor)),
      conditions_(conditions),
      random_(conditions.seed),
      in_(std::move(in)),
      out_(std::move(out)) {}

Result<void> LossyLinkEnd::send_datagram(std::span<const std::uint8_t> data) {
  // A refused datagram is not counted as sent and draws no random number, so the loss pattern of
  // later ones is unchanged.
  if (refusals_ > 0) {
    --refusals_;
    return fail("link refused the datagram");
  }
  ++sent_;
  if (out_->closed) return fail("link closed");
  if (std::bernoulli_distribution(conditions_.loss)(random_)) {
    ++dropped_;
    // A lost datagram is reported as success, as on a real network, where the sender does not
    // learn of the loss.
    return {};
  }
  // Both bounds are included and min_delay must not exceed max_delay. Unequal delays can reorder
  // datagrams: one sent first with 5000 µs arrives after one sent 1000 µs later with 2000 µs.
  std::uniform_int_distribution<std::int64_t> spread(conditions_.min_delay.count(), conditions_.max_delay.count());
  const auto delay = std::chrono::microseconds(spread(random_));
  std::vector<std::uint8_t> datagram(data.begin(), data.end());
  if (delay.count() == 0) {
    out_->deliver(std::move(datagram));
    return {};
  }
  // The handler holds the timer, keeping it alive until it fires, but only a weak reference to the
  // inbox, so a datagram in flight does not prolong the link.
  auto timer = std::make_shared<asio::steady_timer>(executor_, delay);
  timer->async_wait([timer, inbox = std::weak_ptr<LinkInbox>(out_), datagram = std::move(datagram)](asio::error_code) mutable {
    if (auto target = inbox.lock()) target->deliver(std::move(datagram));
  });
  return {};
}

asio::awaitable<Result<std::size_t>> LossyLinkEnd::receive_datagram_into(std::span<std::uint8_t> buffer) {
  while (in_->arrived.empty()) {
    // Checked only while the queue is empty, so datagrams that arrived before close() can still be
    // read.
    if (in_->closed) co_return fail("link closed");
    in_->changed.expires_at(asio::steady_timer::time_point::max());
    co_await in_->changed.async_wait(as_value);
    // deliver() and a cancelled coroutine both end the wait early, so the cancellation state tells
    // them apart. A datagram already queued is returned even then.
    const auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none && in_->arrived.empty()) co_return fail("operation cancelled");
  }
  std::vector<std::uint8_t> datagram = std::move(in_->arrived.front());
  in_->arrived.pop_front();
  std::copy_n(datagram.begin(), std::min(datagram.size(), buffer.size()), buffer.begin());
  // Gives the full size even when the copy was cut short: 1500 bytes into a buffer of 1200 copies
  // 1200 and returns 1500.
  co_return datagram.size();
}

void LossyLinkEnd::close() {
  in_->close();
  out_->close();
}

std::pair<std::shared_ptr<LossyLinkEnd>, std::shared_ptr<LossyLinkEnd>> make_lossy_link_pair(
    asio::any_io_executor executor, LinkConditions conditions) {
  auto a_to_b = std::make_shared<LinkInbox>(executor);
  auto b_to_a = std::make_shared<LinkInbox>(executor);
  LinkConditions second = conditions;
  // A different seed gives the two directions separate random sequences, while the same conditions
  // still repeat the same draws.
  second.seed = conditions.seed + 1;
  return {std::make_shared<LossyLinkEnd>(executor, conditions, b_to_a, a_to_b),
          std::make_shared<LossyLinkEnd>(executor, second, a_to_b, b_to_a)};
}

}  // namespace velmora::test
