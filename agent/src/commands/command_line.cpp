#include "commands/command_line.hpp"

#include <CLI/CLI.hpp>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <memory>
#include <type_traits>
#include <vector>

#include "version/version.hpp"
#include "commands/command_line_error.hpp"
#include "commands/logging.hpp"
#include "commands/option_values.hpp"
#include "metrics/metrics_endpoint.hpp"
#include "pairing/saved_config.hpp"
#include "platform/program_start.hpp"
#include "velmora/base/text_file.hpp"
#include "velmora/base/utf8.hpp"
#include "velmora/tls/client_config.hpp"

namespace velmora::agent {
namespace {

// What an option's value is.
enum class ValueKind { Text, Path, Address, SocketAddress, Port, Protocol, Switch, Token, ServerName };

struct OptionSpec {
  std::string_view name;             // the long option without "--"
  std::string_view value_name = {};  // shown in help; none for a switch
  ValueKind kind = ValueKind::Text;
  std::string_view variable = {};    // the environment variable behind it, if any
  std::string_view fallback = {};    // the value when neither the option nor its variable is given
  bool required = false;
  bool secret = false;               // the value is never shown, in help or in an error
  std::string_view note = {};        // one more bracketed note in the help
  std::string_view help = {};        // what the option does, the first thing its help line says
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
constexpr std::string_view DOCTOR = "doctor";
constexpr std::string_view INSTALL = "install";
constexpr std::string_view UNINSTALL = "uninstall";
constexpr std::string_view HELP = "help";
constexpr std::string_view HELP_ABOUT = "Print this message or the help of the given subcommand(s)";
constexpr std::string_view HELP_TOPIC_ABOUT = "The command to describe (all of them when none is given)";
constexpr std::string_view DEFAULT_LOCAL_HOST = "127.0.0.1";
constexpr std::string_view LOCAL_PORTS = "local-ports";
constexpr std::string_view LOCAL_PORTS_HELP =
    "Relay and probe only these local ports, such as 25565,19132-19133 (default: any port the Edge assigns)";

constexpr std::string_view TOKEN_HELP =
    "The agent token (default: the saved one). Given here, it shows in every process listing: prefer the "
    "VELMORA_AGENT_TOKEN variable, or `velmora-agent login`, which saves it";

constexpr OptionSpec LOGIN_OPTIONS[] = {
    {.name = "control-url", .value_name = "CONTROL_URL", .variable = "VELMORA_CONTROL_URL", .fallback = DEFAULT_CONTROL_URL,
     .help = "The control plane to pair with (https://; http:// only for one on this machine)"},
    {.name = "name", .value_name = "NAME", .fallback = DEFAULT_AGENT_NAME,
     .help = "The name this machine is listed under in the control plane"},
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG",
     .help = "Where to save the credentials (default: agent.json in the user's configuration folder)"},
};

constexpr OptionSpec RUN_OPTIONS[] = {
    {.name = "edge", .value_name = "EDGE", .variable = "VELMORA_EDGE_ADDR",
     .help = "The Edge's address, HOST:PORT (default: the saved one)"},
    {.name = "server-name", .value_name = "SERVER_NAME", .kind = ValueKind::ServerName,
     .variable = "VELMORA_EDGE_SERVER_NAME",
     .help = "The name the Edge's certificate must carry (default: the --edge host, else the saved one)"},
    {.name = "token", .value_name = "TOKEN", .kind = ValueKind::Token, .variable = "VELMORA_AGENT_TOKEN", .secret = true,
     .help = TOKEN_HELP},
    {.name = "ca-cert", .value_name = "CA_CERT", .kind = ValueKind::Path, .variable = "VELMORA_CA_CERT_PEM",
     .help = "A PEM file of the CA certificates that may sign the Edge's certificate, besides the public ones"},
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG",
     .help = "The saved configuration to start from (default: the one `login` writes)"},
    {.name = "local-host", .value_name = "LOCAL_HOST", .kind = ValueKind::Address, .fallback = DEFAULT_LOCAL_HOST,
     .help = "The IP address of the game servers the tunnels lead to"},
    {.name = "insecure-skip-verify", .kind = ValueKind::Switch,
     .help = "Do not check the Edge's certificate at all (for local tests only)"},
    {.name = "log-file", .value_name = "LOG_FILE", .kind = ValueKind::Path, .variable = "VELMORA_LOG_FILE",
     .note = LOG_FILE_ROTATION_NOTE, .help = "Also write the log to this file"},
    {.name = "metrics", .value_name = "METRICS", .kind = ValueKind::SocketAddress, .variable = "VELMORA_METRICS",
     .help = "Serve the agent's figures over HTTP on this address and port, such as 127.0.0.1:9477 (off unless given)"},
    {.name = LOCAL_PORTS, .value_name = "LOCAL_PORTS", .variable = "VELMORA_LOCAL_PORTS", .help = LOCAL_PORTS_HELP},
    {.name = "congestion", .value_name = "CONGESTION", .variable = "VELMORA_CONGESTION", .fallback = "cubic",
     .note = "[possible values: cubic, bbr, bbr2]",
     .help = "The congestion controller of what the agent sends to the Edge"},
};

// `run`'s options, read the same way (a command line of `run` works with `doctor` in its place),
// where an agent already running here answers, and the form of the report.
constexpr auto DOCTOR_OPTIONS = [] {
  std::array<OptionSpec, std::size(RUN_OPTIONS) + 1> options{};
  std::copy(std::begin(RUN_OPTIONS), std::end(RUN_OPTIONS), options.begin());
  for (auto& option : options) {
    if (option.name == "metrics") {
      option.fallback = metrics::DEFAULT_METRICS_ADDR;
      option.help = "Where an agent already running here answers (its --metrics address)";
    }
  }
  options.back() = {.name = "json", .kind = ValueKind::Switch,
                    .help = "Print the report as one JSON document, for a support request (no token or secret in it)"};
  return options;
}();

constexpr OptionSpec PROBE_OPTIONS[] = {
    {.name = "protocol", .value_name = "PROTOCOL", .kind = ValueKind::Protocol, .required = true,
     .help = "The game protocol the server must answer"},
    {.name = "port", .value_name = "PORT", .kind = ValueKind::Port, .required = true,
     .help = "The server's port on this machine (127.0.0.1)"},
};

constexpr OptionSpec STATUS_OPTIONS[] = {
    {.name = "metrics", .value_name = "METRICS", .kind = ValueKind::SocketAddress, .variable = "VELMORA_METRICS",
     .fallback = metrics::DEFAULT_METRICS_ADDR, .help = "The --metrics address of the running agent to ask"},
};

constexpr OptionSpec SERVICE_INSTALL_OPTIONS[] = {
    {.name = "config", .value_name = "CONFIG", .kind = ValueKind::Path, .variable = "VELMORA_CONFIG",
     .help = "The saved configuration the service runs on (default: the one `login` writes)"},
    {.name = LOCAL_PORTS, .value_name = "LOCAL_PORTS", .variable = "VELMORA_LOCAL_PORTS", .help = LOCAL_PORTS_HELP},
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
    {DOCTOR, "Check every link from the configuration to the game servers and say what to change", DOCTOR_OPTIONS},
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
  app.set_version_flag("-V,--version", version_text(PROGRAM_NAME, build_commit()));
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
      const std::string notes = help_notes(spec, environment);
      option->description(notes.empty() ? std::string(spec.help) : fmt::format("{} {}", spec.help, notes));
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
  parser->help_topics = parser->help->add_option("COMMAND")
                            ->description(std::string(HELP_TOPIC_ABOUT))
                            ->expected(0, CLI::detail::expected_max_vector_size)
                            ->allow_extra_args();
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

namespace errors = command_line_errors;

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
      if (eq != std::string::npos) return Rejection(errors::switch_with_value(name));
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
      return Rejection(errors::missing_value(spec->name, spec->value_name));
    }
  }
  return out;
}

