/*
 * Keeps a bounded, numbered history of events and wakes coroutines waiting for the next one. A
 * reader calls since with the last seq it saw and, if nothing is new, awaits wait_for_record and
 * asks again.
 */
#include "event_log.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora/base/as_value.hpp"

namespace velmora::edge {

EventLog::EventLog(asio::any_io_executor executor) : signal_(executor, asio::steady_timer::time_point::max()) {}

void EventLog::record(std::string_view kind, nlohmann::json fields) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch());
  // These three keys overwrite fields of the same name from the caller.
  fields["seq"] = next_seq_++;
  fields["time_ms"] = now.count();
  fields["kind"] = kind;
  events_.push_back(std::move(fields));
  if (events_.size() > MAX_EVENTS) events_.pop_front();
  // Waiters sit on a timer that never expires; cancelling it is the wake-up.
  signal_.cancel();
}

std::vector<nlohmann::json> EventLog::since(std::uint64_t after) const {
  std::vector<nlohmann::json> out;
  for (const auto& event : events_) {
    if (event["seq"].get<std::uint64_t>() > after) out.push_back(event);
  }
  return out;
}

asio::awaitable<void> EventLog::wait_for_record(std::chrono::steady_clock::time_point deadline) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer timeout(signal_.get_executor(), deadline);
  // Whichever wait ends first cancels the other. The result does not say which it was, and a
  // record made before the wait began does not end it.
  co_await (signal_.async_wait(as_value) || timeout.async_wait(as_value));
}

}  // namespace velmora::edge
