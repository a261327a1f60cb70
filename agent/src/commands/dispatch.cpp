#include "commands/dispatch.hpp"

#include <iostream>
#include <string_view>
#include <utility>
#include <variant>

#include "commands/command_line.hpp"
#include "commands/doctor_command.hpp"
#include "commands/logging.hpp"
#include "commands/option_values.hpp"
#include "commands/probe_command.hpp"
#include "commands/run_command.hpp"
#include "commands/service_command.hpp"
#include "metrics/status_command.hpp"
#include "pairing/login_command.hpp"
#include "pairing/saved_config.hpp"
#include "platform/console.hpp"
#include "tui/program_services.hpp"
#include "tui/run_interface.hpp"
#include "tui/terminal_screen.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent {
namespace {

// The status when there is no subcommand and nobody at a console to show the interface to.
constexpr int NOT_INTERACTIVE_STATUS = 2;

// VELMORA_CONTROL_URL when it is set, valid UTF-8 and not empty; the hosted control plane otherwise.
std::string interface_control_url() {
  const auto from_environment = process_environment()("VELMORA_CONTROL_URL");
  if (from_environment && !from_environment->empty() && is_valid_utf8(*from_environment)) return *from_environment;
  return std::string(DEFAULT_CONTROL_URL);
}

// The full-screen interface between opening and restoring the terminal. The interface takes no
// options: the control URL comes from its variable, the credentials from the default path.
asio::awaitable<Result<int>> run_interactive() {
  tui::InterfaceSettings settings{interface_control_url(), default_config_path(), std::string(DEFAULT_AGENT_NAME)};
  auto buffer = std::make_shared<LogBuffer>();
  init_interface_logging(buffer);
  auto screen = tui::open_terminal();
  if (!screen) co_return fail(std::move(screen.error()));
  Result<void> outcome;
  {
    // Restores the terminal on every way out of this block, an exception included; the screen,
    // released after it, shows the cursor again.
    struct RestoreTerminal {
      ~RestoreTerminal() { tui::restore_terminal(); }
    } restore;
    auto services = tui::program_interface_services();
    // The doctor needs the service manager, which lives here; it reads what the interface reads.
    services.run_doctor = [](std::filesystem::path config_path, std::optional<protocol::frames::AuthOk> own_session) {
      DoctorArgs args;
      args.run.config = std::move(config_path);
      doctor::DoctorOptions options = doctor_options(args);
      options.own_session = std::move(own_session);
      return doctor::run_doctor(std::move(options));
    };
    auto interface = tui::run_interface(std::move(settings), buffer, **screen, std::move(services));
    outcome = co_await std::move(interface);
  }
  screen->reset();
  if (!outcome) co_return fail(std::move(outcome.error()));
  co_return 0;
}

asio::awaitable<Result<int>> run_without_subcommand() {
  if (platform::stdin_is_terminal() && platform::stdout_is_terminal()) co_return co_await run_interactive();
  if (auto written = print_help(); !written) co_return fail(std::move(written.error()));
  co_return NOT_INTERACTIVE_STATUS;
}

asio::awaitable<Result<int>> run_console_mode(Command command) {
  const auto* run = std::get_if<RunArgs>(&command);
  if (auto logging = init_console_logging(run ? run->log_file : std::nullopt); !logging) {
    co_return fail(std::move(logging.error()));
  }
  // A failed probe is already its FAILED line; it ends with status 1 and no error report.
  if (const auto* probe = std::get_if<ProbeArgs>(&command)) co_return co_await probe_command(*probe);
  // Like a failed probe, a status that is not "connected" is its own report, with status 1.
  if (const auto* status = std::get_if<StatusArgs>(&command)) {
    co_return co_await metrics::status_command(status->metrics, stdout, stderr);
  }
  // Its report is the answer; a failed check ends with status 1 and no error report.
  if (const auto* doctor = std::get_if<DoctorArgs>(&command)) co_return co_await doctor_command(*doctor, stdout);
  if (auto* login = std::get_if<LoginArgs>(&command)) {
    // Named first: GCC 12 mishandles temporaries with destructors inside a co_await expression.
    auto pairing = login_command(login->control_url, login->name, login->config, std::cout);
    auto paired = co_await std::move(pairing);
    if (!paired) co_return fail(std::move(paired.error()));
    co_return 0;
  }
  // Like `status`, a service that is not running is its own report, with status 1.
  if (const auto* service = std::get_if<ServiceArgs>(&command)) co_return service_command(*service, std::cout);
  // `run` ends only through the console interrupt, which is a normal end.
  auto ran = co_await run_command(std::get<RunArgs>(command));
  if (!ran) co_return fail(std::move(ran.error()));
  co_return 0;
}

}  // namespace

asio::awaitable<Result<int>> run_chosen_mode(Cli cli) {
  if (!cli.command) co_return co_await run_without_subcommand();
  co_return co_await run_console_mode(std::move(*cli.command));
}

}  // namespace velmora::agent
