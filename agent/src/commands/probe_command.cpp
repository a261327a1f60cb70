#include "commands/probe_command.hpp"

#include <cstdio>
#include <string>

#include <asio/ip/address_v4.hpp>
#include <fmt/format.h>

#include "velmora/base/log.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::agent {
namespace {

// The probe always checks this machine's own server, whatever `--local-host` or the saved
// configuration say: it answers "does the game server here speak its protocol?".
const asio::ip::address PROBE_TARGET_ADDRESS = asio::ip::address_v4::loopback();

// The detail may quote what the server answered: escaped like every outside text.
void print_line(std::FILE* stream, std::string_view head, std::string_view detail) {
  log::flush(log::FLUSH_LIMIT);  // the probe's own log lines come first
  const std::string line = fmt::format("{}{}\n", head, log::escape_control(detail));
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace

asio::awaitable<int> probe_command(const ProbeArgs& args) {
  protocol::ProbeOutcome outcome;
  if (args.protocol == protocol::GameProtocol::MinecraftJava) {
    outcome = co_await protocol::probe_java_status({PROBE_TARGET_ADDRESS, args.port});
  } else {
    outcome = co_await protocol::probe_bedrock_pong({PROBE_TARGET_ADDRESS, args.port});
  }
  if (outcome.ok) {
    print_line(stdout, "OK: ", outcome.detail);
    co_return 0;
  }
  print_line(stderr, "FAILED: ", outcome.detail);
  co_return 1;
}

}  // namespace velmora::agent
