#include "main/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <vector>

#include "main/command_line_error.hpp"
#include "main/logging.hpp"
#include "main/option_values.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "pairing/saved_config.hpp"
#include "platform/program_start.hpp"
#include "velmora/base/text_file.hpp"
#include "velmora/base/utf8.hpp"

namespace velmora::agent {
namespace {

// What an option's value is.
enum class ValueKind { Text, Path, Address, SocketAddress, Port, Protocol, Switch };

struct OptionSpec {
  std::string_view name;             // the long option without "--"
  std::string_view value_name = {};  // shown in help; none for a switch
  ValueKind kind = ValueKind::Text;
  std::string_view variable = {};    // the environment variable behind it, if any
  std::string_view fallback = {};    // the value when neither the option nor its variable is given
  bool required = false;
  bool secret = false;               // the variable's value is never shown in help
  std::string_view note = {};        // one more bracketed note in the help
};

// A word after a command that picks what it does (`service install`).
struct ActionSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
};

struct CommandSpec {
  std::string_view name;
  std::string_view about;
  std::span<const OptionSpec> options;
  std::span<const ActionSpec> actions = {};  // when not empty, one of them must follow
};

constexpr std::string_view LOGIN = "login";
constexpr std::string_view RUN = "run";
constexpr std::string_view PROBE = "probe";
constexpr std::string_view STATUS = "status";
constexpr std::string_view SERVICE = "service";
constexpr std::string_view INSTALL = "install";
constexpr std::string_view UNINSTALL = "uninstall";
constexpr std::string_view HELP = "help";
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view DEFAULT_LOCAL_HOST = "127.0.0.1";

constexpr OptionSpec LOGIN_OPTIONS[] = {
    {.name = "control-url", .value_name = "CONTROL_URL", .variable = "VELMORA_CONTROL_URL", .fallback = DEFAULT_CONTROL_URL},
    {.name = "name", .value_name = "NAME", .fallback = DEFAULT_AGENT_NAME},
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG"},
};

constexpr OptionSpec RUN_OPTIONS[] = {
    {.name = "edge", .value_name = "EDGE", .variable = "VELMORA_EDGE_ADDR"},
    {.name = "server-name", .value_name = "SERVER_NAME", .variable = "VELMORA_EDGE_SERVER_NAME"},
    {.name = "token", .value_name = "TOKEN", .variable = "VELMORA_AGENT_TOKEN", .secret = true},
    {.name = "ca-cert", .value_name = "CA_CERT", .kind = ValueKind::Path, .variable = "VELMORA_CA_CERT_PEM"},
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG"},
    {.name = "local-host", .value_name = "LOCAL_HOST", .kind = ValueKind::Address, .fallback = DEFAULT_LOCAL_HOST},
    {.name = "insecure-skip-verify", .kind = ValueKind::Switch},
    {.name = "log-file", .value_name = "LOG_FILE", .kind = ValueKind::Path, .variable = "VELMORA_LOG_FILE",
     .note = LOG_FILE_ROTATION_NOTE},
    {.name = "metrics", .value_name = "METRICS", .kind = ValueKind::SocketAddress, .variable = "VELMORA_METRICS"},
    {.name = "congestion", .value_name = "CONGESTION", .variable = "VELMORA_CONGESTION", .fallback = "cubic",
     .note = "[possible values: cubic, bbr, bbr2] (the congestion controller of what the agent sends to the Edge)"},
};

constexpr OptionSpec PROBE_OPTIONS[] = {
    {.name = "protocol", .value_name = "PROTOCOL", .kind = ValueKind::Protocol, .required = true},
    {.name = "port", .value_name = "PORT", .kind = ValueKind::Port, .required = true},
};

constexpr OptionSpec STATUS_OPTIONS[] = {
    {.name = "metrics", .value_name = "METRICS", .kind = ValueKind::SocketAddress, .variable = "VELMORA_METRICS",
     .fallback = metrics::DEFAULT_METRICS_ADDR},
};

constexpr OptionSpec SERVICE_INSTALL_OPTIONS[] = {
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG"},
};

constexpr ActionSpec SERVICE_ACTIONS[] = {
    {INSTALL, "Start `run` on the saved configuration now and at every login, restarted after a failure",
     SERVICE_INSTALL_OPTIONS},
    {UNINSTALL, "Stop the service and remove it", {}},
    {STATUS, "Say whether the service is installed and running", {}},
};

constexpr CommandSpec COMMANDS[] = {
    {LOGIN, "Pair this machine interactively via Velmora Control Plane and save credentials locally", LOGIN_OPTIONS},
    {RUN, "Connect to an Edge node and forward configured game tunnels", RUN_OPTIONS},
    {PROBE, "Verify that a local game server responds properly to protocol probing", PROBE_OPTIONS},
    {STATUS, "Show how a running agent is doing: its Edge connection and tunnels (from its --metrics endpoint)",
     STATUS_OPTIONS},
    {SERVICE, "Run the agent unattended as a user service (systemd user unit, Windows logon task)", {}, SERVICE_ACTIONS},
};

const CommandSpec* find_command(std::string_view name) {
  for (const auto& command : COMMANDS) {
    if (command.name == name) return &command;
  }
  return nullptr;
}

const ActionSpec* find_action(const CommandSpec& command, std::string_view name) {
  for (const auto& action : command.actions) {
    if (action.name == name) return &action;
  }
  return nullptr;
}

const OptionSpec* find_option(std::span<const OptionSpec> options, std::string_view name) {
  for (const auto& option : options) {
    if (option.name == name) return &option;
  }
  return nullptr;
}

using Rejection = std::unexpected<CommandLineError>;

// ---------------------------------------------------------------------------------------------
// Help

// A variable's value goes into the help only when it prints as itself.
bool printable(std::string_view value) {
  return is_valid_utf8(value) &&
         std::none_of(value.begin(), value.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; });
}

