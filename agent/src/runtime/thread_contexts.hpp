// The runtime's threads, each with an event loop of its own.
//
// A QUIC connection, its relays and its timers hand work to each other many times per packet. On
// one io_context shared by all threads every hand-off could wake another thread (a futex wake, a
// context switch, cold caches), and that cost more than QUIC and TLS together. Here each thread
// serves its own io_context: whatever a task starts from its own executor stays on its thread, and
// an idle thread sleeps in its own epoll wait without being woken for the others' work. Work is
// moved to another thread only on purpose, through `other_thread_executor`.
#pragma once

#include <chrono>
#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace velmora::agent {

class ThreadContexts {
 public:
  // `count` event loops (at least one); none runs until `start`.
  explicit ThreadContexts(unsigned count);
  ~ThreadContexts();
  ThreadContexts(const ThreadContexts&) = delete;
  ThreadContexts& operator=(const ThreadContexts&) = delete;

  // The first loop: where the main task runs.
  asio::io_context& first() { return *contexts_.front(); }
  unsigned size() const { return static_cast<unsigned>(contexts_.size()); }

  // Starts one thread per loop. Each loop keeps running while it has nothing to do.
  void start();
  // Lets every loop run what is queued now, and what that queues in turn, for a few rounds (at
  // most STOP_DRAIN in all), then stops every loop and joins the threads; tasks still queued are
  // destroyed. The rounds let a close posted by the last step of a task run before the loops stop,
  // so the peer hears the connection end (its CONNECTION_CLOSE goes out) and the operations parked
  // in it complete. Whatever is still parked after that is dropped when the loops are destroyed
  // (the QUIC library's shutdown service), so nothing outlives the runtime either way.
  void stop();

  // A loop other than the one behind `current` when there is more than one, taken in turn.
  asio::any_io_executor other_than(const asio::execution_context& current);

 private:
  // How long `stop` lets the loops run what is queued, and in how many rounds of markers.
  static constexpr std::chrono::milliseconds STOP_DRAIN{500};
  static constexpr int STOP_DRAIN_ROUNDS = 4;
  void drain();

  // Tasks on one loop hold sockets, timers and strands of another. Every loop is shut down (its
  // queued tasks destroyed) before any is destroyed, so no task outlives the services it uses.
  class Loop : public asio::io_context {
   public:
    // A hint of one thread: handlers posted from the loop's own thread skip the shared queue's lock.
    Loop() : asio::io_context(1) {}
    using asio::io_context::shutdown;
  };
  using Guard = asio::executor_work_guard<asio::io_context::executor_type>;
  std::vector<std::unique_ptr<Loop>> contexts_;
  std::vector<Guard> guards_;
  std::vector<std::thread> threads_;
  std::atomic<unsigned> next_{1};
};

// The executor of another of the runtime's threads than the one behind `executor`, for a task that
// must not share a thread with the caller (the interface's loop blocks while a desktop tool runs;
// the session it starts must keep relaying meanwhile). Outside a `ThreadContexts` runtime (tests
// on a plain io_context) it is `executor` itself without any strand.
asio::any_io_executor other_thread_executor(const asio::any_io_executor& executor);

// `executor` without its strand, when it is one: the session and its workers share a strand, and a
// relay started from there must not be bound to it.
asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor);

// Whether `executor` (without its strand, when it is one) is a loop of a `ThreadContexts`
// runtime, which one thread serves: its handlers never run concurrently.
bool served_by_one_thread(const asio::any_io_executor& executor);

}  // namespace velmora::agent
