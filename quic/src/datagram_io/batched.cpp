// The batched datagram path (Linux): many datagrams per system call with recvmmsg and sendmmsg,
// and a run of equal packets as one segmented send (UDP GSO) while the system takes it. Whatever
// of these the system lacks (an old kernel, a filter of system calls, an emulator such as QEMU's
// user mode) is replaced by the plain way: one packet, or one datagram, per call.
#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <string_view>

#include "datagram_socket.hpp"
#include "velmora/base/log.hpp"

namespace velmora::quic::detail {

namespace {
constexpr std::size_t MAX_SEND_MESSAGES = 64;
// With receive offload one datagram holds a whole segmented send of the peer's: up to 64 KiB. A
// smaller slot would cut it, and lose every packet in it.
constexpr std::size_t GRO_SLOT_BYTES = 65536;
// Each slot can carry dozens of packets, so fewer slots take as much per call; untouched slots
// cost address space only.
constexpr std::size_t GRO_RX_SLOTS = 16;
static_assert(GRO_RX_SLOTS <= DatagramSocket::RX_SLOTS);

// Room for the segment size the system reports with a coalesced datagram.
struct alignas(cmsghdr) GroControl {
  char bytes[CMSG_SPACE(sizeof(int))];
};

// What the system may lack, each said once per process at DEBUG when it turns out to be missing.
enum class Missing { ReceiveOffload, SegmentedSend, BatchedCalls };

void say_missing_once(Missing what, int error) {
  static std::atomic<bool> said[3];
  static constexpr std::string_view names[3] = {"UDP receive offload (UDP_GRO)", "segmented sends (UDP_SEGMENT)",
                                                "recvmmsg and sendmmsg"};
  const auto i = static_cast<std::size_t>(what);
  if (said[i].exchange(true)) return;
  log::debug(log::targets::quic, "the system lacks a batched datagram facility: using the plain path instead",
             {{"missing", names[i]}, {"error", std::strerror(error)}});
}

// One packet per call from `done` on, for a system without sendmmsg. Gives the bytes handed over.
std::size_t send_each(int fd, const ngtcp2_addr& to, std::span<const std::uint8_t> data, std::size_t segment,
                      std::size_t done) {
  while (done < data.size()) {
    const std::size_t len = std::min(segment, data.size() - done);
    if (::sendto(fd, data.data() + done, len, 0, to.addr, to.addrlen) < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return done;
    }
    done += len;  // sent, or refused: to QUIC a refused packet is loss
  }
  return done;
}

// Fills up to `count` of `msgs` with the datagrams waiting now: with one recvmmsg, or one recvmsg
// each once the system turned out to lack it. Gives how many, or -1 when none was waiting.
int receive_batch(int fd, mmsghdr* msgs, std::size_t count, bool& batched_calls) {
  if (batched_calls) {
    const int n = ::recvmmsg(fd, msgs, static_cast<unsigned>(count), MSG_DONTWAIT, nullptr);
    if (n >= 0 || errno != ENOSYS) return n;
    batched_calls = false;
    say_missing_once(Missing::BatchedCalls, errno);
  }
  std::size_t taken = 0;
  while (taken < count) {
    const ssize_t n = ::recvmsg(fd, &msgs[taken].msg_hdr, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    msgs[taken++].msg_len = static_cast<unsigned>(n);
  }
  return taken == 0 ? -1 : static_cast<int>(taken);
}

// The size of each packet in a coalesced datagram, or 0 when it was received as sent.
std::size_t gro_segment(const msghdr& msg) {
  for (const cmsghdr* cm = CMSG_FIRSTHDR(&msg); cm != nullptr; cm = CMSG_NXTHDR(const_cast<msghdr*>(&msg), const_cast<cmsghdr*>(cm))) {
    if (cm->cmsg_level == SOL_UDP && cm->cmsg_type == UDP_GRO) {
      int size = 0;
      std::memcpy(&size, CMSG_DATA(cm), sizeof(size));
      return size > 0 ? static_cast<std::size_t>(size) : 0;
    }
  }
  return 0;
}
}  // namespace

void DatagramSocket::prepare_receive() {
  const int on = 1;
  gro_ = ::setsockopt(socket_.native_handle(), SOL_UDP, UDP_GRO, &on, sizeof(on)) == 0;
  if (!gro_) say_missing_once(Missing::ReceiveOffload, errno);
  rx_slots_ = gro_ ? GRO_RX_SLOTS : RX_SLOTS;
  rx_slot_bytes_ = gro_ ? GRO_SLOT_BYTES : MAX_DATAGRAM;
  // Not value-initialised: pages are only touched (and resident) once a datagram lands in them.
  rx_buffers_.reset(new std::uint8_t[rx_slots_ * rx_slot_bytes_]);
}

std::size_t DatagramSocket::send(const ngtcp2_addr& to, std::span<const std::uint8_t> data, std::size_t segment) {
  if (data.empty()) {
    return 0;
  }
  if (segment == 0 || segment > data.size()) {
    segment = data.size();
  }
  const int fd = socket_.native_handle();
  const std::size_t packets = (data.size() + segment - 1) / segment;

  if (gso_ && packets > 1) {
    msghdr msg{};
    iovec iov{const_cast<std::uint8_t*>(data.data()), data.size()};
    alignas(cmsghdr) std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> control{};
    msg.msg_name = to.addr;
    msg.msg_namelen = to.addrlen;
    msg.msg_iov = &iov;
    msg.msg_iovlen = 1;
    msg.msg_control = control.data();
    msg.msg_controllen = control.size();
    cmsghdr* cm = CMSG_FIRSTHDR(&msg);
    cm->cmsg_level = SOL_UDP;
    cm->cmsg_type = UDP_SEGMENT;
    cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
    const auto seg = static_cast<std::uint16_t>(segment);
    std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
    for (;;) {
      const ssize_t n = ::sendmsg(fd, &msg, 0);
      if (n >= 0) {
        return data.size();
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return 0;
      }
      if (errno == EIO || errno == EINVAL || errno == ENOPROTOOPT || errno == EOPNOTSUPP || errno == ENOSYS) {
        // No segmentation offload on this system: send packet by packet from now on.
        gso_ = false;
        say_missing_once(Missing::SegmentedSend, errno);
        break;
      }
      return data.size();  // refused: to QUIC it is loss
    }
  }

  if (!batched_calls_) {
    return send_each(fd, to, data, segment, 0);
  }
  std::array<mmsghdr, MAX_SEND_MESSAGES> msgs{};
  std::array<iovec, MAX_SEND_MESSAGES> iovs{};
  std::size_t done = 0;
  while (done < data.size()) {
    std::size_t count = 0;
    std::size_t off = done;
    while (off < data.size() && count < MAX_SEND_MESSAGES) {
      const std::size_t len = std::min(segment, data.size() - off);
      iovs[count] = {const_cast<std::uint8_t*>(data.data() + off), len};
      msgs[count] = {};
      msgs[count].msg_hdr.msg_name = to.addr;
      msgs[count].msg_hdr.msg_namelen = to.addrlen;
      msgs[count].msg_hdr.msg_iov = &iovs[count];
      msgs[count].msg_hdr.msg_iovlen = 1;
      off += len;
      ++count;
    }
    const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        return done;
      }
      if (errno == ENOSYS) {
        batched_calls_ = false;
        say_missing_once(Missing::BatchedCalls, errno);
        return send_each(fd, to, data, segment, done);
      }
      // Refused: skip one packet, as if it was lost.
      done += std::min(segment, data.size() - done);
      continue;
    }
    for (int i = 0; i < n; ++i) {
      done += iovs[static_cast<std::size_t>(i)].iov_len;
    }
  }
  return done;
}