// The bracketed notes after an option in the help: its variable (with the current value when
// set, except for secrets), its default, its possible values.
std::string help_notes(const OptionSpec& spec, const EnvironmentLookup& environment) {
  std::vector<std::string> notes;
  if (!spec.variable.empty()) {
    const auto value = environment(spec.variable);
    if (value && !spec.secret && printable(*value)) {
      notes.push_back(fmt::format("[env: {}={}]", spec.variable, *value));
    } else {
      notes.push_back(fmt::format("[env: {}]", spec.variable));
    }
  }
  if (!spec.fallback.empty()) notes.push_back(fmt::format("[default: {}]", spec.fallback));
  if (spec.kind == ValueKind::Protocol) {
    notes.push_back(fmt::format("[possible values: {}, {}]", protocol::cli_text(protocol::GameProtocol::MinecraftJava),
                                protocol::cli_text(protocol::GameProtocol::MinecraftBedrock)));
  }
  if (!spec.note.empty()) notes.emplace_back(spec.note);
  if (spec.required) notes.push_back("[required]");
  return fmt::format("{}", fmt::join(notes, " "));
}

// ---------------------------------------------------------------------------------------------
// The parser

struct Parser {
  CLI::App app{std::string(PROGRAM_ABOUT), std::string(PROGRAM_NAME)};
  CLI::App* help = nullptr;
  CLI::Option* help_topics = nullptr;
};

std::unique_ptr<Parser> build_parser(const EnvironmentLookup& environment) {
  auto parser = std::make_unique<Parser>();
  CLI::App& app = parser->app;
  app.set_version_flag("-V,--version", fmt::format("{} {}", PROGRAM_NAME, PROGRAM_VERSION));
  // At most one command: "run probe" is a stray word after `run`, not two commands.
  app.require_subcommand(0, 1);
  app.get_formatter()->column_width(34);
  const auto add_options = [&environment](CLI::App* sub, std::span<const OptionSpec> options) {
    for (const auto& spec : options) {
      const std::string flag = fmt::format("--{}", spec.name);
      CLI::Option* option = spec.kind == ValueKind::Switch ? sub->add_flag(flag) : sub->add_option(flag);
      // Repeats are collected and refused afterwards, with our message for them.
      option->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
      if (spec.kind != ValueKind::Switch) option->option_text(fmt::format("<{}>", spec.value_name));
      option->description(help_notes(spec, environment));
      if (spec.required) option->required();
    }
  };
  for (const auto& command : COMMANDS) {
    CLI::App* sub = app.add_subcommand(std::string(command.name), std::string(command.about));
    add_options(sub, command.options);
    for (const auto& action : command.actions) {
      add_options(sub->add_subcommand(std::string(action.name), std::string(action.about)), action.options);
    }
    if (!command.actions.empty()) sub->require_subcommand(0, 1);
  }
  parser->help = app.add_subcommand(std::string(HELP), std::string(HELP_ABOUT));
  parser->help_topics = parser->help->add_option("COMMAND")->expected(0, CLI::detail::expected_max_vector_size)->allow_extra_args();
  // After `help`, command names are topics, not commands: CLI11 would otherwise try to start them.
  parser->help->preparse_callback([&app, help = parser->help](std::size_t) {
    for (CLI::App* sub : app.get_subcommands({})) {
      if (sub != help) sub->disabled();
    }
  });
  return parser;
}

