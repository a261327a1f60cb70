#include "pairing/login_command.hpp"

#include <fmt/format.h>

#include "pairing/pairing.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent {

asio::awaitable<Result<void>> login_command(std::string control_url, std::string agent_name,
                                            std::optional<std::filesystem::path> config, std::ostream& out) {
  const std::filesystem::path path = config ? *config : default_config_path();

  std::string start_url = control_url;
  auto pending = co_await start_pairing(std::move(start_url), std::move(agent_name));
  if (!pending) co_return fail(pending.error());

  out << "=== Velmora Agent Pairing ===\n"
      << fmt::format("Pairing Code : {}\n", pending->user_code)
      << fmt::format("Approve URL  : {}\n", pending->verify_url)
      << fmt::format("Expires in   : {}s\n", pending->expires_in_sec)
      << "Waiting for approval in your browser...\n";
  out.flush();
  out.clear();  // a failed flush is no reason to stop pairing

  auto saved = co_await poll_pairing(PAIRING_POLL_INTERVAL, std::move(control_url), std::move(*pending), path);
  if (!saved) co_return fail(saved.error());

  out << fmt::format("Paired successfully! Agent {} saved to {}\n", saved->agent_id, path_text(path));
  out.flush();
  co_return Result<void>{};
}

}  // namespace velmora::agent
