#include "tui/event_queue.hpp"

#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace velmora::agent::tui {

EventQueue::EventQueue(asio::strand<asio::any_io_executor> loop_strand) : strand_(loop_strand), timer_(loop_strand) {}

bool EventQueue::push(InterfaceEvent event) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    events_.push_back(std::move(event));
  }
  nudge();
  return true;
}

void EventQueue::wake() {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return;
    woken_ = true;
  }
  nudge();
}

void EventQueue::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  events_.clear();
}

std::optional<InterfaceEvent> EventQueue::try_pop() {
  std::lock_guard lock(mutex_);
  if (events_.empty()) return std::nullopt;
  InterfaceEvent event = std::move(events_.front());
  events_.pop_front();
  return event;
}

bool EventQueue::take_wake() {
  std::lock_guard lock(mutex_);
  return std::exchange(woken_, false);
}

// The timer is touched only on the loop's strand. The loop checks the queue and starts its wait
// without suspending in between, so a nudge posted after a push either runs before that check
// (which then sees the event) or cancels the wait.
void EventQueue::nudge() {
  // A weak reference: a nudge still queued when the runtime shuts down must not be what keeps the
  // queue (and its timer) alive past the runtime.
  asio::post(strand_, [weak = weak_from_this()] {
    if (auto self = weak.lock()) self->timer_.cancel();
  });
}

asio::awaitable<void> EventQueue::wait_until(Clock::time_point deadline) {
  {
    std::lock_guard lock(mutex_);
    if (!events_.empty() || woken_) co_return;
  }
  timer_.expires_at(deadline);
  // A cancelled wait is the wake-up itself, not a failure.
  std::error_code ignored;
  auto wait = timer_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
  co_await std::move(wait);
}

}  // namespace velmora::agent::tui
