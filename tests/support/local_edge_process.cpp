/*
 * Runs the Edge binary as a child process and queries it over one admin TCP connection kept for
 * the object's lifetime. The constructor writes the config, waits for the ready line in the
 * child's output, takes the system-chosen ports from that output and connects to the admin port.
 * Later queries go through admin(), which writes one JSON line and reads one back. Since they
 * share its socket and buffer without a lock, calls have to come one at a time.
 */
#include "support/local_edge_process.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>

namespace velmora::test {
namespace {

using Clock = std::chrono::steady_clock;

std::filesystem::path fresh_dir() {
  auto base = std::filesystem::temp_directory_path();
  std::string pattern = (base / "velmora-edge-XXXXXX").string();
  if (!mkdtemp(pattern.data())) return {};
  return pattern;
}

std::uint16_t port_after(const std::string& text, const std::string& message) {
  std::regex re(message + R"( addr="[^"]*:(\d+)\")");
  std::smatch m;
  if (!std::regex_search(text, m, re)) return 0;
  return static_cast<std::uint16_t>(std::stoi(m[1].str()));
}

int connect_loopback(std::uint16_t port) {
  // Close-on-exec keeps programs the test starts later from inheriting the admin connection.
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

std::string edge_binary() {
#ifdef VELMORA_EDGE_BIN
  return VELMORA_EDGE_BIN;
#else
  return {};
#endif
}

nlohmann::json edge_tunnel(std::uint32_t tunnel_id, std::string_view protocol, std::uint16_t local_port,
                           bool proxy_protocol_v2, std::string_view public_host, std::uint16_t public_port) {
  return {{"tunnel_id", tunnel_id},       {"protocol", protocol},    {"local_port", local_port},
          {"public_host", public_host},   {"public_port", public_port}, {"proxy_protocol_v2", proxy_protocol_v2},
          {"listen", "127.0.0.1:0"}};
}

LocalEdgeProcess::LocalEdgeProcess(const LocalEdgeOptions& options, std::chrono::milliseconds timeout) {
  own_dir_ = options.dir.empty();
  dir_ = own_dir_ ? fresh_dir() : options.dir;
  // ca_cert_path() relies on this state directory name, so the two change together.
  nlohmann::json config{{"listen", "127.0.0.1:0"},   {"node_id", options.node_id}, {"tokens", options.tokens},
                        {"tunnels", options.tunnels}, {"state_dir", "state"},       {"admin", "127.0.0.1:0"}};
  if (!options.tls.is_null()) config["tls"] = options.tls;
  // The temporary stream is closed at the end of this statement, so the file is complete before
  // the child starts.
  std::ofstream(dir_ / "edge.json") << config.dump(2);

  ProcessOptions process;
  process.args = {"--config", (dir_ / "edge.json").string()};
  process.args.insert(process.args.end(), options.args.begin(), options.args.end());
  child_ = std::make_unique<Child>(edge_binary(), process);
  ready_ = child_->wait_for_output("edge ready", timeout);
  if (!ready_) {
    // A constructor cannot use the ASSERT macros, so the failure is recorded here and the test has
    // to check ready() before going on.
    ADD_FAILURE() << "velmora-local-edge did not become ready\nstdout:\n" << child_->out() << "\nstderr:\n" << child_->err();
    return;
  }
  // Both ports are looked up once, without further waiting, so their lines have to be in the
  // output by the time "edge ready" is seen.
  quic_port_ = port_after(child_->out(), "edge listening");
  admin_port_ = port_after(child_->out(), "admin listening");
  admin_fd_ = connect_loopback(admin_port_);
  if (quic_port_ == 0 || admin_fd_ < 0) {
    ready_ = false;
    ADD_FAILURE() << "velmora-local-edge gave no QUIC or admin port\nstdout:\n" << child_->out();
  }
}

LocalEdgeProcess::~LocalEdgeProcess() {
  if (admin_fd_ >= 0) ::close(admin_fd_);
  if (child_) {
    child_->signal(SIGTERM);
    // Waiting comes before the directory is removed, because the child's config and state live
    // there.
    auto result = child_->wait(std::chrono::seconds(10));
    // Under the sanitizers the Edge's own faults show only in its standard error.
    for (const char* fault : {"AddressSanitizer", "LeakSanitizer", "runtime error:"}) {
      if (result.err.find(fault) != std::string::npos) {
        ADD_FAILURE() << "velmora-local-edge reported a fault:\n" << result.err;
        break;
      }
    }
  }
  std::error_code ignored;
  // A directory given by the caller stays. The error_code overload keeps a failed removal from
  // throwing out of the destructor.
  if (own_dir_ && !dir_.empty()) std::filesystem::remove_all(dir_, ignored);
}

std::string LocalEdgeProcess::edge_addr() const { return "127.0.0.1:" + std::to_string(quic_port_); }

std::filesystem::path LocalEdgeProcess::ca_cert_path() const { return dir_ / "state" / "ca.pem"; }

std::string LocalEdgeProcess::ca_cert_pem() const {
  std::ifstream in(ca_cert_path());
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

nlohmann::json LocalEdgeProcess::admin(const nlohmann::json& command, std::chrono::milliseconds timeout) {
  auto refusal = [](std::string why) { return nlohmann::json{{"ok", false}, {"error", std::move(why)}}; };
  if (admin_fd_ < 0) return refusal("no admin connection");
  std::string line = command.dump() + "\n";
  for (std::size_t sent = 0; sent < line.size();) {
    // send may take only part of the line, hence the loop. MSG_NOSIGNAL turns a write to a closed
    // connection into an error instead of a SIGPIPE that would end the test process.
    auto n = ::send(admin_fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return refusal("admin write failed");
    sent += static_cast<std::size_t>(n);
  }
  auto deadline = Clock::now() + timeout;
  while (true) {
    // The buffer is searched before the socket is polled, since an earlier recv may have brought
    // more than one line; what follows the newline stays for the next call.
    if (auto nl = admin_buffer_.find('\n'); nl != std::string::npos) {
      auto answer = nlohmann::json::parse(admin_buffer_.substr(0, nl), nullptr, false);
      admin_buffer_.erase(0, nl + 1);
      return answer.is_discarded() ? refusal("admin answer is not JSON") : answer;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return refusal("admin answer timed out");
    pollfd p{admin_fd_, POLLIN, 0};
    // A timeout or an interrupted poll goes back to the top, where the remaining time is worked
    // out again and ends the loop once it reaches zero.
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char buffer[65536];
    auto n = ::recv(admin_fd_, buffer, sizeof buffer, 0);
    if (n <= 0) return refusal("admin connection closed");
    admin_buffer_.append(buffer, static_cast<std::size_t>(n));
  }
}

std::optional<std::uint16_t> LocalEdgeProcess::tunnel_port(std::uint32_t tunnel_id) {
  auto status = admin({{"cmd", "status"}});
  if (!status.value("ok", false)) return std::nullopt;
  for (const auto& tunnel : status["tunnels"]) {
    if (tunnel["tunnel_id"] != tunnel_id) continue;
    auto listen = tunnel["listen"].get<std::string>();
    return static_cast<std::uint16_t>(std::stoi(listen.substr(listen.rfind(':') + 1)));
  }
  return std::nullopt;
}

std::optional<nlohmann::json> LocalEdgeProcess::wait_event(const std::string& kind, std::chrono::milliseconds timeout,
                                                           std::uint64_t after) {
  auto deadline = Clock::now() + timeout;
  while (true) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // Clamped so that an expired deadline still asks once, with a wait of zero.
    if (left.count() < 0) left = {};
    // The socket gets five seconds more than the wait asked of the Edge: with 1 s left, admin()
    // allows 6 s, so an empty answer sent at the end of the wait can still be read.
    auto answer = admin({{"cmd", "events"}, {"after", after}, {"kind", kind}, {"wait_ms", left.count()}},
                        left + std::chrono::seconds(5));
    if (!answer.value("ok", false)) return std::nullopt;
    if (!answer["events"].empty()) return answer["events"][0];
    if (Clock::now() >= deadline) return std::nullopt;
  }
}

std::vector<nlohmann::json> LocalEdgeProcess::events(const std::string& kind) {
  // A failed command gives an empty list, the same as no events.
  auto answer = admin({{"cmd", "events"}, {"kind", kind}});
  std::vector<nlohmann::json> out;
  if (answer.value("ok", false)) {
    for (auto& e : answer["events"]) out.push_back(e);
  }
  return out;
}

}  // namespace velmora::test
