/*
 * Counts admitted TCP relays and closes their sockets when the set is ended. admit() hands out a
 * Slot that keeps the set alive, the relay registers its socket through hold(), and the Slot's
 * destructor gives the place back. One mutex guards the count, the ended flag and the held
 * sockets, so a socket is closed whether it registers before or after end_all().
 */
#include "relays/tcp_relay_set.hpp"

#include <asio/post.hpp>

#include "relays/udp_flow_map.hpp"

namespace velmora::agent {

std::size_t tcp_relay_cap(std::uint64_t descriptor_limit) { return descriptors_beyond(descriptor_limit, DESCRIPTOR_RESERVE); }

std::size_t relay_descriptor_cap(std::uint64_t descriptor_limit) {
  return descriptors_beyond(descriptor_limit, PROCESS_DESCRIPTORS);
}

TcpRelaySet::TcpRelaySet(std::size_t capacity, std::function<std::size_t()> others, std::size_t shared_capacity)
    : capacity_(capacity), others_(std::move(others)), shared_capacity_(shared_capacity) {}

std::optional<TcpRelaySet::Slot> TcpRelaySet::admit() {
  // Read before the lock: the UDP flows' table has a lock of its own.
  const std::size_t others = others_ ? others_() : 0;
  std::lock_guard lock(mutex_);
  // With shared_capacity_ at 100 and others at 30, the 71st relay is refused even if capacity_ has
  // room.
  if (ended_ || admitted_ >= capacity_ || admitted_ + others >= shared_capacity_) return std::nullopt;
  ++admitted_;
  return Slot(shared_from_this(), next_id_++);
}

void TcpRelaySet::end_all() {
  std::lock_guard lock(mutex_);
  ended_ = true;
  // Entries stay in the map; each relay's Slot erases its own when it is destroyed.
  for (const auto& [id, held] : held_) close_on(held);
}

std::size_t TcpRelaySet::size() const {
  std::lock_guard lock(mutex_);
  return admitted_;
}

void TcpRelaySet::close_on(const Held& held) {
  // Sockets are not safe across threads: the close runs where the relay's operations run, and
  // ends them with operation_aborted.
  asio::post(held.executor, [socket = held.socket] {
    if (auto open = socket.lock()) {
      asio::error_code ignored;
      open->close(ignored);
    }
  });
}

void TcpRelaySet::Slot::hold(const asio::any_io_executor& executor, const std::shared_ptr<Socket>& socket) {
  std::lock_guard lock(set_->mutex_);
  const Held held{executor, socket};
  if (set_->ended_) {
    close_on(held);
    return;
  }
  set_->held_.insert_or_assign(id_, held);
}

TcpRelaySet::Slot::~Slot() {
  // A moved-from Slot has a null set_, so each place is given back once.
  if (!set_) return;
  std::lock_guard lock(set_->mutex_);
  set_->held_.erase(id_);
  --set_->admitted_;
}

}  // namespace velmora::agent
