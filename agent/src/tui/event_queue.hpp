// The interface's unbounded event channel: any thread pushes, the event loop pops and waits. The
// loop is also woken by status changes through the same wait.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>
#include <asio/strand.hpp>

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "tui/interface_state.hpp"

namespace velmora::agent::tui {

class EventQueue : public std::enable_shared_from_this<EventQueue> {
 public:
  // The loop that waits runs on `loop_strand`.
  explicit EventQueue(asio::strand<asio::any_io_executor> loop_strand);

  // Appends an event and wakes the loop. False once the queue is closed (the loop has ended).
  bool push(InterfaceEvent event);
  // Wakes the loop without an event.
  void wake();
  // Refuses further pushes.
  void close();

  // The oldest event, if any.
  std::optional<InterfaceEvent> try_pop();
  // Takes a wake-up that came without an event: true once per `wake`.
  bool take_wake();

  // On the loop's strand: returns once an event or a wake-up is there, or at `deadline`.
  asio::awaitable<void> wait_until(Clock::time_point deadline);

 private:
  void nudge();

  asio::strand<asio::any_io_executor> strand_;
  asio::steady_timer timer_;
  mutable std::mutex mutex_;
  std::deque<InterfaceEvent> events_;
  bool woken_ = false;
  bool closed_ = false;
};

}  // namespace velmora::agent::tui
