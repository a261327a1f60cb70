// A started coroutine that can be cancelled from any thread and waited for.
//
// The task runs on one strand, and everything that touches its cancellation slot runs there too:
// `cancel` posts the request onto that strand instead of emitting it on the caller's thread, where
// it would race with the task's own operations installing and clearing their cancellation handlers.
//
// A handle may outlive the runtime that ran its task: it keeps the strand (whose state belongs to
// the runtime) only while the task can still run, and lets it go when the task ends or when the
// runtime destroys the unfinished task.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/async_result.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/this_coro.hpp>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "velmora/base/error.hpp"

namespace velmora {

namespace detail {
template <class T>
struct TaskOutcome {
  using type = Result<T>;
};
// A task that gives a `Result` already is waited for as that `Result`, not as a `Result` of one.
template <class U>
struct TaskOutcome<Result<U>> {
  using type = Result<U>;
};
// The error of a task that ended by an exception (a cancelled task's aborted operation included).
Error task_exception_error(std::exception_ptr thrown);
// True when `thrown` is the aborted operation that a cancelled task ends with.
bool is_cancellation(std::exception_ptr thrown);
}  // namespace detail

using TaskStrand = asio::strand<asio::any_io_executor>;

template <class T = void>
class TaskHandle {
 public:
  // What `wait` gives: the task's value, or the error of the exception that ended it.
  using Outcome = typename detail::TaskOutcome<T>::type;

  // Starts `work` on `strand`. An exception escaping it becomes the task's error.
  static TaskHandle start(TaskStrand strand, asio::awaitable<T> work) {
    auto shared = std::make_shared<Shared>(strand);
    auto done = [shared, abandoned = Abandoned{shared}](std::exception_ptr thrown, auto... value) {
      if (thrown) {
        shared->finish(std::unexpected(detail::task_exception_error(thrown)), detail::is_cancellation(thrown));
      } else {
        shared->finish(Outcome(std::move(value)...), false);
      }
    };
    // The signal lives in the shared state; the completion handler keeps that alive for as long as
    // the task can look at its slot.
    asio::co_spawn(strand, std::move(work), asio::bind_cancellation_slot(shared->signal.slot(), std::move(done)));
    return TaskHandle(std::move(shared));
  }

  // Starts `work` on a new strand of `executor`.
  static TaskHandle start(const asio::any_io_executor& executor, asio::awaitable<T> work) {
    return start(asio::make_strand(executor), std::move(work));
  }

  // Requests the end of the task, honoured at its next suspension point. Safe from any thread and
  // any number of times; a request after the end (or after the runtime has gone) does nothing. A
  // request still queued when the runtime is destroyed is dropped with it, never run against freed
  // operations.
  void cancel() const {
    auto strand = shared_->running_strand();
    if (!strand) return;
    asio::post(*strand, [shared = shared_] {
      if (shared->running.load()) shared->signal.emit(asio::cancellation_type::terminal);
    });
  }

  // True until the task has ended, or has been destroyed unfinished with its runtime.
  bool running() const { return shared_->running.load(); }

  // True when the task ended because it was cancelled (its error is then the aborted operation).
  bool ended_by_cancel() const {
    std::lock_guard lock(shared_->mutex);
    return shared_->cancelled_end;
  }

  // Waits for the end and gives the task's result, or the error of the exception that ended it.
  // Any number of callers may wait, on any executor, before or after the end. Cancelling the waiter
  // ends only the wait (with an error), never the task.
  asio::awaitable<Outcome> wait() const {
    auto shared = shared_;
    // Built outside the co_await expression: GCC 12 destroys temporaries with captures that appear
    // inside one twice.
    auto initiation = [shared](auto handler) { add_waiter(shared, std::move(handler)); };
    auto ended = asio::async_initiate<const asio::use_awaitable_t<>&, void()>(std::move(initiation), asio::use_awaitable);
    co_await std::move(ended);
    co_return shared->waited();
  }

 private:
  static constexpr std::string_view WAIT_CANCELLED = "wait for the task cancelled";
  static constexpr std::string_view ABANDONED = "the task was destroyed with its runtime before it ended";

  // A waiting caller's completion: posts the resumption onto the caller's own executor.
  using Waiter = std::move_only_function<void()>;

  // Nothing of the runtime stays here past the task: a handle may outlive the runtime that ran it.
  struct Shared {
    explicit Shared(TaskStrand s) : strand(std::move(s)) {}

    // The strand, while the task may still run on it.
    std::optional<TaskStrand> running_strand() const {
      std::lock_guard lock(mutex);
      return strand;
    }