// The names of the commands, or of a command's actions, for the error that lists them.
std::vector<std::string_view> command_names() {
  std::vector<std::string_view> names;
  for (const auto& command : COMMANDS) names.push_back(command.name);
  names.push_back(HELP);
  return names;
}
std::vector<std::string_view> action_names(const CommandSpec& command) {
  std::vector<std::string_view> names;
  for (const auto& action : command.actions) names.push_back(action.name);
  return names;
}

// The required options of `options` that `sub` was not given, as "--name <VALUE>".
std::vector<std::string> missing_options(const CLI::App& sub, std::span<const OptionSpec> options) {
  std::vector<std::string> missing;
  for (const auto& spec : options) {
    if (spec.required && sub.get_option(fmt::format("--{}", spec.name))->count() == 0) {
      missing.push_back(fmt::format("--{} <{}>", spec.name, spec.value_name));
    }
  }
  return missing;
}

// The one place where CLI11's failures become our messages.
CommandLineError classify(const CLI::ParseError& error, const CLI::App& app) {
  const auto chosen = app.get_subcommands();
  const CLI::App* sub = chosen.empty() ? nullptr : chosen.front();
  const CommandSpec* command = sub ? find_command(sub->get_name()) : nullptr;
  if (dynamic_cast<const CLI::ExtrasError*>(&error) != nullptr) {
    if (sub == nullptr) {
      const auto rest = app.remaining();
      if (!rest.empty() && !looks_like_option(rest.front())) {
        return errors::unknown_subcommand(rest.front(), {}, command_names());
      }
      return errors::unknown_argument(rest.empty() ? std::string() : rest.front(), {});
    }
    // Words after "--" stay with the program, not with the command.
    auto rest = sub->remaining();
    if (rest.empty()) rest = app.remaining();
    const std::string word = rest.empty() ? std::string() : rest.front();
    // `service start`: a word where an action should be.
    if (command && !command->actions.empty() && sub->get_subcommands().empty() && !looks_like_option(word)) {
      return errors::unknown_subcommand(word, command->name, action_names(*command));
    }
    const CLI::App* action = sub->get_subcommands().empty() ? nullptr : sub->get_subcommands().front();
    const std::string name = action ? fmt::format("{} {}", sub->get_name(), action->get_name()) : sub->get_name();
    const auto action_rest = action ? action->remaining() : std::vector<std::string>{};
    return errors::unknown_argument(action_rest.empty() ? word : action_rest.front(), name);
  }
  if (dynamic_cast<const CLI::RequiredError*>(&error) != nullptr && command != nullptr) {
    const auto missing = missing_options(*sub, command->options);
    if (!missing.empty()) return errors::missing_required(command->name, missing);
  }
  // Nothing else of CLI11's can fail on this grammar; its own words are better than none.
  return CommandLineError{error.what()};
}

