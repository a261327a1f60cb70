// The connection state and tunnel list the session publishes for the front ends, in a latest-value
// channel: writers never wait for readers, readers copy the current value and can wait for the
// next change.
#pragma once

#include <asio/awaitable.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "tunnels/session_figures.hpp"
#include "velmora/protocol/control_frame.hpp"

namespace velmora::agent {

namespace connection_state {
// No connection has been authenticated yet.
struct Connecting {
  friend bool operator==(const Connecting&, const Connecting&) = default;
};
// Authenticated on the Edge node `edge_node_id`.
struct Connected {
  std::string edge_node_id;
  friend bool operator==(const Connected&, const Connected&) = default;
};
// The last attempt ended or failed (other than a refused token); another one is pending.
struct Reconnecting {
  friend bool operator==(const Reconnecting&, const Reconnecting&) = default;
};
// The Edge refused the token on the last attempt; the session keeps retrying.
struct AccessRejected {
  friend bool operator==(const AccessRejected&, const AccessRejected&) = default;
};
}  // namespace connection_state

using ConnectionState = std::variant<connection_state::Connecting, connection_state::Connected,
                                     connection_state::Reconnecting, connection_state::AccessRejected>;

struct SessionStatus {
  ConnectionState state;                                // Connecting initially
  std::vector<protocol::AgentTunnelAssignment> tunnels;  // last assigned list, by tunnel_id ascending

  friend bool operator==(const SessionStatus&, const SessionStatus&) = default;
};

namespace detail {
class StatusCore;
}

class SessionStatusReceiver;

// The writing side; copies share the one channel.
class SessionStatusSender {
 public:
  // Swaps in `status` and gives back the value it replaced.
  SessionStatus replace(SessionStatus status);

  // Applies `change(SessionStatus&)` in place, for writes of a single field. `change` runs under
  // the write lock: it must not wait or touch the channel.
  template <class Change>
  void modify(Change&& change);

  // The live figures the channel carries beside the status (read by polling, not by `changed`).
  const std::shared_ptr<SessionFigures>& figures() const;

 private:
  friend std::pair<SessionStatusSender, SessionStatusReceiver> make_session_status_channel(SessionStatus);
  explicit SessionStatusSender(std::shared_ptr<detail::StatusCore> core) : core_(std::move(core)) {}
  std::shared_ptr<detail::StatusCore> core_;
};

// A reading side. Each copy remembers on its own which version it saw last.
class SessionStatusReceiver {
 public:
  // A copy of the current value.
  SessionStatus snapshot() const;

  // Completes once the value has changed since this receiver last completed `changed` (or since it
  // was created), and marks the new version seen. Gives false when the wait was cancelled. Safe to
  // await from any thread of the runtime while writers run on others.
  asio::awaitable<bool> changed();

  // The live figures the channel carries beside the status.
  const std::shared_ptr<SessionFigures>& figures() const;

 private:
  friend std::pair<SessionStatusSender, SessionStatusReceiver> make_session_status_channel(SessionStatus);
  SessionStatusReceiver(std::shared_ptr<detail::StatusCore> core, std::uint64_t seen)
      : core_(std::move(core)), seen_(seen) {}
  std::shared_ptr<detail::StatusCore> core_;
  std::uint64_t seen_;
};

// A channel holding `initial`: its sending side and one receiving side.
std::pair<SessionStatusSender, SessionStatusReceiver> make_session_status_channel(SessionStatus initial);

// The value both front ends start from: Connecting, no tunnels.
SessionStatus initial_session_status();

namespace detail {

// The shared state of one channel; the waiting machinery lives in session_status.cpp.
class StatusCore : public std::enable_shared_from_this<StatusCore> {
 public:
  explicit StatusCore(SessionStatus initial);
  ~StatusCore();

  template <class Change>
  void write(Change&& change) {
    {
      std::unique_lock lock(mutex_);
      std::forward<Change>(change)(value_);
      version_.fetch_add(1, std::memory_order_acq_rel);
    }
    wake_waiters();
  }

  SessionStatus read() const {
    std::shared_lock lock(mutex_);
    return value_;
  }

  std::uint64_t version() const { return version_.load(std::memory_order_acquire); }

  const std::shared_ptr<SessionFigures>& figures() const { return figures_; }

  struct Waiter;
  // Completes `waiter` at once when the version differs from `seen`, else parks it until the next
  // write or its cancellation.
  void park(std::uint64_t seen, std::unique_ptr<Waiter> waiter);
  // Completes the parked waiter `id` as cancelled, if it is still parked.
  void cancel(std::uint64_t id);
  // Destroys, without completing them, the parked waiters whose handlers belong to `context`: that
  // context is shutting down and will never run them.
  void drop_waiters_of(const void* context);
  std::uint64_t next_waiter_id() { return next_id_.fetch_add(1, std::memory_order_relaxed); }

 private:
  void wake_waiters();

  mutable std::shared_mutex mutex_;
  SessionStatus value_;
  std::atomic<std::uint64_t> version_{0};

  std::mutex waiters_mutex_;
  std::vector<std::unique_ptr<Waiter>> waiters_;
  std::atomic<std::uint64_t> next_id_{1};

  const std::shared_ptr<SessionFigures> figures_ = std::make_shared<SessionFigures>();
};

}  // namespace detail

template <class Change>
void SessionStatusSender::modify(Change&& change) {
  core_->write(std::forward<Change>(change));
}

inline const std::shared_ptr<SessionFigures>& SessionStatusSender::figures() const { return core_->figures(); }
inline const std::shared_ptr<SessionFigures>& SessionStatusReceiver::figures() const { return core_->figures(); }

}  // namespace velmora::agent