std::string top_help(const CLI::App& app) {
  // Not app.help(): that describes the chosen subcommand, and after "help" that is `help` itself.
  return app.get_formatter()->make_help(&app, app.get_name(), CLI::AppFormatMode::Normal);
}

bool looks_like_option(std::string_view token) { return token.size() > 1 && token.front() == '-'; }

// Puts the arguments into the form CLI11 reads the way people mean them. Left alone, CLI11 takes
// the word after an option as its value even when that word is another option ("--token
// --insecure-skip-verify" would make a token of the switch), reads "--config=" as "take the next
// word", and gives a switch written "--insecure-skip-verify=false" that value. Here every value
// option is split into the option and its value, a value option with no value after it and a
// switch with a value are refused, and the rest is left to CLI11.
std::expected<std::vector<std::string>, CommandLineError> normalise(std::span<const std::string> args) {
  std::vector<std::string> out;
  out.reserve(args.size() + 2);
  const CommandSpec* command = nullptr;
  std::span<const OptionSpec> options;  // those of the command, or of its action once named
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& token = args[i];
    if (token == "--") {
      out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
      break;
    }
    if (!token.starts_with("--")) {
      out.push_back(token);
      if (command == nullptr && !looks_like_option(token)) {
        command = find_command(token);
        // `help` and unknown words: nothing of ours to correct after them.
        if (command == nullptr) {
          out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
          break;
        }
        options = command->options;
      } else if (command != nullptr && !looks_like_option(token)) {
        if (const ActionSpec* action = find_action(*command, token)) options = action->options;
      }
      continue;
    }
    const std::size_t eq = token.find('=');
    const std::string_view name = std::string_view(token).substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    const OptionSpec* spec = command ? find_option(options, name) : nullptr;
    const bool is_switch =
        name == "help" || (command == nullptr && name == "version") || (spec && spec->kind == ValueKind::Switch);
    if (is_switch) {
      if (eq != std::string::npos) return Rejection(CommandLineError::TooManyValues);
      out.push_back(token);
      continue;
    }
    if (spec == nullptr) {  // not ours: CLI11 reports it
      out.push_back(token);
      continue;
    }
    out.push_back(fmt::format("--{}", name));
    if (eq != std::string::npos) {
      out.push_back(token.substr(eq + 1));
    } else if (i + 1 < args.size() && !looks_like_option(args[i + 1])) {
      out.push_back(args[++i]);
    } else {
      return Rejection(CommandLineError::InvalidValue);
    }
  }
  return out;
}

// The one place where CLI11's failures become our kinds.
CommandLineError classify(const CLI::ParseError& error, const CLI::App& app) {
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (app.get_subcommands().empty()) {
      const auto rest = app.remaining();
      if (!rest.empty() && !looks_like_option(rest.front())) return CommandLineError::InvalidSubcommand;
    } else if (const CLI::App* sub = app.get_subcommands().front();
               !sub->get_subcommands({}).empty() && sub->get_subcommands().empty()) {
      // `service start`: a word where an action should be.
      const auto rest = sub->remaining();
      if (!rest.empty() && !looks_like_option(rest.front())) return CommandLineError::InvalidSubcommand;
    }
    return CommandLineError::UnknownArgument;
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr) return CommandLineError::MissingRequiredArgument;
  if (dynamic_cast<const CLI::ValidationError*>(&error) != nullptr) return CommandLineError::ValueValidation;
  if (dynamic_cast<const CLI::ArgumentMismatch*>(&error) != nullptr ||
      dynamic_cast<const CLI::ConversionError*>(&error) != nullptr) {
    return CommandLineError::InvalidValue;
  }
  return CommandLineError::UnknownArgument;
}