CommandLineExit rejected(const CommandLineError& error) {
  return CommandLineExit{2, {}, fmt::format("error: {}\n", error.message)};
}

// ---------------------------------------------------------------------------------------------
// From the parsed options to the record

constexpr std::string_view NOT_AN_ADDRESS = "expected an IP address such as 127.0.0.1 or ::1 (no host name, no brackets)";
constexpr std::string_view NOT_A_SOCKET_ADDRESS =
    "expected an IP address and a port, such as 127.0.0.1:9477 or [::1]:9477 (no host name)";
constexpr std::string_view NOT_A_PORT = "expected a port number from 0 to 65535";
constexpr std::string_view NOT_A_CONGESTION_CONTROLLER = "expected cubic, bbr or bbr2 (in lower case)";
constexpr std::size_t MAX_SERVER_NAME_BYTES = 253;

// The problem of a server name, if it has one: a certificate can only carry a DNS name or an IP
// address, so anything else could never be verified, at any attempt.
std::optional<std::string> server_name_problem(std::string_view name) {
  if (name.size() > MAX_SERVER_NAME_BYTES) {
    return fmt::format("a server name is at most {} bytes long", MAX_SERVER_NAME_BYTES);
  }
  if (!tls::is_valid_server_name(name)) {
    return std::string("expected a host name (letters, digits, hyphens and dots) or an IP address that the Edge's "
                       "certificate carries");
  }
  return std::nullopt;
}

