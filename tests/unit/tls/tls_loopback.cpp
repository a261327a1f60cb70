#include "tls_loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <gnutls/x509.h>

#include <cerrno>
#include <cstring>
#include <future>
#include <stdexcept>
#include <thread>

namespace velmora::tls::test {
namespace {

// Bounds each blocking send and receive on its own; the limit for a whole handshake is set in
// Session.
void set_timeouts(int fd) {
  timeval tv{};
  tv.tv_sec = IO_TIMEOUT.count();
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Takes the reason from errno, so call it before anything else can overwrite errno.
[[noreturn]] void die(const char* what) { throw std::runtime_error(std::string(what) + ": " + std::strerror(errno)); }

struct Session {
  gnutls_session_t s = nullptr;
  explicit Session(unsigned flags) {
    if (gnutls_init(&s, flags) < 0) throw std::runtime_error("gnutls_init");
    // GnuTLS wants milliseconds, so the 10 s of IO_TIMEOUT become 10000. This limit also ends the
    // retry loop in handshake().
    gnutls_handshake_set_timeout(s, static_cast<unsigned>(std::chrono::milliseconds(IO_TIMEOUT).count()));
  }
  ~Session() { gnutls_deinit(s); }
};

// Must run while the session is still alive, because the verification status is read from it. For
// a rejected certificate the detailed status text becomes the error and the general text its
// context.
Error handshake_error(gnutls_session_t session, int rc) {
  Error e(gnutls_strerror(rc));
  if (rc == GNUTLS_E_CERTIFICATE_VERIFICATION_ERROR) {
    gnutls_datum_t text{};
    if (gnutls_certificate_verification_status_print(gnutls_session_get_verify_cert_status(session),
                                                     GNUTLS_CRT_X509, &text, 0) >= 0) {
      e = Error(std::string(reinterpret_cast<const char*>(text.data), text.size)).context(e.message());
      // GnuTLS allocated this text; the std::string above already holds a copy.
      gnutls_free(text.data);
    }
  }
  return e;
}

// Calls again after non-fatal codes such as GNUTLS_E_AGAIN, so a negative result is always a fatal
// one.
int handshake(gnutls_session_t session) {
  int rc;
  do {
    rc = gnutls_handshake(session);
  } while (rc < 0 && gnutls_error_is_fatal(rc) == 0);
  return rc;
}

// Counts by walking the list, which stays owned by the credentials. The iterator hands out a copy
// of each certificate, so each one is released here. An empty list gives 0.
std::size_t anchor_count(gnutls_certificate_credentials_t credentials) {
  gnutls_x509_trust_list_t list = nullptr;
  gnutls_certificate_get_trust_list(credentials, &list);
  gnutls_x509_trust_list_iter_t iter = nullptr;
  gnutls_x509_crt_t crt = nullptr;
  std::size_t count = 0;
  while (gnutls_x509_trust_list_iter_get_ca(list, &iter, &crt) == 0) {
    ++count;
    gnutls_x509_crt_deinit(crt);
  }
  gnutls_x509_trust_list_iter_deinit(iter);
  return count;
}

}  // namespace

// Without the self-assignment check, the object would close its descriptor and then keep the dead
// number.
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

Fd::~Fd() {
  if (fd_ >= 0) ::close(fd_);
}

// The port is left at 0, so the kernel picks a free one and parallel tests do not collide.
// getsockname writes that port back into addr, which connect then uses. The listener closes on
// return; the accepted connection lives on.
TcpPair connect_loopback() {
  Fd listener(::socket(AF_INET, SOCK_STREAM, 0));
  if (listener.get() < 0) die("socket");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(listener.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("bind");
  if (::listen(listener.get(), 1) < 0) die("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&addr), &len) < 0) die("getsockname");

  Fd client(::socket(AF_INET, SOCK_STREAM, 0));
  if (client.get() < 0) die("socket");
  // A loopback connect completes at once against a listening socket with room in its backlog.
  if (::connect(client.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) < 0) die("connect");
  pollfd pfd{listener.get(), POLLIN, 0};
  // The listener has no receive timeout, so this poll bounds the wait that accept would otherwise
  // make.
  if (::poll(&pfd, 1, static_cast<int>(std::chrono::milliseconds(IO_TIMEOUT).count())) != 1) die("poll accept");
  Fd server(::accept(listener.get(), nullptr, nullptr));
  if (server.get() < 0) die("accept");
  set_timeouts(client.get());
  set_timeouts(server.get());
  return {std::move(client), std::move(server)};
}

HandshakeResult run_handshake(const ServerConfig& server_config, const ClientConfig& client_config,
                              std::string_view server_name, std::string_view server_extra_priority,
                              std::string_view client_extra_priority) {
  TcpPair pair = connect_loopback();
  HandshakeResult result;

  std::promise<std::pair<Result<void>, std::optional<std::string>>> server_done;
  auto server_future = server_done.get_future();
  // Captures locals by reference, so the thread must be joined before they go out of scope.
  std::thread server_thread([&, fd = pair.server.get()] {
    Session session(GNUTLS_SERVER);
    std::optional<std::string> sni;
    Result<void> outcome;
    if (auto set = configure_server_session(session.s, server_config, server_extra_priority); !set) {
      outcome = fail(set.error());
    } else {
      gnutls_transport_set_int(session.s, fd);
      if (int rc = handshake(session.s); rc < 0) {
        outcome = fail(handshake_error(session.s, rc));
      } else {
        char name[256];
        std::size_t size = sizeof name;
        unsigned type = 0;
        if (gnutls_server_name_get(session.s, name, &size, &type, 0) == 0) sni = std::string(name, size);
        // Echo one record, so that the client sees application data flow both ways.
        char buf[64];
        ssize_t n = gnutls_record_recv(session.s, buf, sizeof buf);
        if (n > 0) gnutls_record_send(session.s, buf, static_cast<std::size_t>(n));
        // Sends the close notification without waiting for the client's.
        gnutls_bye(session.s, GNUTLS_SHUT_WR);
      }
    }
    // Ends the connection even when the handshake failed, so the client never waits for us.
    ::shutdown(fd, SHUT_RDWR);
    server_done.set_value({std::move(outcome), std::move(sni)});
  });

  {
    Session session(GNUTLS_CLIENT);
    // The variable lives through both branches, so the credentials still exist for the handshake,
    // the echo and the anchor count.
    if (auto set = configure_client_session(session.s, client_config, server_name, client_extra_priority); !set) {
      result.client = fail(set.error());
    } else {
      gnutls_transport_set_int(session.s, pair.client.get());
      if (int rc = handshake(session.s); rc < 0) {
        result.client = fail(handshake_error(session.s, rc));
      } else {
        result.client_version = gnutls_protocol_get_name(gnutls_protocol_get_version(session.s));
        constexpr std::string_view ping = "ping";
        char buf[64];
        ssize_t n = gnutls_record_send(session.s, ping.data(), ping.size());
        // In TLS 1.3 the client can finish its handshake before the server has judged the client's
        // last messages, so a late rejection shows up in this read.
        if (n == static_cast<ssize_t>(ping.size())) n = gnutls_record_recv(session.s, buf, sizeof buf);
        if (n < 0) {
          result.client = fail(gnutls_strerror(static_cast<int>(n)));
        } else if (std::string_view(buf, static_cast<std::size_t>(n)) != ping) {
          result.client = fail("echo mismatch");
        }
      }
      // Counted after a failed handshake too, since it follows both outcomes.
      result.client_anchors = anchor_count(set->get());
    }
    ::shutdown(pair.client.get(), SHUT_RDWR);
  }
  server_thread.join();
  auto [server_outcome, sni] = server_future.get();
  result.server = std::move(server_outcome);
  result.sni = std::move(sni);
  return result;
}

std::vector<std::uint8_t> capture_client_hello(const ClientConfig& client_config, std::string_view server_name,
                                               std::string_view client_extra_priority) {
  TcpPair pair = connect_loopback();
  std::thread client_thread([&, fd = pair.client.get()] {
    Session session(GNUTLS_CLIENT);
    auto credentials = configure_client_session(session.s, client_config, server_name, client_extra_priority);
    // Nothing is sent in this case, so the reader gives up at its receive timeout and the result
    // is empty.
    if (!credentials) return;
    gnutls_transport_set_int(session.s, fd);
    handshake(session.s);  // fails once the server side closes
  });

  // A TLS record: type, version, 16-bit length, then the body.
  std::vector<std::uint8_t> bytes;
  // Starts as the header size and grows once the length is known: length bytes 0x02 0x00 give 512,
  // so 517 bytes are wanted in total.
  std::size_t wanted = 5;
  std::uint8_t buf[4096];
  while (bytes.size() < wanted) {
    ssize_t n = ::recv(pair.server.get(), buf, sizeof buf, 0);
    // On a close or timeout the bytes read so far are returned, possibly less than a whole record.
    if (n <= 0) break;
    bytes.insert(bytes.end(), buf, buf + n);
    if (bytes.size() >= 5) wanted = 5 + (static_cast<std::size_t>(bytes[3]) << 8 | bytes[4]);
  }
  ::shutdown(pair.server.get(), SHUT_RDWR);
  // The shutdown has to come first: it wakes the client, which is waiting for a server reply.
  client_thread.join();
  // One recv may also return the start of a following record.
  if (bytes.size() > wanted) bytes.resize(wanted);
  return bytes;
}

}  // namespace velmora::tls::test
