/*
 * Relays datagrams between two loopback sockets: the client talks to one, and the target sees the
 * other as its peer. Each receive handler puts its datagram through the faults and then arms the
 * next receive. One thread runs both directions, so the buffers, `client_` and the held datagrams
 * need no lock; the mutex covers what the test thread may change, and the generator.
 */
#include "support/udp_forwarder.hpp"

#include <asio/post.hpp>

#include <string>

namespace velmora::test {

using asio::ip::udp;

namespace {
constexpr std::size_t MAX_DATAGRAM = 65536;
}  // namespace

UdpForwarder::UdpForwarder(udp::endpoint target, std::uint32_t seed)
    : client_side_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
      target_side_(io_, udp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)),
      target_(target),
      from_client_(MAX_DATAGRAM),
      from_target_(MAX_DATAGRAM),
      random_(seed) {
  receive_from_client();
  receive_from_target();
  thread_ = std::thread([this] { io_.run(); });
}

UdpForwarder::~UdpForwarder() {
  // Closing on the forwarder's own thread cannot race a handler; with no receive armed again,
  // `run` runs out of work and the join returns.
  asio::post(io_, [this] {
    asio::error_code ignored;
    client_side_.close(ignored);
    target_side_.close(ignored);
  });
  thread_.join();
}

std::string UdpForwarder::address() const {
  return "127.0.0.1:" + std::to_string(client_side_.local_endpoint().port());
}

void UdpForwarder::set_target(udp::endpoint target) {
  std::lock_guard lock(mutex_);
  target_ = target;
}

void UdpForwarder::set_faults(LinkFaults faults) {
  std::lock_guard lock(mutex_);
  faults_ = faults;
}

void UdpForwarder::receive_from_client() {
  client_side_.async_receive_from(asio::buffer(from_client_), sender_, [this](asio::error_code ec, std::size_t n) {
    // A receive that finished just before the close carries no abort code, hence the second check.
    if (ec == asio::error::operation_aborted || !client_side_.is_open()) return;
    if (!ec) {
      client_ = sender_;
      udp::endpoint to;
      {
        std::lock_guard lock(mutex_);
        to = target_;
      }
      pass({from_client_.begin(), from_client_.begin() + static_cast<std::ptrdiff_t>(n)}, target_side_, to, upstream_);
    }
    receive_from_client();
  });
}

void UdpForwarder::receive_from_target() {
  target_side_.async_receive(asio::buffer(from_target_), [this](asio::error_code ec, std::size_t n) {
    if (ec == asio::error::operation_aborted || !target_side_.is_open()) return;
    // Port 0 means no client has sent yet, so there is nowhere to deliver.
    if (!ec && client_.port() != 0) {
      pass({from_target_.begin(), from_target_.begin() + static_cast<std::ptrdiff_t>(n)}, client_side_, client_,
           downstream_);
    }
    receive_from_target();
  });
}

void UdpForwarder::pass(std::vector<std::uint8_t> datagram, udp::socket& socket, const udp::endpoint& to,
                        Direction& direction) {
  bool drop = false, hold = false, twice = false;
  {
    std::lock_guard lock(mutex_);
    std::uniform_real_distribution<double> chance(0, 1);
    drop = faults_.black_hole || chance(random_) < faults_.loss;
    hold = !drop && chance(random_) < faults_.reorder;
    twice = !drop && chance(random_) < faults_.duplicate;
  }
  asio::error_code ignored;
  if (drop) {
    ++dropped_;
    return;
  }
  // Each direction holds one datagram at most: with A held, B goes out first and A right after,
  // even if B drew `hold` too.
  if (hold && !direction.held) {
    direction.held = std::move(datagram);
    return;
  }
  socket.send_to(asio::buffer(datagram), to, 0, ignored);
  if (twice) socket.send_to(asio::buffer(datagram), to, 0, ignored);
  ++forwarded_;
  if (direction.held) {
    socket.send_to(asio::buffer(*direction.held), to, 0, ignored);
    direction.held.reset();
    ++forwarded_;
  }
}

}  // namespace velmora::test