// The value of each option of the chosen command: the command line's, else its variable's, else
// the fallback. Switches hold "true" when given.
class OptionValues {
 public:
  static std::expected<OptionValues, CommandLineError> collect(const CLI::App& sub, std::span<const OptionSpec> options,
                                                               const EnvironmentLookup& environment) {
    OptionValues values;
    for (const auto& spec : options) {
      if (sub.get_option(fmt::format("--{}", spec.name))->results().size() > 1) {
        return Rejection(errors::repeated(spec.name));
      }
    }
    for (const auto& spec : options) {
      const auto& given = sub.get_option(fmt::format("--{}", spec.name))->results();
      Value entry{&spec, std::nullopt, {}};
      if (!given.empty()) {
        entry.value = spec.kind == ValueKind::Switch ? std::string("true") : given.front();
      } else if (!spec.variable.empty()) {
        entry.value = environment(spec.variable);
        if (entry.value) entry.variable = spec.variable;
      }
      const ValueSource source{spec.name, entry.variable};
      if (entry.value) {
        // Paths are the system's bytes; every other value is text and must be UTF-8.
        if (spec.kind != ValueKind::Path && !is_valid_utf8(*entry.value)) return Rejection(errors::not_utf8(source));
        if (entry.value->empty()) {
          if (spec.kind == ValueKind::Path) return Rejection(errors::empty_value(source, "a path"));
          // An empty token would be sent to the Edge and refused there at every attempt.
          if (spec.kind == ValueKind::Token) {
            return Rejection(errors::empty_value(source, "the agent's token (leave it out to use the saved one)"));
          }
        }
        if (spec.kind == ValueKind::ServerName) {
          if (auto problem = server_name_problem(*entry.value)) {
            return Rejection(errors::invalid_value(source, *entry.value, *problem));
          }
        }
      } else if (!spec.fallback.empty()) {
        entry.value = std::string(spec.fallback);
      }
      values.values_.push_back(std::move(entry));
    }
    return values;
  }

  const std::optional<std::string>& get(std::string_view name) const { return find(name).value; }

  std::optional<std::filesystem::path> path(std::string_view name) const {
    const auto& v = get(name);
    if (!v) return std::nullopt;
    return path_from_utf8(*v);
  }

  // The value of `name` converted by `parse`, or the error that names the option and `problem`.
  template <class Parse>
  auto parsed(std::string_view name, Parse parse, std::string_view problem) const
      -> std::expected<typename std::invoke_result_t<Parse, const std::string&>::value_type, CommandLineError> {
    const Value& entry = find(name);
    auto result = parse(*entry.value);
    if (!result) {
      return Rejection(errors::invalid_value({entry.spec->name, entry.variable}, *entry.value, problem, entry.spec->secret));
    }
    return *result;
  }

  // The value of `name` converted by `parse`, whose error says what is wrong with it; nothing when
  // the option was not given.
  template <class Parse>
  auto checked(std::string_view name, Parse parse) const
      -> std::expected<std::optional<typename std::invoke_result_t<Parse, const std::string&>::value_type>, CommandLineError> {
    const Value& entry = find(name);
    if (!entry.value) return std::nullopt;
    auto result = parse(*entry.value);
    if (!result) {
      return Rejection(errors::invalid_value({entry.spec->name, entry.variable}, *entry.value, result.error().message(),
                                             entry.spec->secret));
    }
    return std::move(*result);
  }

 private:
  struct Value {
    const OptionSpec* spec;
    std::optional<std::string> value;
    std::string_view variable;  // the variable the value came from, if it did
  };

