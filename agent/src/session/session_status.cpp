#include "session/session_status.hpp"

#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>
#include <functional>

#include "velmora/base/as_value.hpp"

namespace velmora::agent {

namespace detail {

// A reader parked in `changed`. `complete` posts the reader's resumption to its own executor, so a
// writer never runs reader code on its thread and never holds a lock while waking.
struct StatusCore::Waiter {
  std::uint64_t id = 0;
  const void* context = nullptr;  // the execution context the reader resumes on
  std::move_only_function<void(std::error_code)> complete;
};

namespace {

// One per execution context that has readers parked on any channel. When the context shuts down it
// destroys those parked readers, the way the context's own timers and sockets drop their pending
// operations; otherwise a reader frame and the channel that holds it would keep each other alive.
class ParkedReaders : public asio::execution_context::service {
 public:
  using key_type = ParkedReaders;
  static inline asio::execution_context::id id;

  explicit ParkedReaders(asio::execution_context& context) : service(context), context_(&context) {}

  void add(const std::shared_ptr<StatusCore>& core) {
    std::lock_guard lock(mutex_);
    std::erase_if(cores_, [](const auto& weak) { return weak.expired(); });
    for (const auto& weak : cores_) {
      if (weak.lock() == core) return;
    }
    cores_.push_back(core);
  }

 private:
  void shutdown() override {
    std::vector<std::weak_ptr<StatusCore>> cores;
    {
      std::lock_guard lock(mutex_);
      cores.swap(cores_);
    }
    for (const auto& weak : cores) {
      if (auto core = weak.lock()) core->drop_waiters_of(context_);
    }
  }

  std::mutex mutex_;
  std::vector<std::weak_ptr<StatusCore>> cores_;
  const void* context_;
};

}  // namespace

StatusCore::StatusCore(SessionStatus initial) : value_(std::move(initial)) {}
StatusCore::~StatusCore() = default;

void StatusCore::park(std::uint64_t seen, std::unique_ptr<Waiter> waiter) {
  {
    std::lock_guard lock(waiters_mutex_);
    // Checked under the waiters lock: a writer bumps the version before it takes this lock to
    // collect the waiters, so either we see its version here or it sees our waiter.
    if (version() == seen) {
      waiters_.push_back(std::move(waiter));
      return;
    }
  }
  waiter->complete({});
}

void StatusCore::cancel(std::uint64_t id) {
  std::unique_ptr<Waiter> found;
  {
    std::lock_guard lock(waiters_mutex_);
    auto it = std::find_if(waiters_.begin(), waiters_.end(), [&](const auto& w) { return w->id == id; });
    if (it == waiters_.end()) return;
    found = std::move(*it);
    waiters_.erase(it);
  }
  found->complete(asio::error::operation_aborted);
}

void StatusCore::drop_waiters_of(const void* context) {
  std::vector<std::unique_ptr<Waiter>> dropped;
  {
    std::lock_guard lock(waiters_mutex_);
    auto split = std::stable_partition(waiters_.begin(), waiters_.end(),
                                       [&](const auto& w) { return w->context != context; });
    std::move(split, waiters_.end(), std::back_inserter(dropped));
    waiters_.erase(split, waiters_.end());
  }
  // `dropped` is destroyed here, outside the lock: a reader's frame may release the channel.
}

void StatusCore::wake_waiters() {
  std::vector<std::unique_ptr<Waiter>> woken;
  {
    std::lock_guard lock(waiters_mutex_);
    woken.swap(waiters_);
  }
  for (auto& waiter : woken) waiter->complete({});
}

}  // namespace detail

SessionStatus SessionStatusSender::replace(SessionStatus status) {
  core_->write([&](SessionStatus& value) { std::swap(value, status); });
  return status;
}

SessionStatus SessionStatusReceiver::snapshot() const { return core_->read(); }

namespace {

// Parks the reader until the version moves past `seen` or the wait is cancelled.
struct ParkReader {
  std::shared_ptr<detail::StatusCore> core;
  std::uint64_t seen;

  template <class Handler>
  void operator()(Handler handler) const {
    using detail::StatusCore;
    auto slot = asio::get_associated_cancellation_slot(handler);
    // The parked reader counts as outstanding work, like a pending timer wait.
    auto executor =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::execution_context& context = asio::query(executor, asio::execution::context);
    asio::use_service<detail::ParkedReaders>(context).add(core);

    auto waiter = std::make_unique<StatusCore::Waiter>();
    waiter->id = core->next_waiter_id();
    waiter->context = &context;
    waiter->complete = [handler = std::move(handler), executor](std::error_code ec) mutable {
      asio::post(executor, [handler = std::move(handler), ec]() mutable { std::move(handler)(ec); });
    };
    if (slot.is_connected()) {
      slot.assign([core = core, id = waiter->id](asio::cancellation_type) { core->cancel(id); });
    }
    // Last: once parked, the reader may resume on another thread and release this object.
    auto keep = core;
    keep->park(seen, std::move(waiter));
  }
};

}  // namespace

asio::awaitable<bool> SessionStatusReceiver::changed() {
  for (;;) {
    std::uint64_t now = core_->version();
    if (now != seen_) {
      seen_ = now;
      co_return true;
    }
    // The initiation object is a named local, not a temporary of the co_await expression: GCC 12
    // destroyed such a temporary twice when the reader resumed on another thread.
    ParkReader park{core_, seen_};
    auto wait = asio::async_initiate<decltype(as_value), void(std::error_code)>(std::move(park), as_value);
    std::tuple<std::error_code> result = co_await std::move(wait);
    if (std::get<0>(result)) co_return false;
  }
}

std::pair<SessionStatusSender, SessionStatusReceiver> make_session_status_channel(SessionStatus initial) {
  auto core = std::make_shared<detail::StatusCore>(std::move(initial));
  std::uint64_t seen = core->version();
  return {SessionStatusSender(core), SessionStatusReceiver(core, seen)};
}

SessionStatus initial_session_status() { return SessionStatus{connection_state::Connecting{}, {}}; }

}  // namespace velmora::agent
