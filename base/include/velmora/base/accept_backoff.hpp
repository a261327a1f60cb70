// What an accept loop does after a failed accept. When the process or the system is out of
// descriptors, buffers or memory, every accept fails at once for as long as that lasts: retrying
// straight away would spin a core and starve everything else on the loop. Instead the loop waits,
// longer with every failure in a row, and the trouble is logged once rather than per failure.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/error.hpp>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace velmora {

// The first wait after a failed accept, and the longest: each failure in a row doubles the wait.
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_FIRST{10};
inline constexpr std::chrono::milliseconds ACCEPT_BACKOFF_MAX{1'000};
// While accepts keep failing, the WARN line is repeated (with the count since the last one) at
// most this often.
inline constexpr std::chrono::seconds ACCEPT_FAILURE_REPORT_INTERVAL{60};

// One per accept loop, used only from that loop.
class AcceptBackoff {
 public:
  // `target` is the log target; `what` names the listener in the line ("metrics endpoint
  // 127.0.0.1:9477").
  AcceptBackoff(std::string_view target, std::string what);

  // After a failed accept: logs the first failure, then at most one line per
  // ACCEPT_FAILURE_REPORT_INTERVAL however often accepts fail, and waits before the next accept.
  asio::awaitable<void> failed(const asio::error_code& error);
  // After an accept that worked: the next failure starts a new run with the shortest wait.
  void accepted();

 private:
  std::string_view target_;
  std::string what_;
  std::chrono::milliseconds wait_ = ACCEPT_BACKOFF_FIRST;
  bool reported_ = false;
  std::uint64_t unreported_ = 0;
  std::chrono::steady_clock::time_point last_report_{};
};

}  // namespace velmora
