/*
 * Pairs streams the peer opened with waiting accepts: whichever side comes first is queued, and
 * the other takes it from the front. The table shares ownership of its streams with the accept
 * queue. When the connection ends, parked accepts and opens are completed with the error; when the
 * context ends, they are handed out uncompleted.
 */
#include "streams_map.hpp"

#include <algorithm>
#include <utility>

namespace velmora::quic::detail {

std::shared_ptr<StreamState> StreamsMap::find(std::int64_t id) const {
  auto it = streams_.find(id);
  return it == streams_.end() ? nullptr : it->second;
}

std::shared_ptr<StreamState> StreamsMap::add(std::int64_t id) {
  auto s = std::make_shared<StreamState>(id, pool_, end_, receive_flow_, send_flow_);
  streams_.emplace(id, s);
  return s;
}

void StreamsMap::arrived(std::shared_ptr<StreamState> stream) {
  if (!acceptors_.empty()) {
    auto p = std::move(acceptors_.front());
    // Removed before completing, so the queue is already consistent if the completion leads to
    // another accept.
    acceptors_.pop_front();
    p->complete(std::move(stream));
  } else {
    incoming_.push_back(std::move(stream));
  }
}

void StreamsMap::accept(StreamPending pending) {
  if (!incoming_.empty()) {
    auto s = std::move(incoming_.front());
    incoming_.pop_front();
    pending->complete(std::move(s));
    return;
  }
  // Checked after the queue, so a stream that arrived before the end can still be accepted.
  if (end_.ended()) {
    pending->complete(std::unexpected(*end_.error()));
    return;
  }
  // Weak, because the operation keeps this callback: a shared pointer in it would be a cycle.
  std::weak_ptr<PendingState<std::shared_ptr<StreamState>>> weak = pending;
  pending->set_on_cancel([this, weak] {
    std::erase_if(acceptors_, [&](const auto& p) { return p == weak.lock(); });
  });
  acceptors_.push_back(std::move(pending));
}

void StreamsMap::park_opener(StreamPending pending) {
  std::weak_ptr<PendingState<std::shared_ptr<StreamState>>> weak = pending;
  pending->set_on_cancel([this, weak] {
    std::erase_if(openers_, [&](const auto& p) { return p == weak.lock(); });
  });
  openers_.push_back(std::move(pending));
}

StreamsMap::StreamPending StreamsMap::take_opener() {
  auto p = std::move(openers_.front());
  openers_.pop_front();
  return p;
}

void StreamsMap::transport_closed(const StreamState& stream) {
  if (stream.handle_dropped) {
    forget(stream.id);
    return;
  }
  // The handle (or the accept queue) keeps the state; the table no longer needs it.
  auto it = streams_.find(stream.id);
  if (it != streams_.end()) {
    // A stream still waiting to be accepted stays in the table, where `find` reaches it.
    const bool queued =
        std::any_of(incoming_.begin(), incoming_.end(), [&](const auto& p) { return p.get() == &stream; });
    if (!queued) {
      streams_.erase(it);
    }
  }
}

void StreamsMap::forget(std::int64_t id) {
  // The id is a copy, so it stays valid even if this erase destroys the stream it came from.
  streams_.erase(id);
  std::erase_if(incoming_, [id](const auto& s) { return s->id == id; });
}

void StreamsMap::fail_all(const Error& error) {
  for (auto& [id, s] : streams_) {
    s->recv.pump();
    s->send.pump();
  }
  // The exchange empties the member first, so a completion that parks again cannot disturb this
  // loop.
  for (auto& p : std::exchange(acceptors_, {})) {
    p->complete(std::unexpected(error));
  }
  for (auto& p : std::exchange(openers_, {})) {
    p->complete(std::unexpected(error));
  }
}

void StreamsMap::take_parked(std::vector<std::shared_ptr<void>>& out) {
  for (auto& [id, s] : streams_) {
    s->recv.take_parked(out);
    s->send.take_parked(out);
  }
  for (auto& p : std::exchange(acceptors_, {})) {
    out.push_back(std::move(p));
  }
  for (auto& p : std::exchange(openers_, {})) {
    out.push_back(std::move(p));
  }
}

void StreamsMap::clear() {
  incoming_.clear();
  streams_.clear();
  stalled_.clear();
}

}  // namespace velmora::quic::detail
