// What happened on the Edge, in order: authentications, pings, probe reports, streams and UDP
// sessions. Tests read it through the admin interface; everything runs on the Edge's one thread.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/steady_timer.hpp>

#include <chrono>
#include <cstdint>
#include <deque>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::edge {

class EventLog {
 public:
  // Events kept in memory; older ones are forgotten so a long-running Edge stays bounded.
  static constexpr std::size_t MAX_EVENTS = 10000;

  explicit EventLog(asio::any_io_executor executor);

  // Appends an event of `kind` with the given fields plus "seq" (from 1), "time_ms" and "kind",
  // and wakes every waiter.
  void record(std::string_view kind, nlohmann::json fields = nlohmann::json::object());

  // Every kept event whose seq is greater than `after`, oldest first.
  std::vector<nlohmann::json> since(std::uint64_t after) const;

  // The seq of the newest event (0 before the first).
  std::uint64_t last_seq() const { return next_seq_ - 1; }

  // Completes at the next `record` or at `deadline`, whichever comes first.
  asio::awaitable<void> wait_for_record(std::chrono::steady_clock::time_point deadline);

 private:
  asio::steady_timer signal_;
  std::deque<nlohmann::json> events_;
  std::uint64_t next_seq_ = 1;
};

}  // namespace velmora::edge
