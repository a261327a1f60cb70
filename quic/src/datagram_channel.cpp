/*
 * Moves datagrams between the application and the connection, in both directions. Outgoing
 * payloads are checked against the current size limit and queued, and the caller learns whether it
 * must ask for a flush. An arriving payload completes the parked receive if there is one and is
 * queued otherwise. A receive parks only when the queue is empty, so a parked receive never
 * overtakes queued data.
 */
#include "datagram_channel.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

#include "close_error.hpp"

namespace velmora::quic::detail {

Result<bool> DatagramChannel::queue(std::span<const std::uint8_t> data) {
  if (end_.ended()) {
    return fail(end_.error().value_or(locally_closed_error()));
  }
  const std::size_t limit = max_size();
  // The limit starts at 0, so a send made before the connection has set one is refused here too.
  if (limit == 0) {
    return fail(datagrams_unsupported_error());
  }
  if (data.size() > limit) {
    return fail(datagram_too_large_error(data.size(), limit));
  }
  out_.push(data);
  // The push comes before the exchange: if the flag was already set, the requested flush has yet
  // to start and will find this datagram.
  return !flush_requested_.exchange(true);
}

void DatagramChannel::received(std::span<const std::uint8_t> data) {
  if (reader_) {
    std::exchange(reader_, nullptr)->complete(std::vector<std::uint8_t>(data.begin(), data.end()));
    return;
  }
  if (reader_into_) {
    const std::size_t n = std::min(data.size(), read_buffer_.size());
    if (n > 0) {
      std::memcpy(read_buffer_.data(), data.data(), n);
    }
    read_buffer_ = {};
    // Completes with the full datagram size, not the bytes copied: 1200 bytes into a 1000-byte
    // buffer gives 1200, and the last 200 are lost.
    std::exchange(reader_into_, nullptr)->complete(data.size());
    return;
  }
  in_.push(data);
}

std::optional<Error> DatagramChannel::receive_refusal() const {
  if (end_.ended()) return *end_.error();
  if (reader_ || reader_into_) return operation_busy_error("datagram receive");
  return std::nullopt;
}

void DatagramChannel::receive(Pending<std::vector<std::uint8_t>> pending) {
  std::vector<std::uint8_t> out;
  // Taken before the refusal check, so datagrams that arrived before the connection ended can
  // still be read.
  if (in_.pop(out)) {
    pending->complete(std::move(out));
    return;
  }
  if (auto refused = receive_refusal()) {
    pending->complete(std::unexpected(std::move(*refused)));
    return;
  }
  pending->set_on_cancel([this] { reader_ = nullptr; });
  reader_ = std::move(pending);
}

void DatagramChannel::receive_into(std::span<std::uint8_t> buffer, Pending<std::size_t> pending) {
  bool got = false;
  std::size_t size = 0;
  in_.with_front([&](std::span<const std::uint8_t> d) {
    const std::size_t n = std::min(d.size(), buffer.size());
    if (n > 0) {
      std::memcpy(buffer.data(), d.data(), n);
    }
    size = d.size();
    got = true;
    return true;
  });
  if (got) {
    pending->complete(size);
    return;
  }
  if (auto refused = receive_refusal()) {
    pending->complete(std::unexpected(std::move(*refused)));
    return;
  }
  pending->set_on_cancel([this] {
    reader_into_ = nullptr;
    read_buffer_ = {};
  });
  read_buffer_ = buffer;
  reader_into_ = std::move(pending);
}

void DatagramChannel::take_parked(std::vector<std::shared_ptr<void>>& out) {
  if (reader_) {
    out.push_back(std::exchange(reader_, nullptr));
  }
  if (reader_into_) {
    out.push_back(std::exchange(reader_into_, nullptr));
    read_buffer_ = {};
  }
}

void DatagramChannel::fail_all(const Error& error) {
  // Only unsent datagrams are dropped; the receive queue stays readable.
  out_.clear();
  if (reader_) {
    std::exchange(reader_, nullptr)->complete(std::unexpected(error));
  }
  if (reader_into_) {
    read_buffer_ = {};
    std::exchange(reader_into_, nullptr)->complete(std::unexpected(error));
  }
}

}  // namespace velmora::quic::detail