std::size_t DatagramSocket::receive_waiting(std::size_t budget, const PacketSink& sink) {
  const int fd = socket_.native_handle();
  std::array<mmsghdr, RX_SLOTS> msgs{};
  std::array<iovec, RX_SLOTS> iovs{};
  std::array<sockaddr_storage, RX_SLOTS> addrs{};
  std::array<GroControl, RX_SLOTS> controls;
  std::size_t taken = 0;
  while (taken < budget) {
    const std::size_t slots = std::min(rx_slots_, budget - taken);
    for (std::size_t i = 0; i < slots; ++i) {
      iovs[i] = {rx_buffers_.get() + i * rx_slot_bytes_, rx_slot_bytes_};
      msgs[i] = {};
      msgs[i].msg_hdr.msg_name = &addrs[i];
      msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
      msgs[i].msg_hdr.msg_iov = &iovs[i];
      msgs[i].msg_hdr.msg_iovlen = 1;
      if (gro_) {
        msgs[i].msg_hdr.msg_control = controls[i].bytes;
        msgs[i].msg_hdr.msg_controllen = sizeof(controls[i].bytes);
      }
    }
    const int n = receive_batch(fd, msgs.data(), slots, batched_calls_);
    if (n <= 0) {
      break;
    }
    for (std::size_t i = 0; i < static_cast<std::size_t>(n); ++i) {
      const auto& m = msgs[i];
      if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0 || m.msg_len == 0) {
        ++taken;
        continue;
      }
      const ngtcp2_addr from{reinterpret_cast<sockaddr*>(&addrs[i]), static_cast<ngtcp2_socklen>(m.msg_hdr.msg_namelen)};
      const std::span<std::uint8_t> received(rx_buffers_.get() + i * rx_slot_bytes_, m.msg_len);
      const std::size_t segment = gro_ ? gro_segment(m.msg_hdr) : 0;
      const std::size_t step = segment == 0 ? received.size() : segment;
      for (std::size_t off = 0; off < received.size(); off += step) {
        const auto packet = received.subspan(off, std::min(step, received.size() - off));
        ++taken;
        if (packet.size() <= MAX_DATAGRAM) {
          sink(packet, from);
        }
      }
    }
    if (static_cast<std::size_t>(n) < slots) {
      break;
    }
  }
  return taken;
}

}  // namespace velmora::quic::detail