CommandLineExit rejected(CommandLineError error) { return CommandLineExit{2, {}, fmt::format("error: {}\n", message(error))}; }

// ---------------------------------------------------------------------------------------------
// From the parsed options to the record

// The value of each option of the chosen command: the command line's, else its variable's, else
// the fallback. Switches hold "true" when given.
class OptionValues {
 public:
  static std::expected<OptionValues, CommandLineError> collect(const CLI::App& sub, std::span<const OptionSpec> options,
                                                               const EnvironmentLookup& environment) {
    OptionValues values;
    for (const auto& spec : options) {
      if (sub.get_option(fmt::format("--{}", spec.name))->results().size() > 1) {
        return Rejection(CommandLineError::ArgumentConflict);
      }
    }
    for (const auto& spec : options) {
      const auto& given = sub.get_option(fmt::format("--{}", spec.name))->results();
      std::optional<std::string> value;
      if (!given.empty()) {
        value = spec.kind == ValueKind::Switch ? std::string("true") : given.front();
      } else if (!spec.variable.empty()) {
        value = environment(spec.variable);
      }
      if (value) {
        // Paths are the system's bytes; every other value is text and must be UTF-8.
        if (spec.kind != ValueKind::Path && !is_valid_utf8(*value)) return Rejection(CommandLineError::InvalidUtf8);
        if (spec.kind == ValueKind::Path && value->empty()) return Rejection(CommandLineError::InvalidValue);
      } else if (!spec.fallback.empty()) {
        value = std::string(spec.fallback);
      }
      values.values_.emplace_back(spec.name, std::move(value));
    }
    return values;
  }

  const std::optional<std::string>& get(std::string_view name) const {
    for (const auto& [n, v] : values_) {
      if (n == name) return v;
    }
    static const std::optional<std::string> none;
    return none;
  }

  std::optional<std::filesystem::path> path(std::string_view name) const {
    const auto& v = get(name);
    if (!v) return std::nullopt;
    return path_from_utf8(*v);
  }

 private:
  std::vector<std::pair<std::string_view, std::optional<std::string>>> values_;
};

std::expected<Command, CommandLineError> to_command(const CommandSpec& command, const OptionValues& values) {
  if (command.name == LOGIN) {
    return LoginArgs{
        .control_url = *values.get("control-url"),
        .name = *values.get("name"),
        .config = values.path("config"),
    };
  }
  if (command.name == RUN) {
    const auto local_host = parse_ip_literal(*values.get("local-host"));
    if (!local_host) return Rejection(CommandLineError::ValueValidation);
    RunArgs run;
    run.edge = values.get("edge");
    run.server_name = values.get("server-name");
    run.token = values.get("token");
    run.ca_cert = values.path("ca-cert");
    run.config = values.path("config");
    run.local_host = *local_host;
    run.insecure_skip_verify = values.get("insecure-skip-verify").has_value();
    run.log_file = values.path("log-file");
    if (const auto& metrics = values.get("metrics")) {
      run.metrics = parse_tcp_socket_address(*metrics);
      if (!run.metrics) return Rejection(CommandLineError::ValueValidation);
    }
    const auto congestion = parse_congestion(*values.get("congestion"));
    if (!congestion) return Rejection(CommandLineError::InvalidValue);
    run.congestion = *congestion;
    return run;
  }
  if (command.name == STATUS) {
    const auto metrics = parse_tcp_socket_address(*values.get("metrics"));
    if (!metrics) return Rejection(CommandLineError::ValueValidation);
    return StatusArgs{*metrics};
  }
  // probe: both options are required, so CLI11 has already refused a command line without them.
  const auto& protocol_text = values.get("protocol");
  const auto& port_text = values.get("port");
  if (!protocol_text || !port_text) return Rejection(CommandLineError::MissingRequiredArgument);
  const auto protocol = protocol::game_protocol_from_cli(*protocol_text);
  if (!protocol) return Rejection(CommandLineError::InvalidValue);
  const auto port = parse_port(*port_text);
  if (!port) return Rejection(CommandLineError::ValueValidation);
  return ProbeArgs{*protocol, *port};
}

