// velmora-local-control: the pairing API of the control plane on a loopback address, for tests and
// the demo. See docs/LOCAL-CONTROL.md.
#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "velmora/http/server.hpp"
#include "pairing_service.hpp"

namespace {

using namespace velmora::control;
using asio::ip::tcp;

// None means the file could not be opened; an empty file gives an empty string, which callers must
// check for themselves.
std::optional<std::string> read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// "127.0.0.1:8787" or "[::1]:8787"; loopback only, since it hands out credentials to anyone who asks.
std::optional<tcp::endpoint> parse_listen(std::string_view text) {
  // The last colon is the separator, because an IPv6 address has colons of its own: "[::1]:8787"
  // splits into "[::1]" and "8787", and the brackets are then removed.
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned port = 0;
  std::string_view port_text = text.substr(colon + 1);
  auto [ptr, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
  // The whole text after the colon must be a number, so "8787x", an empty port and 65536 are all
  // refused. Port 0 passes and leaves the choice to the system.
  if (ec != std::errc() || ptr != port_text.data() + port_text.size() || port > 65535) return std::nullopt;
  std::error_code bad;
  // Only literal addresses parse here; a name such as "localhost" is not looked up and is refused.
  auto address = asio::ip::make_address(host, bad);
  if (bad || !address.is_loopback()) return std::nullopt;
  return tcp::endpoint(address, static_cast<std::uint16_t>(port));
}

// An IPv6 address needs its brackets back, or its colons would run into the one before the port.
std::string url_of(const tcp::endpoint& endpoint) {
  if (endpoint.address().is_v6()) return fmt::format("http://[{}]:{}", endpoint.address().to_string(), endpoint.port());
  return fmt::format("http://{}:{}", endpoint.address().to_string(), endpoint.port());
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{"Local control plane for velmora-agent pairing (loopback only)", "velmora-local-control"};
  std::string listen = "127.0.0.1:8787";
  std::string token;
  std::string token_file;
  std::string ca_cert_file;
  // These are optional so that an option left out can be told apart from one given with a value,
  // including 0 or an empty text.
  std::optional<std::string> edge_addr;
  std::optional<std::string> server_name;
  std::optional<unsigned> expire_after;
  std::optional<unsigned> auto_approve_after;
  std::optional<std::uint16_t> start_status;
  std::optional<std::uint16_t> poll_status;
  bool chunked = false;
  ControlSettings settings;

  app.add_option("--listen", listen, "loopback address and port to listen on (port 0: any free port)")
      ->capture_default_str();
  // Options bound to settings fields are written directly by the parser, and the defaults shown in
  // the help are the values the fields hold at this point.
  app.add_option("--agent-id", settings.agent_id, "agentId handed out at approval")->capture_default_str();
  app.add_option("--token", token, "token handed out at approval");
  app.add_option("--token-file", token_file, "file holding the token handed out at approval");
  app.add_option("--edge-addr", edge_addr, "edgeAddr handed out at approval (host:port of the Edge)");
  app.add_option("--server-name", server_name, "serverName handed out at approval");
  app.add_option("--ca-cert-pem", ca_cert_file, "PEM file of the Edge's CA, handed out as caCertPem");
  app.add_option("--expires-in", settings.expires_in_sec, "expiresInSec announced at start")->capture_default_str();
  app.add_option("--expire-after", expire_after, "seconds after which a pairing really expires (default: --expires-in)");
  app.add_option("--auto-approve-after", auto_approve_after, "approve every pairing this many seconds after its start");
  app.add_option("--start-status", start_status, "answer every start request with this HTTP status");
  app.add_option("--poll-status", poll_status, "answer every poll request with this HTTP status");
  app.add_flag("--chunked", chunked, "send response bodies chunked");
  // Returns from main by itself after --help or a parse error, so the code below sees only parsed
  // options.
  CLI11_PARSE(app, argc, argv);

  auto endpoint = parse_listen(listen);
  if (!endpoint) {
    std::fprintf(stderr, "error: --listen needs a loopback address and a port, such as 127.0.0.1:8787\n");
    return 2;
  }
  if (!token_file.empty()) {
    auto text = read_file(token_file);
    if (!text) {
      std::fprintf(stderr, "error: cannot read the token file %s\n", token_file.c_str());
      return 2;
    }
    while (!text->empty() && (text->back() == '\n' || text->back() == '\r')) text->pop_back();
    // The file wins over --token when both are given. Only line ends at the end of the file are
    // removed; spaces stay part of the token.
    token = *text;
  }
  // Also catches a token file that is empty or holds nothing but line breaks.
  if (token.empty()) {
    std::fprintf(stderr, "error: give the token to hand out with --token or --token-file\n");
    return 2;
  }
  settings.token = token;
  if (!ca_cert_file.empty()) {
    settings.ca_cert_pem = read_file(ca_cert_file);
    if (!settings.ca_cert_pem) {
      std::fprintf(stderr, "error: cannot read the CA file %s\n", ca_cert_file.c_str());
      return 2;
    }
  }
  settings.edge_addr = edge_addr;
  settings.server_name = server_name;
  // Without the option the field keeps the value ControlSettings gave it.
  if (expire_after) settings.expire_after = std::chrono::seconds(*expire_after);
  if (auto_approve_after) settings.auto_approve_after = std::chrono::seconds(*auto_approve_after);
  settings.start_status = start_status;
  settings.poll_status = poll_status;

  // Only this thread runs the context, so the handlers queued on it never overlap.
  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  std::error_code ec;
  acceptor.open(endpoint->protocol(), ec);
  // The option has to be set between open and bind to affect the bind. Each step runs only if the
  // ones before it succeeded, so ec still holds the first failure when it is reported.
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(*endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    std::fprintf(stderr, "error: cannot listen on %s: %s\n", listen.c_str(), ec.message().c_str());
    return 1;
  }
  // Read back from the bound socket, so with port 0 the URL carries the port actually assigned.
  // This must come before both settings and the acceptor are moved away below.
  settings.base_url = url_of(acceptor.local_endpoint());
  std::printf("velmora-local-control listening on %s\n", settings.base_url.c_str());
  // Output to a pipe is usually buffered, so without the flush a program waiting for this line to
  // learn the port might not see it while the server runs.
  std::fflush(stdout);

  // std::function needs a copyable target, and the shared pointer makes every copy of the handler
  // use the same service and its state.
  auto service = std::make_shared<PairingService>(std::move(settings));
  std::function<HttpReply(const HttpRequest&)> handler = [service](const HttpRequest& request) {
    return service->handle(request, Clock::now());
  };
  asio::co_spawn(io, velmora::http::serve_http(std::move(acceptor), std::move(handler), velmora::http::HttpServerOptions{.chunked = chunked}),
                 [](std::exception_ptr) {});
  asio::signal_set stop(io, SIGINT, SIGTERM);
  // Stopping the context makes io.run() return, so main ends normally with status 0 on SIGINT or
  // SIGTERM. Work still pending is abandoned rather than finished.
  stop.async_wait([&](std::error_code, int) { io.stop(); });
  io.run();
  return 0;
}
