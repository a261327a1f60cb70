// velmora-local-edge: the Edge's side of the agent protocol on this machine, for tests,
// benchmarks and trying the agent out.
//
//   velmora-local-edge --config edge.json [--listen 127.0.0.1:7000] [--admin 127.0.0.1:7001]
#include <asio/io_context.hpp>
#include <asio/signal_set.hpp>
#include <asio/steady_timer.hpp>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "admin_server.hpp"
#include "certificates.hpp"
#include "console_log.hpp"
#include "edge_config.hpp"
#include "local_edge.hpp"
#include "velmora/base/address_text.hpp"
#include "velmora/base/log.hpp"

namespace {

using namespace velmora;

// Has to stay a string literal: main prints its data() with fputs, which relies on the terminating
// null.
constexpr std::string_view USAGE =
    "Usage: velmora-local-edge --config <file> [--listen <addr:port>] [--admin <addr:port>] [--log-level <level>]\n"
    "\n"
    "A local Edge for velmora-agent: accepts agents over QUIC, serves the tunnels of the config file,\n"
    "and takes admin commands as JSON lines on a loopback TCP port. See docs/LOCAL-EDGE.md.\n";

// How long tasks get to wind down after a stop request.
constexpr auto SHUTDOWN_DRAIN = std::chrono::milliseconds(300);

// An empty config counts as not given and is rejected by main. The optional addresses override the
// file's values only when they are set.
struct Options {
  std::string config;
  std::optional<std::string> listen;
  std::optional<std::string> admin;
  log::Level level = log::Level::info;
};

// Returns exit code 2 for a bad command line, while report returns 1 for failures at run time. The
// explicit lengths are needed because a string_view need not end in a null.
int usage_error(std::string_view message) {
  std::fprintf(stderr, "error: %.*s\n\n%.*s", static_cast<int>(message.size()), message.data(),
               static_cast<int>(USAGE.size()), USAGE.data());
  return 2;
}

int report(const Error& error) {
  auto text = format_error_report(error);
  std::fputs(text.c_str(), stderr);
  return 1;
}

// Does all fallible setup in order (configuration, overrides, identity, TLS, sockets) and returns
// on the first failure, so the event loop runs only with everything bound.
int run(const Options& options) {
  auto config = edge::load_edge_config(options.config);
  if (!config) return report(config.error());
  // Overrides are applied before the configuration is used for the identity and moved into the
  // Edge; a later change would not reach it.
  if (options.listen) {
    auto address = edge::parse_socket_address(*options.listen);
    if (!address) return report(address.error().context("invalid --listen"));
    config->listen = asio::ip::udp::endpoint(address->first, address->second);
  }
  if (options.admin) {
    auto address = edge::parse_socket_address(*options.admin);
    if (!address) return report(address.error().context("invalid --admin"));
    config->admin = asio::ip::tcp::endpoint(address->first, address->second);
  }

  auto identity = edge::load_or_create_identity(*config);
  if (!identity) return report(identity.error());
  auto tls = tls::build_tls_server_config(identity->cert_chain_pem, identity->key_pem);
  if (!tls) return report(tls.error().context("failed to build the TLS configuration"));

  // The hint of 1 promises that a single thread runs the loop, which the Edge's state without
  // locks depends on.
  asio::io_context io(1);
  // Copied out now because the configuration is moved away on the next line.
  auto admin_endpoint = config->admin;
  auto local_edge = std::make_shared<edge::LocalEdge>(io, std::move(*config));
  if (auto ok = local_edge->start(*tls); !ok) return report(ok.error());
  if (admin_endpoint) {
    auto bound = edge::start_admin_server(local_edge, *admin_endpoint);
    if (!bound) return report(bound.error());
    log::info(log::targets::edge, "admin listening",
              {{"addr", socket_address_text(bound->address(), bound->port())}});
  }
  if (!identity->ca_cert_file.empty()) {
    log::info(log::targets::edge, "agents trust this CA with --ca-cert", {{"path", identity->ca_cert_file.string()}});
  }
  log::info(log::targets::edge, "edge ready");

  // Stopping closes every listener and connection first, so that the tasks waiting on them end
  // and release what they hold; the loop then gets a moment to run them out before it stops.
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // Declared out here rather than in the signal handler: a timer local to the handler would be
  // destroyed on its return, which cancels the wait.
  asio::steady_timer drain(io);
  // The handlers capture locals by reference, which holds because they run inside io.run() below,
  // while this frame still exists. The wait is armed once, so a second signal during the drain
  // changes nothing.
  signals.async_wait([&](std::error_code ec, int) {
    if (ec) return;
    log::info(log::targets::edge, "edge stopping");
    local_edge->stop();
    drain.expires_after(SHUTDOWN_DRAIN);
    // Ends the loop even if some tasks have not finished. The pending timer also counts as work,
    // so the loop lasts the full 300 ms.
    drain.async_wait([&](std::error_code) { io.stop(); });
  });
  // The armed signal wait keeps this call from returning while the Edge is idle.
  io.run();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    // Steps i onto the value so the loop does not read it as an option: for --config edge.json at
    // i = 1 it returns argv[2], and the next round starts at 3. Gives null when the option is the
    // last argument.
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--help" || arg == "-h") {
      std::fputs(USAGE.data(), stdout);
      return 0;
    } else if (arg == "--config") {
      auto v = value();
      if (!v) return usage_error("--config needs a file");
      options.config = v;
    } else if (arg == "--listen") {
      auto v = value();
      if (!v) return usage_error("--listen needs an address:port");
      options.listen = v;
    } else if (arg == "--admin") {
      auto v = value();
      if (!v) return usage_error("--admin needs an address:port");
      options.admin = v;
    } else if (arg == "--log-level") {
      const char* given = value();
      // A string_view must not be built from a null pointer, so a missing value is replaced before
      // the comparisons.
      std::string_view v = given ? given : "";
      if (v == "trace") options.level = log::Level::trace;
      else if (v == "debug") options.level = log::Level::debug;
      else if (v == "info") options.level = log::Level::info;
      else if (v == "warn") options.level = log::Level::warn;
      else if (v == "error") options.level = log::Level::error;
      else return usage_error("--log-level takes trace, debug, info, warn or error");
    } else {
      return usage_error("unknown argument " + std::string(arg));
    }
  }
  // Checked after the loop because options may come in any order.
  if (options.config.empty()) return usage_error("--config is required");
  // Installed before run, so that its messages already follow the chosen level.
  edge::install_console_log(options.level);
  return run(options);
}
