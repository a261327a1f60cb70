// The connection's side of its datagrams: a flush for what is queued, and the receives handed to
// the datagram channel.
#include <asio/defer.hpp>

#include "connection_core.hpp"

namespace velmora::quic::detail {

Result<void> ConnectionCore::queue_datagram(std::span<const std::uint8_t> data) {
  auto queued = datagrams_.queue(data);
  if (!queued) {
    return fail(std::move(queued.error()));
  }
  if (*queued) {
    asio::defer(strand(), [weak = weak_from_this()] {
      if (auto self = weak.lock()) {
        self->datagrams_.flush_started();
        self->flush();
      }
    });
  }
  return {};
}

int ConnectionCore::on_datagram(std::span<const std::uint8_t> data) {
  read_carried_data_ = true;
  datagrams_.received(data);
  return 0;
}

void ConnectionCore::receive_datagram(Pending<std::vector<std::uint8_t>> pending) {
  datagrams_.receive(std::move(pending));
}

void ConnectionCore::receive_datagram_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending) {
  datagrams_.receive_into(buffer, std::move(pending));
}

}  // namespace velmora::quic::detail
