#include "datagram_socket.hpp"

#ifdef _WIN32
#include <mswsock.h>
#include <windows.h>
#else
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdint>

namespace velmora::quic::detail {

namespace {
// Socket buffers large enough for bursts at loopback speed; the system caps what it grants.
constexpr int SOCKET_BUFFER_BYTES = 4 * 1024 * 1024;

// A program the process starts (a browser, a clipboard tool) must not inherit the socket: it would
// keep the port bound, and the connections' packets flowing to nobody, long after we released it.
std::error_code open_uninherited(asio::ip::udp::socket& socket, const asio::ip::udp& protocol) {
  std::error_code ec;
#ifdef _WIN32
  socket.open(protocol, ec);
  if (ec) {
    return ec;
  }
  (void)::SetHandleInformation(reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(socket.native_handle())),
                               HANDLE_FLAG_INHERIT, 0);
  // Windows reports an ICMP "port unreachable" for an earlier send as a failed receive, which
  // would stop the socket for every other peer: a datagram to a closed port is loss, nothing more.
  BOOL report = FALSE;
  DWORD ignored = 0;
  (void)::WSAIoctl(socket.native_handle(), SIO_UDP_CONNRESET, &report, sizeof(report), nullptr, 0, &ignored,
                   nullptr, nullptr);
#else
  // Close-on-exec from the start: Asio's own open does not set it.
  const int fd = ::socket(protocol.family(), SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, IPPROTO_UDP);
  if (fd < 0) {
    return std::error_code(errno, std::system_category());
  }
  socket.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
  }
#endif
  return ec;
}
}  // namespace

DatagramSocket::DatagramSocket(const asio::any_io_executor& executor)
    : socket_(executor) {}

DatagramSocket::~DatagramSocket() { close(); }

Result<std::unique_ptr<DatagramSocket>> DatagramSocket::open(const asio::any_io_executor& executor,
                                                             const asio::ip::udp::endpoint& local) {
  std::unique_ptr<DatagramSocket> s(new DatagramSocket(executor));
  std::error_code ec = open_uninherited(s->socket_, local.protocol());
  if (!ec) {
    s->socket_.bind(local, ec);
  }
  if (!ec) {
    s->socket_.non_blocking(true, ec);
  }
  if (ec) {
    return fail(Error(ec.message()));
  }
  std::error_code ignored;
  s->socket_.set_option(asio::socket_base::receive_buffer_size(SOCKET_BUFFER_BYTES), ignored);
  s->socket_.set_option(asio::socket_base::send_buffer_size(SOCKET_BUFFER_BYTES), ignored);
  s->prepare_receive();
  s->local_ = s->socket_.local_endpoint(ec);
  return s;
}

void DatagramSocket::wait_readable(std::function<void(std::error_code)> fn) {
  socket_.async_wait(asio::ip::udp::socket::wait_read, std::move(fn));
}

void DatagramSocket::wait_writable(std::function<void(std::error_code)> fn) {
  socket_.async_wait(asio::ip::udp::socket::wait_write, std::move(fn));
}

void DatagramSocket::close() {
  std::error_code ignored;
  socket_.close(ignored);
}

}  // namespace velmora::quic::detail
