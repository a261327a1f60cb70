#include "pairing/login_command.hpp"

#include <fmt/format.h>

#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/log.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent {
namespace {

constexpr std::string_view RELATIVE_DEFAULT_PATH =
    "HOME is not set (or empty), so the configuration will be saved to {}; pass --config to choose the place";
constexpr std::string_view NEXT_STEP = "Start the agent with: {}\n";

// A path as one POSIX shell word: quoted when it holds anything a shell would split or expand.
std::string posix_word(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t'\"\\$`!*?[]{}()<>|&;#~") == std::string::npos) return text;
  std::string quoted = "'";
  for (char c : text) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  return quoted + "'";
}

// A path as one word of cmd.exe: in double quotes when it holds a blank or a character cmd.exe
// treats specially. A Windows path cannot hold a double quote itself.
std::string cmd_word(const std::string& text) {
  if (!text.empty() && text.find_first_of(" \t&|<>^()%!,;=\"'`$") == std::string::npos) return text;
  return "\"" + text + "\"";
}

}  // namespace

std::string run_command_line(const std::optional<std::filesystem::path>& config, CommandShell shell) {
  if (!config) return "velmora-agent run";
  const std::string path = path_text(*config);
  return "velmora-agent run --config " + (shell == CommandShell::Cmd ? cmd_word(path) : posix_word(path));
}

asio::awaitable<Result<void>> login_command(std::string control_url, std::string agent_name,
                                            std::optional<std::filesystem::path> config, std::ostream& out) {
  const std::filesystem::path path = config ? *config : default_config_path();
  // A relative default (no home directory known) depends on where the command runs: the user hears
  // where the file goes, and the command printed at the end names that place.
  std::optional<std::filesystem::path> run_config = config;
  if (!config && path.is_relative()) {
    std::error_code ec;
    auto absolute = std::filesystem::absolute(path, ec);
    if (ec) absolute = path;
    const auto home = process_env("HOME");
    if (!home || home->empty()) log::warn(log::targets::agent, fmt::format(RELATIVE_DEFAULT_PATH, path_text(absolute)));
    run_config = absolute;
  }
  // Checked before a code is asked for: an approval that cannot be saved is used up for nothing.
  if (auto writable = check_config_writable(path); !writable) co_return fail(writable.error());

  std::string start_url = control_url;
  auto pending = co_await start_pairing(std::move(start_url), std::move(agent_name));
  if (!pending) co_return fail(pending.error());

  log::flush(log::FLUSH_LIMIT);  // what was logged so far comes first
  out << "=== Velmora Agent Pairing ===\n"
      << fmt::format("Pairing Code : {}\n", pending->user_code)
      << fmt::format("Approve URL  : {}\n", pending->verify_url)
      << fmt::format("Expires in   : {}s\n", pending->expires_in_sec)
      << "Waiting for approval in your browser...\n";
  out.flush();
  out.clear();  // a failed flush is no reason to stop pairing

  auto saved = co_await poll_pairing(PAIRING_POLL_INTERVAL, std::move(control_url), std::move(*pending), path);
  if (!saved) co_return fail(saved.error());

  log::flush(log::FLUSH_LIMIT);
  out << fmt::format("Paired successfully! Agent {} saved to {}\n", saved->agent_id, path_text(path))
      << fmt::format(NEXT_STEP, run_command_line(run_config));
  out.flush();
  co_return Result<void>{};
}

}  // namespace velmora::agent