    // On the task's strand, once. The strand goes with the end: the strand's state lives in the
    // runtime, and releasing it after the runtime has gone would touch freed memory.
    void finish(Outcome value, bool by_cancel) {
      std::map<std::uint64_t, Waiter> woken;
      std::optional<TaskStrand> released;
      {
        std::lock_guard lock(mutex);
        outcome.emplace(std::move(value));
        cancelled_end = by_cancel;
        running.store(false);
        woken.swap(waiters);
        released.swap(strand);
      }
      for (auto& [id, waiter] : woken) waiter();
    }

    // The outcome for a wait that has just ended: none yet means the wait was cancelled.
    Outcome waited() const {
      std::lock_guard lock(mutex);
      if (!outcome) return fail(std::string(WAIT_CANCELLED));
      return *outcome;
    }

    // The task was destroyed unfinished (the runtime is going away): the waits are destroyed with
    // it, as the runtime destroys every other pending operation, and a later wait ends at once with
    // an error. The strand goes now, while its runtime still exists. After `finish`, nothing to do.
    void abandon() {
      std::map<std::uint64_t, Waiter> dropped;
      std::optional<TaskStrand> released;
      std::lock_guard lock(mutex);
      if (outcome) return;
      outcome.emplace(fail(std::string(ABANDONED)));
      running.store(false);
      dropped.swap(waiters);
      released.swap(strand);
    }

    std::optional<TaskStrand> strand;  // none once the task has ended or been destroyed
    asio::cancellation_signal signal;
    std::atomic<bool> running{true};
    mutable std::mutex mutex;
    std::optional<Outcome> outcome;
    bool cancelled_end = false;
    std::uint64_t next_waiter = 0;
    std::map<std::uint64_t, Waiter> waiters;
  };

  // Held by the task's completion handler; when the runtime destroys that handler without calling
  // it, the task will never end and its waits are let go.
  struct Abandoned {
    explicit Abandoned(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
    Abandoned(Abandoned&&) = default;
    ~Abandoned() {
      if (shared) shared->abandon();
    }
    std::shared_ptr<Shared> shared;
  };

  template <class Handler>
  static void add_waiter(const std::shared_ptr<Shared>& shared, Handler handler) {
    auto slot = asio::get_associated_cancellation_slot(handler);
    auto work = asio::make_work_guard(asio::get_associated_executor(handler));
    Waiter waiter = [handler = std::move(handler), work = std::move(work), slot]() mutable {
      auto executor = work.get_executor();
      asio::post(executor, [handler = std::move(handler), work = std::move(work), slot]() mutable {
        if (slot.is_connected()) slot.clear();
        std::move(handler)();
      });
    };
    std::unique_lock lock(shared->mutex);
    if (shared->outcome) {
      lock.unlock();
      waiter();
      return;
    }
    const std::uint64_t id = shared->next_waiter++;
    // Installed under the lock, so that the task's end cannot clear the slot before it is set; the
    // slot is emitted on the waiter's own executor, where its clearing runs too.
    if (slot.is_connected()) {
      slot.assign([weak = std::weak_ptr<Shared>(shared), id](asio::cancellation_type type) {
        if (type == asio::cancellation_type::none) return;
        auto owner = weak.lock();
        if (!owner) return;
        Waiter cancelled;
        {
          std::lock_guard lock(owner->mutex);
          auto found = owner->waiters.find(id);
          if (found == owner->waiters.end()) return;
          cancelled = std::move(found->second);
          owner->waiters.erase(found);
        }
        cancelled();
      });
    }
    shared->waiters.emplace(id, std::move(waiter));
  }

  explicit TaskHandle(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
  std::shared_ptr<Shared> shared_;
};

// Waits until every one of `tasks` has ended, whatever its outcome. Cancelling this wait ends it
// at once (the tasks run on).
template <class T>
asio::awaitable<void> wait_all(std::vector<TaskHandle<T>> tasks) {
  for (const auto& task : tasks) {
    auto ended = task.wait();
    (void)co_await std::move(ended);
    if (task.running()) co_return;  // only the wait ended: it was cancelled
  }
}

// Runs `work` as a task of its own on `strand` and gives its outcome. Cancelling the caller reaches
// the task as a `cancel` posted on its strand (never emitted from the caller's thread into the
// task's operations), and the caller still waits for the task's end, so nothing of it outlives the
// call.
template <class T>
asio::awaitable<typename TaskHandle<T>::Outcome> run_on(TaskStrand strand, asio::awaitable<T> work) {
  auto task = TaskHandle<T>::start(std::move(strand), std::move(work));
  auto first = task.wait();
  (void)co_await std::move(first);
  if (task.running()) {
    // Only the wait ended: the caller was cancelled. Pass it on, then wait for the end without
    // letting the request already delivered to the caller end that wait too.
    task.cancel();
    const bool throws = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);
    auto ending = task.wait();
    auto outcome = co_await std::move(ending);
    co_await asio::this_coro::throw_if_cancelled(throws);
    co_return outcome;
  }
  auto ended = task.wait();
  co_return co_await std::move(ended);
}

}  // namespace velmora
