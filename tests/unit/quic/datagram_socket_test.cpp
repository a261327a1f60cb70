// The endpoint's UDP socket over loopback: what one send of a run of packets becomes at the
// receiver, on whichever datagram path this build has.
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

#ifdef __linux__
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstddef>
#include <iterator>
#endif

#include "datagram_socket.hpp"

namespace velmora::quic::detail {
namespace {

using Packet = std::vector<std::uint8_t>;

// `size` bytes counting up from `first`, so that every packet's content is its own.
Packet packet_of(std::size_t size, std::uint8_t first) {
  Packet p(size);
  for (std::size_t i = 0; i < size; ++i) p[i] = static_cast<std::uint8_t>(first + i);
  return p;
}

void expect_runs_arrive_as_sent() {
  struct Case {
    const char* what;
    std::vector<std::size_t> sizes;  // the run: equal packets, the last may be shorter
    std::vector<std::size_t> expected;
  };
  const std::vector<Case> cases{
      {"one packet", {1200}, {1200}},
      {"equal packets and a short tail", {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500},
       {1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 1200, 500}},
      {"a run of 48 full packets, as a bulk transfer sends", std::vector<std::size_t>(48, 1350),
       std::vector<std::size_t>(48, 1350)},
      // Larger than any QUIC packet we accept: dropped, and only it.
      {"an oversized datagram", {3000}, {}},
  };
  asio::io_context io;
  const asio::ip::udp::endpoint loopback(asio::ip::make_address("127.0.0.1"), 0);
  auto sender = DatagramSocket::open(io.get_executor(), loopback);
  auto receiver = DatagramSocket::open(io.get_executor(), loopback);
  ASSERT_TRUE(sender && receiver);
  auto to = (*receiver)->local_endpoint();
  const ngtcp2_addr to_addr{to.data(), static_cast<ngtcp2_socklen>(to.size())};

  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Packet run;
    std::vector<Packet> sent;
    for (std::size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(packet_of(c.sizes[i], static_cast<std::uint8_t>(i)));
      run.insert(run.end(), sent.back().begin(), sent.back().end());
    }
    ASSERT_EQ((*sender)->send(to_addr, run, c.sizes.front()), run.size());
    // A marker after the run shows that everything before it has been received.
    const Packet marker = packet_of(7, 0xA0);
    ASSERT_EQ((*sender)->send(to_addr, marker, marker.size()), marker.size());

    std::vector<Packet> got;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((got.empty() || got.back() != marker) && std::chrono::steady_clock::now() < deadline) {
      (*receiver)->receive_waiting(64, [&](std::span<std::uint8_t> p, const ngtcp2_addr&) { got.emplace_back(p.begin(), p.end()); });
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_FALSE(got.empty());
    ASSERT_EQ(got.back(), marker);
    got.pop_back();
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i], sent[i]) << "packet " << i;
    }
  }
}

TEST(DatagramSocketTest, ARunOfPacketsArrivesAsThePacketsThatWereSent) { expect_runs_arrive_as_sent(); }

#ifdef __linux__
// A system without the batched calls and offloads (an old kernel, a container's filter of system
// calls, QEMU's user mode): a filter makes them fail as such a system does, and the same runs must
// still arrive as sent, over the plain calls. In a child process, since the filter cannot be lifted.
// The child: installs a filter that makes the batched calls and offloads fail as on a system
// without them, then sends and receives the same runs. Its exit status is the verdict.
[[noreturn]] void runs_without_batched_calls() {
  constexpr auto fail_with = [](int error) { return static_cast<std::uint32_t>(SECCOMP_RET_ERRNO | error); };
  sock_filter program[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_recvmmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail_with(ENOSYS)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail_with(ENOSYS)),
      // Segmented sends go through sendmsg, and only they.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_sendmsg, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail_with(ENOSYS)),
      // setsockopt at the UDP level: receive offload.
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_setsockopt, 0, 3),
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[1])),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SOL_UDP, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, fail_with(ENOPROTOOPT)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  sock_fprog filter{static_cast<unsigned short>(std::size(program)), program};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &filter) != 0) {
    std::fprintf(stderr, "cannot install the system call filter\n");
    std::_Exit(2);
  }
  expect_runs_arrive_as_sent();
  std::_Exit(::testing::Test::HasFailure() ? 1 : 0);
}

TEST(DatagramSocketTest, WithoutBatchedCallsOrOffloadsTheRunsStillArriveAsSent) {
  EXPECT_EXIT(runs_without_batched_calls(), ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
}  // namespace velmora::quic::detail
