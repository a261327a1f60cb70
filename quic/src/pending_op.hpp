// One asynchronous operation waiting on a connection's strand for its result.
//
// The caller's coroutine may live on any executor. `start_on_strand` runs the operation's first
// step on the strand; if the result is not ready, the step parks the `Pending` handle in the
// connection's state and a later event completes it. Completion is always posted to the caller's
// executor, never run inline, so that no user code runs inside an ngtcp2 callback. A cancellation
// request (the caller's cancellation slot: awaitable operators, a cancelled task) completes the
// operation with `cancelled_error()` on the strand.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/defer.hpp>
#include <asio/dispatch.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>

#include <functional>
#include <memory>
#include <utility>

#include "velmora/base/error.hpp"

namespace velmora::quic::detail {

using Strand = asio::strand<asio::any_io_executor>;

// "operation cancelled".
Error cancelled_error();

template <class T>
class PendingState {
 public:
  using Resume = std::move_only_function<void(Result<T>)>;

  explicit PendingState(Resume resume) : resume_(std::move(resume)) {}

  bool done() const { return done_; }

  // Completes once; later calls do nothing. Strand only.
  void complete(Result<T> result) {
    if (done_) {
      return;
    }
    done_ = true;
    auto resume = std::move(resume_);
    if (on_cancel_) {
      on_cancel_ = nullptr;
    }
    resume(std::move(result));
  }

  // What the operation must undo when it is cancelled while parked (strand only).
  void set_on_cancel(std::function<void()> fn) { on_cancel_ = std::move(fn); }
  void cancel() {
    if (done_) {
      return;
    }
    if (on_cancel_) {
      auto fn = std::move(on_cancel_);
      fn();
    }
    complete(std::unexpected(cancelled_error()));
  }

 private:
  Resume resume_;
  std::function<void()> on_cancel_;
  bool done_ = false;
};

template <class T>
using Pending = std::shared_ptr<PendingState<T>>;

// Starts an operation whose first step `step(Pending<T>)` runs on `strand`; the returned awaitable
// gives the operation's result on the awaiting coroutine's executor.
template <class T, class Step>
asio::awaitable<Result<T>> start_on_strand(Strand strand, Step step) {
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result<T>)>(
      [strand](auto handler, Step step) mutable {
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto work = asio::make_work_guard(asio::get_associated_executor(handler, strand));
        auto pending = std::make_shared<PendingState<T>>(
            [handler = std::move(handler), work = std::move(work), slot](Result<T> result) mutable {
              auto ex = work.get_executor();
              // defer: a continuation of the current handler, so the scheduler runs it on this
              // thread next instead of waking another one.
              asio::defer(ex, [handler = std::move(handler), result = std::move(result), slot,
                              work = std::move(work)]() mutable {
                if (slot.is_connected()) {
                  slot.clear();
                }
                std::move(handler)(std::move(result));
              });
            });
        if (slot.is_connected()) {
          std::weak_ptr<PendingState<T>> weak = pending;
          slot.assign([strand, weak](asio::cancellation_type type) {
            if (type == asio::cancellation_type::none) {
              return;
            }
            asio::post(strand, [weak] {
              if (auto p = weak.lock()) {
                p->cancel();
              }
            });
          });
        }
        if (strand.running_in_this_thread()) {
          step(std::move(pending));
          return;
        }
        // dispatch: on the strand's own thread, with the strand idle, the step runs now instead
        // of taking a trip through the event loop (a relay writes on its connection's thread).
        asio::dispatch(strand, [pending = std::move(pending), step = std::move(step)]() mutable {
          step(std::move(pending));
        });
      },
      asio::use_awaitable, std::move(step));
}

}  // namespace velmora::quic::detail
