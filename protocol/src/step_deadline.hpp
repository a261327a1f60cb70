// One probe step raced against its time limit, and the strand a whole probe runs on.
#pragma once

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/cancellation_state.hpp>
#include <asio/co_spawn.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "velmora/base/as_value.hpp"
#include "velmora/base/within.hpp"
#include "velmora/protocol/probe_outcome.hpp"

namespace velmora::protocol::detail {

using velmora::as_value;

// Errors of the probes' I/O come back as values, never as exceptions.

// The error a step gives when the probe was cancelled.
inline const std::error_code CANCELLED = asio::error::operation_aborted;

inline ProbeOutcome failed(std::string detail) { return {false, std::move(detail)}; }

inline asio::awaitable<bool> cancel_requested() {
  asio::cancellation_state state = co_await asio::this_coro::cancellation_state;
  co_return state.cancelled() != asio::cancellation_type::none;
}

// (Awaitables are named before they are awaited: GCC 12 may destroy temporaries of a co_await
// expression twice when the coroutine resumes on another thread.)
//
// Runs `step` within `limit` (`velmora::within`): gives nothing when the limit passed first. When
// the probe itself is cancelled, the step is not started (or is stopped) and gives
// operation_aborted, so a cancelled probe ends at its next step with that step's error text.
template <class Duration, class... Rest>
asio::awaitable<std::optional<std::tuple<std::error_code, Rest...>>> step_within(
    asio::awaitable<std::tuple<std::error_code, Rest...>> step, Duration limit) {
  const std::tuple<std::error_code, Rest...> aborted{asio::error::operation_aborted, Rest{}...};
  if (co_await cancel_requested()) co_return aborted;
  auto raced = ::velmora::within(std::move(step), limit);
  auto first = co_await std::move(raced);
  if (first) co_return first;
  if (co_await cancel_requested()) co_return aborted;
  co_return std::nullopt;
}

// Runs a whole probe on a strand of the caller's executor and gives its outcome, or
// `cancelled_outcome` when the caller was cancelled before the probe got going.
//
// On a multi-threaded context the step and the timer of `step_within` may complete on two threads at
// once; on one strand the winner's completion and the cancellation of the loser never overlap.
// The caller's cancellation is posted onto that strand rather than forwarded on the caller's
// thread, for the same reason. The probe is expected to switch `throw_if_cancelled` off and honour
// cancellation through `step_within`, so that a cancelled probe still gives an outcome.
template <class Outcome>
asio::awaitable<Outcome> on_own_strand(asio::awaitable<Outcome> probe, Outcome cancelled_outcome) {
  asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
  if (caller.cancelled() != asio::cancellation_type::none) co_return cancelled_outcome;

  auto strand = asio::make_strand(co_await asio::this_coro::executor);
  auto cancel = std::make_shared<asio::cancellation_signal>();
  asio::cancellation_slot caller_slot = caller.slot();
  if (caller_slot.is_connected()) {
    caller_slot.assign([strand, cancel](asio::cancellation_type type) {
      asio::post(strand, [cancel, type] { cancel->emit(type); });
    });
  }
  auto run = asio::co_spawn(strand, std::move(probe), asio::bind_cancellation_slot(cancel->slot(), as_value));
  auto [escaped, outcome] = co_await std::move(run);
  if (caller_slot.is_connected()) caller_slot.clear();

  if (escaped) {
    // Asio throws operation_aborted out of a coroutine cancelled before its body ran.
    try {
      std::rethrow_exception(escaped);
    } catch (const std::system_error& e) {
      if (e.code() != asio::error::operation_aborted) throw;
    }
    co_return cancelled_outcome;
  }
  co_return std::move(outcome);
}

}  // namespace velmora::protocol::detail
