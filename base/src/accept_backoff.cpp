#include "velmora/base/accept_backoff.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <fmt/format.h>

#include <algorithm>

#include "velmora/base/as_value.hpp"
#include "velmora/base/log.hpp"

namespace velmora {
namespace {

constexpr std::string_view ACCEPT_FAILING =
    "accepting connections on the {} fails ({}){}: retrying with a pause of up to {} ms until it works again";
constexpr std::string_view OUT_OF_RESOURCES = ", the process or the system is out of descriptors or memory";

// Whether the error means the system ran short (EMFILE, ENFILE, ENOBUFS, ENOMEM and their
// Windows counterparts) rather than one connection going wrong.
bool is_resource_shortage(const asio::error_code& error) {
  return error == asio::error::no_descriptors || error == asio::error::no_buffer_space ||
         error == asio::error::no_memory
#ifndef _WIN32
         || error == asio::error_code(ENFILE, asio::error::get_system_category())
#endif
      ;
}

}  // namespace

AcceptBackoff::AcceptBackoff(std::string_view target, std::string what) : target_(target), what_(std::move(what)) {}

asio::awaitable<void> AcceptBackoff::failed(const asio::error_code& error) {
  const auto now = std::chrono::steady_clock::now();
  ++unreported_;
  if (!reported_ || now - last_report_ >= ACCEPT_FAILURE_REPORT_INTERVAL) {
    const std::string count = unreported_ > 1 ? fmt::format(", {} times since the last report", unreported_) : "";
    log::warn(target_, fmt::format(ACCEPT_FAILING, what_, error.message(),
                                   is_resource_shortage(error) ? std::string(OUT_OF_RESOURCES) + count : count,
                                   ACCEPT_BACKOFF_MAX.count()));
    reported_ = true;
    last_report_ = now;
    unreported_ = 0;
  }
  asio::steady_timer pause(co_await asio::this_coro::executor, wait_);
  wait_ = std::min(wait_ * 2, ACCEPT_BACKOFF_MAX);
  (void)co_await pause.async_wait(as_value);
}

void AcceptBackoff::accepted() { wait_ = ACCEPT_BACKOFF_FIRST; }

}  // namespace velmora
