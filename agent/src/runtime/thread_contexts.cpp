/*
 * Runs a fixed set of event loops, one thread to each, and lets code holding just an executor find
 * its way to a different loop. The constructor builds every loop and registers a link back to the
 * runtime in it, start gives each loop its thread, and stop drains, halts, joins and shuts down in
 * that order. The free functions strip a strand, ask the loop behind it for that link, and treat a
 * context without one as outside the runtime.
 */
#include "runtime/thread_contexts.hpp"

#include <asio/execution/context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/strand.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "velmora/base/log.hpp"

namespace velmora::agent {
namespace {

// Registered in each loop so that a task can find the runtime from nothing but its executor.
class RuntimeLink : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;
  explicit RuntimeLink(asio::execution_context& owner, ThreadContexts* runtime = nullptr)
      : asio::execution_context::service(owner), runtime_(runtime) {}
  ThreadContexts* runtime() const { return runtime_; }

 private:
  void shutdown() override {}
  ThreadContexts* runtime_;
};

// A failure thrown out of a detached task must not end a process that may be relaying players
// for months: it is logged and the thread goes back to work.
void serve(asio::io_context& context) {
  // A handler's exception leaves run() without stopping the loop, so run() can be entered again
  // with no restart; a normal return means the loop was stopped or ran out of work.
  for (;;) {
    try {
      context.run();
      return;
    } catch (const std::exception& e) {
      log::error(log::targets::agent, "background task failed", {{"error", e.what()}});
    } catch (...) {
      log::error(log::targets::agent, "background task failed");
    }
  }
}

}  // namespace

ThreadContexts::ThreadContexts(unsigned count) {
  count = std::max(1u, count);
  contexts_.reserve(count);
  guards_.reserve(count);
  for (unsigned i = 0; i < count; ++i) {
    auto& context = *contexts_.emplace_back(std::make_unique<Loop>());
    asio::make_service<RuntimeLink>(context, this);
    guards_.emplace_back(context.get_executor());
  }
}

ThreadContexts::~ThreadContexts() { stop(); }

void ThreadContexts::start() {
  threads_.reserve(contexts_.size());
  for (auto& context : contexts_) threads_.emplace_back([&context = *context] { serve(context); });
}

// Call it from outside the loops' threads, since it joins them. A second call, such as the
// destructor's, finds threads_ empty and skips the drain, whose markers no thread would run.
void ThreadContexts::stop() {
  if (!threads_.empty()) drain();
  for (auto& guard : guards_) guard.reset();
  for (auto& context : contexts_) context->stop();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
  // Shutdown destroys queued handlers, so it waits until the joins guarantee that no thread is
  // still inside run().
  for (auto& context : contexts_) context->shutdown();
}

void ThreadContexts::drain() {
  // Each round posts a marker behind what every loop has queued and waits until all markers ran.
  const auto deadline = std::chrono::steady_clock::now() + STOP_DRAIN;
  for (int round = 0; round < STOP_DRAIN_ROUNDS; ++round) {
    struct Markers {
      std::mutex mutex;
      std::condition_variable ran;
      std::size_t left = 0;
    };
    // Shared with the handlers because a timed-out drain returns while some markers are still
    // queued. The deadline spans all rounds, so a slow first round leaves less time for the rest.
    auto markers = std::make_shared<Markers>();
    markers->left = contexts_.size();
    for (auto& context : contexts_) {
      asio::post(*context, [markers] {
        std::lock_guard lock(markers->mutex);
        if (--markers->left == 0) markers->ran.notify_all();
      });
    }
    std::unique_lock lock(markers->mutex);
    if (!markers->ran.wait_until(lock, deadline, [&] { return markers->left == 0; })) return;
  }
}

asio::any_io_executor ThreadContexts::other_than(const asio::execution_context& current) {
  if (contexts_.size() == 1) return contexts_.front()->get_executor();
  // With four loops next_ yields 1, 2, 3, 0; a caller on loop 1 skips itself and gets 2. The
  // single-loop case returned above, as it would spin here forever.
  for (;;) {
    auto& candidate = *contexts_[next_.fetch_add(1, std::memory_order_relaxed) % contexts_.size()];
    if (&candidate != &current) return candidate.get_executor();
  }
}

asio::any_io_executor unwrap_strand(const asio::any_io_executor& executor) {
  // Matches these two strand types exactly and removes one layer; other executors come back
  // unchanged.
  if (auto* strand = executor.target<asio::strand<asio::any_io_executor>>()) return strand->get_inner_executor();
  if (auto* strand = executor.target<asio::strand<asio::io_context::executor_type>>()) {
    return strand->get_inner_executor();
  }
  return executor;
}

asio::any_io_executor other_thread_executor(const asio::any_io_executor& executor) {
  const auto inner = unwrap_strand(executor);
  auto& context = asio::query(inner, asio::execution::context);
  if (!asio::has_service<RuntimeLink>(context)) return inner;
  return asio::use_service<RuntimeLink>(context).runtime()->other_than(context);
}

bool served_by_one_thread(const asio::any_io_executor& executor) {
  return asio::has_service<RuntimeLink>(asio::query(unwrap_strand(executor), asio::execution::context));
}

}  // namespace velmora::agent
