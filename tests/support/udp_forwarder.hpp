// A UDP forwarder between one client and a target on loopback that misbehaves on purpose: it drops,
// delays past the next datagram (reordering) and duplicates datagrams on a seed, or swallows
// everything (a black hole). The target can change while it runs, as when a server comes back on
// another port. It runs on its own thread; every member may be called from the test thread.
#pragma once

#include <asio/io_context.hpp>
#include <asio/ip/udp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>
#include <vector>

namespace velmora::test {

// What happens to each datagram, in each direction alike. Probabilities are from 0 to 1.
struct LinkFaults {
  double loss = 0;       // dropped
  double reorder = 0;    // held back and sent after the next datagram
  double duplicate = 0;  // sent twice
  bool black_hole = false;
};

class UdpForwarder {
 public:
  UdpForwarder(asio::ip::udp::endpoint target, std::uint32_t seed);
  ~UdpForwarder();
  UdpForwarder(const UdpForwarder&) = delete;
  UdpForwarder& operator=(const UdpForwarder&) = delete;

  // Where the client sends: "127.0.0.1:port".
  std::string address() const;
  void set_target(asio::ip::udp::endpoint target);
  void set_faults(LinkFaults faults);
  // Datagrams seen and dropped so far, both directions.
  std::uint64_t forwarded() const { return forwarded_.load(); }
  std::uint64_t dropped() const { return dropped_.load(); }

 private:
  struct Direction {
    std::optional<std::vector<std::uint8_t>> held;  // a datagram waiting to go after the next one
  };
  void receive_from_client();
  void receive_from_target();
  // Applies the faults and sends through `socket` to `to`.
  void pass(std::vector<std::uint8_t> datagram, asio::ip::udp::socket& socket, const asio::ip::udp::endpoint& to,
            Direction& direction);

  asio::io_context io_;
  asio::ip::udp::socket client_side_;
  asio::ip::udp::socket target_side_;
  asio::ip::udp::endpoint client_;
  asio::ip::udp::endpoint sender_;
  asio::ip::udp::endpoint target_;
  std::vector<std::uint8_t> from_client_;
  std::vector<std::uint8_t> from_target_;
  Direction upstream_;
  Direction downstream_;
  std::mutex mutex_;  // faults_, target_ and the generator
  LinkFaults faults_;
  std::mt19937 random_;
  std::atomic<std::uint64_t> forwarded_{0};
  std::atomic<std::uint64_t> dropped_{0};
  std::thread thread_;
};

}  // namespace velmora::test