// `service` and its action.
std::variant<Cli, CommandLineExit> service_arguments(const CLI::App& service, const EnvironmentLookup& environment) {
  const auto chosen = service.get_subcommands();
  if (chosen.empty()) return rejected(CommandLineError::MissingSubcommand);
  const CLI::App& action_app = *chosen.front();
  const ActionSpec& action = *find_action(*find_command(SERVICE), action_app.get_name());
  auto values = OptionValues::collect(action_app, action.options, environment);
  if (!values) return rejected(values.error());
  ServiceArgs args{ServiceAction::Status, std::nullopt};
  if (action.name == INSTALL) {
    args.action = ServiceAction::Install;
    args.config = values->path("config");
  } else if (action.name == UNINSTALL) {
    args.action = ServiceAction::Uninstall;
  }
  return Cli{Command{std::move(args)}};
}

// After `help`: the help of the program, or of the one command named.
CommandLineExit help_topic(Parser& parser) {
  for (CLI::App* sub : parser.app.get_subcommands({})) sub->disabled(false);
  const auto& topics = parser.help_topics->results();
  if (topics.empty()) return CommandLineExit{0, top_help(parser.app), {}};
  if (topics.size() == 1) {
    for (const CLI::App* sub : parser.app.get_subcommands({})) {
      if (sub->get_name() == topics.front()) return CommandLineExit{0, sub->help(parser.app.get_name()), {}};
    }
  }
  return rejected(CommandLineError::InvalidSubcommand);
}

bool write_all(std::FILE* stream, std::string_view text) {
  return std::fwrite(text.data(), 1, text.size(), stream) == text.size() && std::fflush(stream) == 0;
}

}  // namespace

EnvironmentLookup process_environment() {
  return [](std::string_view name) -> std::optional<std::string> {
#ifdef _WIN32
    // The narrow environment is in the legacy code page there; the wide one converts exactly.
    return process_env(name);
#else
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
#endif
  };
}

std::variant<Cli, CommandLineExit> parse_arguments(std::span<const std::string> args,
                                                   const EnvironmentLookup& environment) {
  auto normalised = normalise(args);
  if (!normalised) return rejected(normalised.error());
  auto parser = build_parser(environment);
  // CLI11 reads its arguments from the back.
  std::vector<std::string> reversed(normalised->rbegin(), normalised->rend());
  try {
    parser->app.parse(reversed);
  } catch (const CLI::CallForHelp&) {
    return CommandLineExit{0, parser->app.help(), {}};
  } catch (const CLI::CallForVersion& version) {
    return CommandLineExit{0, fmt::format("{}\n", version.what()), {}};
  } catch (const CLI::ParseError& error) {
    return rejected(classify(error, parser->app));
  }

  const auto chosen = parser->app.get_subcommands();
  if (chosen.empty()) return Cli{};
  const CLI::App& sub = *chosen.front();
  if (&sub == parser->help) return help_topic(*parser);
  const CommandSpec* command = find_command(sub.get_name());
  if (!command->actions.empty()) return service_arguments(sub, environment);
  auto values = OptionValues::collect(sub, command->options, environment);
  if (!values) return rejected(values.error());
  auto record = to_command(*command, *values);
  if (!record) return rejected(record.error());
  return Cli{std::move(*record)};
}

Cli parse_command_line(int argc, char** argv) {
  const std::vector<std::string> args = platform::program_arguments(argc, argv);
  auto outcome = parse_arguments(args, process_environment());
  if (auto* cli = std::get_if<Cli>(&outcome)) return std::move(*cli);
  const auto& exit = std::get<CommandLineExit>(outcome);
  write_all(stdout, exit.out);
  write_all(stderr, exit.err);
  std::exit(exit.status);
}

std::string top_level_help(const EnvironmentLookup& environment) { return top_help(build_parser(environment)->app); }

Result<void> print_help() {
  if (!write_all(stdout, top_level_help(process_environment()))) {
    return fail(Error(std::strerror(errno)).context("failed to write the help to standard output"));
  }
  return {};
}

}  // namespace velmora::agent