  const Value& find(std::string_view name) const {
    for (const auto& entry : values_) {
      if (entry.spec->name == name) return entry;
    }
    static const Value none{nullptr, std::nullopt, {}};
    return none;
  }

  std::vector<Value> values_;
};

std::expected<Command, CommandLineError> to_command(const CommandSpec& command, const OptionValues& values) {
  if (command.name == LOGIN) {
    return LoginArgs{
        .control_url = *values.get("control-url"),
        .name = *values.get("name"),
        .config = values.path("config"),
    };
  }
  if (command.name == RUN || command.name == DOCTOR) {
    const auto local_host = values.parsed("local-host", parse_ip_literal, NOT_AN_ADDRESS);
    if (!local_host) return Rejection(local_host.error());
    RunArgs run;
    run.edge = values.get("edge");
    run.server_name = values.get("server-name");
    run.token = values.get("token");
    run.ca_cert = values.path("ca-cert");
    run.config = values.path("config");
    run.local_host = *local_host;
    run.insecure_skip_verify = values.get("insecure-skip-verify").has_value();
    run.log_file = values.path("log-file");
    auto local_ports = values.checked(LOCAL_PORTS, LocalPortList::parse);
    if (!local_ports) return Rejection(local_ports.error());
    run.local_ports = std::move(*local_ports);
    if (values.get("metrics")) {
      auto metrics = values.parsed("metrics", parse_tcp_socket_address, NOT_A_SOCKET_ADDRESS);
      if (!metrics) return Rejection(metrics.error());
      run.metrics = *metrics;
    }
    const auto congestion = values.parsed("congestion", parse_congestion, NOT_A_CONGESTION_CONTROLLER);
    if (!congestion) return Rejection(congestion.error());
    run.congestion = *congestion;
    if (command.name == DOCTOR) return DoctorArgs{std::move(run), values.get("json").has_value()};
    return run;
  }
  if (command.name == STATUS) {
    auto metrics = values.parsed("metrics", parse_tcp_socket_address, NOT_A_SOCKET_ADDRESS);
    if (!metrics) return Rejection(metrics.error());
    return StatusArgs{*metrics};
  }
  // probe: both options are required, so CLI11 has already refused a command line without them.
  const std::string protocols = fmt::format("expected {} or {}", protocol::cli_text(protocol::GameProtocol::MinecraftJava),
                                            protocol::cli_text(protocol::GameProtocol::MinecraftBedrock));
  auto protocol = values.parsed("protocol", protocol::game_protocol_from_cli, protocols);
  if (!protocol) return Rejection(protocol.error());
  auto port = values.parsed("port", parse_port, NOT_A_PORT);
  if (!port) return Rejection(port.error());
  return ProbeArgs{*protocol, *port};
}

// `service` and its action.
std::variant<Cli, CommandLineExit> service_arguments(const CLI::App& service, const EnvironmentLookup& environment) {
  const CommandSpec& command = *find_command(SERVICE);
  const auto chosen = service.get_subcommands();
  if (chosen.empty()) return rejected(errors::missing_action(command.name, action_names(command)));
  const CLI::App& action_app = *chosen.front();
  const ActionSpec& action = *find_action(command, action_app.get_name());
  auto values = OptionValues::collect(action_app, action.options, environment);
  if (!values) return rejected(values.error());
  ServiceArgs args{ServiceAction::Status, std::nullopt};
  if (action.name == INSTALL) {
    args.action = ServiceAction::Install;
    args.config = values->path("config");
    auto local_ports = values->checked(LOCAL_PORTS, LocalPortList::parse);
    if (!local_ports) return rejected(local_ports.error());
    args.local_ports = std::move(*local_ports);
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
  for (const CLI::App* sub : parser.app.get_subcommands({})) {
    if (sub->get_name() != topics.front()) continue;
    if (topics.size() == 1) return CommandLineExit{0, sub->help(parser.app.get_name()), {}};
    return rejected(errors::unknown_argument(topics[1], {}));
  }
  return rejected(errors::unknown_subcommand(topics.front(), HELP, command_names()));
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
