#include <gtest/gtest.h>

#include <fmt/format.h>

#include <map>
#include <string>
#include <vector>

#include "version/version.hpp"
#include "commands/command_line.hpp"
#include "velmora/base/text_file.hpp"

namespace velmora::agent {
namespace {

using Env = std::map<std::string, std::string>;

EnvironmentLookup lookup(const Env& env) {
  return [env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
}

std::variant<Cli, CommandLineExit> parse(const std::vector<std::string>& args, const Env& env = {}) {
  return parse_arguments(args, lookup(env));
}

std::string text(const std::optional<std::string>& v) { return v ? "\"" + *v + "\"" : "-"; }
std::string text(const std::optional<std::filesystem::path>& v) { return v ? "\"" + path_text(*v) + "\"" : "-"; }

std::string endpoint(const asio::ip::tcp::endpoint& e) { return fmt::format("{}/{}", e.address().to_string(), e.port()); }

// The record as one line, so that a table can say what each command line yields.
std::string describe(const Cli& cli) {
  if (!cli.command) return "none";
  if (auto* login = std::get_if<LoginArgs>(&*cli.command)) {
    return fmt::format("login control_url=\"{}\" name=\"{}\" config={}", login->control_url, login->name,
                       text(login->config));
  }
  if (auto* run = std::get_if<RunArgs>(&*cli.command)) {
    const char* congestion = run->congestion == quic::Congestion::bbr ? " congestion=bbr"
                             : run->congestion == quic::Congestion::bbr2 ? " congestion=bbr2"
                                                                          : "";
    return fmt::format("run edge={} server_name={} token={} ca_cert={} config={} local_host={} insecure={}{}{}{}",
                       text(run->edge), text(run->server_name), text(run->token), text(run->ca_cert),
                       text(run->config), run->local_host.to_string(), run->insecure_skip_verify,
                       run->log_file ? " log_file=" + text(run->log_file) : "",
                       run->metrics ? " metrics=" + endpoint(*run->metrics) : "", congestion);
  }
  if (auto* status = std::get_if<StatusArgs>(&*cli.command)) return "status metrics=" + endpoint(status->metrics);
  if (auto* service = std::get_if<ServiceArgs>(&*cli.command)) {
    const char* action = service->action == ServiceAction::Install     ? "install"
                         : service->action == ServiceAction::Uninstall ? "uninstall"
                                                                       : "status";
    return fmt::format("service {} config={}", action, text(service->config));
  }
  const auto& probe = std::get<ProbeArgs>(*cli.command);
  return fmt::format("probe {} {}", protocol::cli_text(probe.protocol), probe.port);
}

struct Accepted {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string record;
};

TEST(CommandLineTest, AcceptedCommandLines) {
  const std::string run_defaults = "config=- local_host=127.0.0.1 insecure=false";
  const Accepted cases[] = {
      {"no arguments", {}, {}, "none"},
      {"login defaults", {"login"}, {}, "login control_url=\"https://control.velmora.gg\" name=\"velmora-host\" config=-"},
      {"login options", {"login", "--control-url", "http://127.0.0.1:9", "--name=box", "--config", "/tmp/a.json"}, {},
       "login control_url=\"http://127.0.0.1:9\" name=\"box\" config=\"/tmp/a.json\""},
      {"login control url from the environment", {"login"}, {{"VELMORA_CONTROL_URL", "http://cp"}},
       "login control_url=\"http://cp\" name=\"velmora-host\" config=-"},
      {"empty control url variable gives an empty url", {"login"}, {{"VELMORA_CONTROL_URL", ""}},
       "login control_url=\"\" name=\"velmora-host\" config=-"},
      {"empty text value on the command line", {"login", "--name="}, {},
       "login control_url=\"https://control.velmora.gg\" name=\"\" config=-"},
      {"run defaults", {"run"}, {}, "run edge=- server_name=- token=- ca_cert=- " + run_defaults},
      {"run everything",
       {"run", "--edge", "1.2.3.4:7000", "--server-name", "edge.test", "--token=t", "--ca-cert", "ca.pem", "--config",
        "c.json", "--local-host", "10.0.0.2", "--insecure-skip-verify"},
       {},
       "run edge=\"1.2.3.4:7000\" server_name=\"edge.test\" token=\"t\" ca_cert=\"ca.pem\" config=\"c.json\" "
       "local_host=10.0.0.2 insecure=true"},
      {"run from the environment", {"run"},
       {{"VELMORA_EDGE_ADDR", "e:1"}, {"VELMORA_EDGE_SERVER_NAME", "s"}, {"VELMORA_AGENT_TOKEN", "t"},
        {"VELMORA_CA_CERT_PEM", "ca.pem"}, {"VELMORA_CONFIG", "c.json"}},
       "run edge=\"e:1\" server_name=\"s\" token=\"t\" ca_cert=\"ca.pem\" config=\"c.json\" local_host=127.0.0.1 "
       "insecure=false"},
      {"the command line beats the environment", {"run", "--edge", "cli:1"}, {{"VELMORA_EDGE_ADDR", "env:1"}},
       "run edge=\"cli:1\" server_name=- token=- ca_cert=- " + run_defaults},
      {"a bad variable is ignored when its option is given", {"run", "--config", "c"}, {{"VELMORA_CONFIG", ""}},
       "run edge=- server_name=- token=- ca_cert=- config=\"c\" local_host=127.0.0.1 insecure=false"},
      {"a value may look like a command", {"run", "--edge", "probe"}, {},
       "run edge=\"probe\" server_name=- token=- ca_cert=- " + run_defaults},
      {"a value after = may start with a hyphen", {"run", "--token=-x-"}, {},
       "run edge=- server_name=- token=\"-x-\" ca_cert=- " + run_defaults},
      {"a lone hyphen is a value", {"run", "--edge", "-"}, {},
       "run edge=\"-\" server_name=- token=- ca_cert=- " + run_defaults},
      {"local host IPv6", {"run", "--local-host", "::1"}, {},
       "run edge=- server_name=- token=- ca_cert=- config=- local_host=::1 insecure=false"},
#ifndef _WIN32  // Windows' arguments come as UTF-16, so they are always Unicode
      {"a path need not be UTF-8", {"run", "--config", "c\xff.json"}, {},
       "run edge=- server_name=- token=- ca_cert=- config=\"c\xff.json\" local_host=127.0.0.1 insecure=false"},
#endif
      {"paths in any script", {"run", "--config", "Zoë/конфиг.json", "--log-file", "Zoë/журнал.log"}, {},
       "run edge=- server_name=- token=- ca_cert=- config=\"Zoë/конфиг.json\" local_host=127.0.0.1 insecure=false"
       " log_file=\"Zoë/журнал.log\""},
      {"log file", {"run", "--log-file", "/var/log/a.log"}, {},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " log_file=\"/var/log/a.log\""},
      {"log file from the environment", {"run"}, {{"VELMORA_LOG_FILE", "a.log"}},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " log_file=\"a.log\""},
      {"metrics endpoint", {"run", "--metrics", "127.0.0.1:9477"}, {},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " metrics=127.0.0.1/9477"},
      {"metrics endpoint on IPv6 from the environment", {"run"}, {{"VELMORA_METRICS", "[::1]:0"}},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " metrics=::1/0"},
      {"congestion controller", {"run", "--congestion", "bbr2"}, {}, "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " congestion=bbr2"},
      {"congestion controller from the environment", {"run"}, {{"VELMORA_CONGESTION", "bbr"}},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults + " congestion=bbr"},
      {"congestion controller named as the default", {"run", "--congestion=cubic"}, {{"VELMORA_CONGESTION", "bbr"}},
       "run edge=- server_name=- token=- ca_cert=- " + run_defaults},
      {"status asks the usual loopback address", {"status"}, {}, "status metrics=127.0.0.1/9477"},
      {"status elsewhere", {"status", "--metrics=[::1]:9000"}, {{"VELMORA_METRICS", "127.0.0.2:1"}},
       "status metrics=::1/9000"},
      {"status from the environment", {"status"}, {{"VELMORA_METRICS", "127.0.0.2:1"}}, "status metrics=127.0.0.2/1"},
      {"service install", {"service", "install"}, {}, "service install config=-"},
      {"service install on a configuration", {"service", "install", "--config=c.json"}, {},
       "service install config=\"c.json\""},
      {"service install, configuration from the environment", {"service", "install"}, {{"VELMORA_CONFIG", "e.json"}},
       "service install config=\"e.json\""},
      {"service uninstall", {"service", "uninstall"}, {}, "service uninstall config=-"},
      {"service status", {"service", "status"}, {}, "service status config=-"},
      {"probe java", {"probe", "--protocol", "minecraft-java", "--port", "25565"}, {}, "probe minecraft-java 25565"},
      {"probe bedrock, options in any order", {"probe", "--port=19132", "--protocol=minecraft-bedrock"}, {},
       "probe minecraft-bedrock 19132"},
      {"port zero", {"probe", "--protocol", "minecraft-java", "--port", "0"}, {}, "probe minecraft-java 0"},
      {"port with plus and leading zeros", {"probe", "--protocol", "minecraft-java", "--port", "+00080"}, {},
       "probe minecraft-java 80"},
      {"port 65535", {"probe", "--protocol", "minecraft-java", "--port", "65535"}, {}, "probe minecraft-java 65535"},
      {"variables of other commands do not matter", {"probe", "--protocol", "minecraft-java", "--port", "1"},
       {{"VELMORA_CONFIG", ""}}, "probe minecraft-java 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<Cli>(outcome)) << std::get<CommandLineExit>(outcome).err;
    EXPECT_EQ(describe(std::get<Cli>(outcome)), c.record);
  }
}

struct Rejected {
  const char* name;
  std::vector<std::string> args;
  Env env;
  std::string message;
};

// Every rejection names the option (or the word) and what is wrong with its value.
TEST(CommandLineTest, RejectedCommandLines) {
  const std::string commands = "login, run, probe, status, service, doctor, help";
  const std::string actions = "install, uninstall, status";
  const std::string run_options = " for `run`; `velmora-agent run --help` lists its options";
  const std::string local_host = "expected an IP address such as 127.0.0.1 or ::1 (no host name, no brackets)";
  const std::string socket_address =
      "expected an IP address and a port, such as 127.0.0.1:9477 or [::1]:9477 (no host name)";
  const std::string port = "expected a port number from 0 to 65535";
  const std::string protocols = "expected minecraft-java or minecraft-bedrock";
  const std::string server_name =
      "expected a host name (letters, digits, hyphens and dots) or an IP address that the Edge's certificate carries";
  const std::string needs_a_value = " (a value that starts with \"-\" is written ";
  const Rejected cases[] = {
      {"unknown command", {"start"}, {}, "unrecognized subcommand 'start'; the commands are " + commands},
      {"unknown top-level option", {"--edge", "x"}, {}, "unexpected argument '--edge'; `velmora-agent --help` lists the commands"},
      {"option of another command", {"run", "--name", "x"}, {}, "unexpected argument '--name'" + run_options},
      {"stray word", {"run", "stray"}, {}, "unexpected argument 'stray'" + run_options},
      {"a second command", {"run", "probe"}, {}, "unexpected argument 'probe'" + run_options},
      {"words after --", {"run", "--", "x"}, {}, "unexpected argument 'x'" + run_options},
      {"version on a command", {"run", "-V"}, {}, "unexpected argument '-V'" + run_options},
      {"unknown short option", {"run", "-x"}, {}, "unexpected argument '-x'" + run_options},
      {"a stray word is shown escaped", {"run", "a\x1b[2Jb"}, {}, "unexpected argument 'a\\u{1b}[2Jb'" + run_options},
      {"option without its value at the end", {"run", "--edge"}, {},
       "--edge needs a value: --edge <EDGE>" + needs_a_value + "--edge=VALUE)"},
      {"option followed by another option", {"run", "--token", "--insecure-skip-verify"}, {},
       "--token needs a value: --token <TOKEN>" + needs_a_value + "--token=VALUE)"},
      {"empty path on the command line", {"run", "--config="}, {}, "--config is empty: it needs a path"},
      {"empty path given as a word", {"login", "--config", ""}, {}, "--config is empty: it needs a path"},
      {"empty path from the variable", {"run"}, {{"VELMORA_CA_CERT_PEM", ""}},
       "VELMORA_CA_CERT_PEM (for --ca-cert) is empty: it needs a path"},
      {"empty token", {"run", "--token", ""}, {},
       "--token is empty: it needs the agent's token (leave it out to use the saved one)"},
      {"empty token from the variable", {"run"}, {{"VELMORA_AGENT_TOKEN", ""}},
       "VELMORA_AGENT_TOKEN (for --token) is empty: it needs the agent's token (leave it out to use the saved one)"},
      {"a token is never shown", {"run", "--token", "s3cret\xff"}, {}, "the value of --token is not valid UTF-8"},
      {"server name that no certificate can carry", {"run", "--server-name", "edge test"}, {},
       "invalid value 'edge test' for --server-name: " + server_name},
      {"server name with an empty label", {"run", "--server-name", "a..b"}, {},
       "invalid value 'a..b' for --server-name: " + server_name},
      {"server name longer than any name", {"run", "--server-name", std::string(120 * 1024, 'a')}, {},
       "invalid value of 122880 bytes for --server-name: a server name is at most 253 bytes long"},
      {"server name from the variable", {"run"}, {{"VELMORA_EDGE_SERVER_NAME", "-bad-"}},
       "invalid value '-bad-' for VELMORA_EDGE_SERVER_NAME (for --server-name): " + server_name},
      {"protocol in the wrong case", {"probe", "--protocol", "Minecraft-Java", "--port", "1"}, {},
       "invalid value 'Minecraft-Java' for --protocol: " + protocols},
      {"protocol with underscore", {"probe", "--protocol", "minecraft_java", "--port", "1"}, {},
       "invalid value 'minecraft_java' for --protocol: " + protocols},
      {"unknown congestion controller", {"run", "--congestion", "reno"}, {},
       "invalid value 'reno' for --congestion: expected cubic, bbr or bbr2 (in lower case)"},
      {"congestion controller in the wrong case", {"run"}, {{"VELMORA_CONGESTION", "BBR"}},
       "invalid value 'BBR' for VELMORA_CONGESTION (for --congestion): expected cubic, bbr or bbr2 (in lower case)"},
      {"host name as local host", {"run", "--local-host", "localhost"}, {},
       "invalid value 'localhost' for --local-host: " + local_host},
      {"metrics on a host name", {"run", "--metrics", "localhost:9477"}, {},
       "invalid value 'localhost:9477' for --metrics: " + socket_address},
      {"metrics without a port", {"run", "--metrics", "127.0.0.1"}, {},
       "invalid value '127.0.0.1' for --metrics: " + socket_address},
      {"metrics on IPv6 without brackets", {"status", "--metrics", "::1:9477"}, {},
       "invalid value '::1:9477' for --metrics: " + socket_address},
      {"metrics on bracketed IPv4", {"status", "--metrics", "[127.0.0.1]:9477"}, {},
       "invalid value '[127.0.0.1]:9477' for --metrics: " + socket_address},
      {"metrics port above 65535", {"run"}, {{"VELMORA_METRICS", "127.0.0.1:65536"}},
       "invalid value '127.0.0.1:65536' for VELMORA_METRICS (for --metrics): " + socket_address},
      {"metrics port with a sign", {"run", "--metrics", "127.0.0.1:+80"}, {},
       "invalid value '127.0.0.1:+80' for --metrics: " + socket_address},
      {"bracketed IPv6", {"run", "--local-host", "[::1]"}, {}, "invalid value '[::1]' for --local-host: " + local_host},
      {"IPv6 with a zone", {"run", "--local-host", "fe80::1%lo"}, {},
       "invalid value 'fe80::1%lo' for --local-host: " + local_host},
      {"short IPv4", {"run", "--local-host", "127.1"}, {}, "invalid value '127.1' for --local-host: " + local_host},
      {"IPv4 octet with a leading zero", {"run", "--local-host", "127.0.0.01"}, {},
       "invalid value '127.0.0.01' for --local-host: " + local_host},
      {"IPv4 octet above 255", {"run", "--local-host", "127.0.0.256"}, {},
       "invalid value '127.0.0.256' for --local-host: " + local_host},
      {"port above 65535", {"probe", "--protocol", "minecraft-java", "--port", "65536"}, {},
       "invalid value '65536' for --port: " + port},
      {"port not a number", {"probe", "--protocol", "minecraft-java", "--port", "http"}, {},
       "invalid value 'http' for --port: " + port},
      {"port with two signs", {"probe", "--protocol", "minecraft-java", "--port", "++1"}, {},
       "invalid value '++1' for --port: " + port},
      {"port with a space", {"probe", "--protocol", "minecraft-java", "--port", " 1"}, {},
       "invalid value ' 1' for --port: " + port},
      {"empty port", {"probe", "--protocol", "minecraft-java", "--port="}, {}, "invalid value '' for --port: " + port},
      {"negative port", {"probe", "--protocol", "minecraft-java", "--port", "-1"}, {},
       "--port needs a value: --port <PORT>" + needs_a_value + "--port=VALUE)"},
      {"switch with a value", {"run", "--insecure-skip-verify=true"}, {}, "--insecure-skip-verify takes no value"},
      {"switch with an empty value", {"run", "--insecure-skip-verify="}, {}, "--insecure-skip-verify takes no value"},
      {"help with a value", {"--help=x"}, {}, "--help takes no value"},
      {"option twice", {"run", "--edge", "a", "--edge", "b"}, {}, "--edge is given more than once"},
      {"option twice, once with =", {"probe", "--port=1", "--protocol", "minecraft-java", "--port", "1"}, {},
       "--port is given more than once"},
      {"switch twice", {"run", "--insecure-skip-verify", "--insecure-skip-verify"}, {},
       "--insecure-skip-verify is given more than once"},
      {"probe without port", {"probe", "--protocol", "minecraft-java"}, {}, "`probe` needs --port <PORT>"},
      {"probe without anything", {"probe"}, {}, "`probe` needs --protocol <PROTOCOL> and --port <PORT>"},
      {"text value not UTF-8", {"run", "--edge", "e\xff"}, {}, "the value of --edge is not valid UTF-8"},
      {"text variable not UTF-8", {"login"}, {{"VELMORA_CONTROL_URL", "http://\xc3\x28"}},
       "the value of VELMORA_CONTROL_URL (for --control-url) is not valid UTF-8"},
      {"empty log file", {"run", "--log-file="}, {}, "--log-file is empty: it needs a path"},
      {"service without an action", {"service"}, {}, "`service` needs one of " + actions},
      {"unknown service action", {"service", "start"}, {},
       "unrecognized subcommand 'start' for `service`; it takes one of " + actions},
      {"option of another action", {"service", "status", "--config", "c.json"}, {},
       "unexpected argument '--config' for `service status`; `velmora-agent service status --help` lists its options"},
      {"two actions", {"service", "install", "status"}, {},
       "unexpected argument 'status' for `service install`; `velmora-agent service install --help` lists its options"},
      {"help of an unknown command", {"help", "start"}, {},
       "unrecognized subcommand 'start' for `help`; it takes one of " + commands},
      {"help of a command's command", {"help", "run", "x"}, {},
       "unexpected argument 'x'; `velmora-agent --help` lists the commands"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto outcome = parse(c.args, c.env);
    ASSERT_TRUE(std::holds_alternative<CommandLineExit>(outcome)) << describe(std::get<Cli>(outcome));
    const auto& exit = std::get<CommandLineExit>(outcome);
    EXPECT_EQ(exit.status, 2);
    EXPECT_EQ(exit.out, "");
    EXPECT_EQ(exit.err, "error: " + c.message + "\n");
  }
}

CommandLineExit exit_of(const std::vector<std::string>& args, const Env& env = {}) {
  auto outcome = parse(args, env);
  EXPECT_TRUE(std::holds_alternative<CommandLineExit>(outcome));
  if (!std::holds_alternative<CommandLineExit>(outcome)) return {};
  return std::get<CommandLineExit>(outcome);
}

TEST(CommandLineTest, VersionOnStandardOutput) {
  for (const char* flag : {"-V", "--version"}) {
    const auto exit = exit_of({flag});
    EXPECT_EQ(exit.status, 0);
    // "velmora-agent 0.1.0", then " (commit 0123456789ab)" (maybe "-modified") from a git checkout.
    const std::string release = "velmora-agent " + std::string(AGENT_VERSION);
    const std::string commit = build_commit().empty() ? "" : " (commit " + std::string(build_commit()) + ")";
    EXPECT_EQ(exit.out, release + commit + "\n");
    EXPECT_EQ(exit.err, "");
  }
  for (const std::string_view commit : {"0123456789ab", "0123456789ab-modified"}) {
    EXPECT_EQ(version_text("velmora-agent", commit), "velmora-agent " + std::string(AGENT_VERSION) + " (commit " + std::string(commit) + ")");
  }
  EXPECT_EQ(version_text("velmora-agent", ""), "velmora-agent " + std::string(AGENT_VERSION));
}

// What the program needs, in the words of its system.
#ifdef _WIN32
constexpr const char* ABOUT = "Lightweight CLI agent for Velmora (no administrator rights required)";
#else
constexpr const char* ABOUT = "Lightweight CLI agent for Velmora (no root required)";
#endif

TEST(CommandLineTest, HelpListsCommandsOrOptions) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> shown;
  };
  const Case cases[] = {
      {{"-h"}, {ABOUT, "Usage: velmora-agent", "login", "run", "probe",
                "Connect to an Edge node and forward configured game tunnels", "-V,--version"}},
      {{"help"}, {"Usage: velmora-agent [OPTIONS] [SUBCOMMAND]", "Pair this machine interactively via Velmora Control "
                                                                 "Plane and save credentials locally"}},
      {{"help", "run"}, {"Usage: velmora-agent run", "--edge <EDGE>", "[env: VELMORA_EDGE_ADDR]", "--server-name <SERVER_NAME>",
                         "--ca-cert <CA_CERT>", "[env: VELMORA_CA_CERT_PEM]", "--local-host <LOCAL_HOST>",
                         "[default: 127.0.0.1]", "--insecure-skip-verify"}},
      {{"run", "--help"}, {"Usage: velmora-agent run", "--token <TOKEN>", "[env: VELMORA_AGENT_TOKEN]"}},
      // Given on the command line, the token shows in every process listing.
      {{"help", "run"}, {"The agent token (default: the saved one). Given here, it shows in every process listing: "
                         "prefer the VELMORA_AGENT_TOKEN variable, or `velmora-agent login`, which saves it"}},
      {{"help", "run"}, {"--log-file <LOG_FILE>", "[env: VELMORA_LOG_FILE] [rotated at 10 MiB, 5 older files kept]"}},
      {{"service", "--help"}, {"Usage: velmora-agent service", "install", "uninstall", "status"}},
      {{"service", "install", "--help"}, {"Usage: velmora-agent service install", "--config <CONFIG>"}},
      {{"login", "-h"}, {"Usage: velmora-agent login", "--control-url <CONTROL_URL>", "[env: VELMORA_CONTROL_URL]",
                         "[default: https://control.velmora.gg]", "--name <NAME>", "[default: velmora-host]",
                         "--config <CONFIG>", "[env: VELMORA_CONFIG]"}},
      {{"help", "probe"}, {"Usage: velmora-agent probe", "--protocol <PROTOCOL>",
                           "[possible values: minecraft-java, minecraft-bedrock]", "--port <PORT>"}},
      // Help wins over the rest of the line, as people asking for it expect.
      {{"probe", "--help"}, {"Usage: velmora-agent probe"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
    const auto exit = exit_of(c.args);
    EXPECT_EQ(exit.status, 0);
    EXPECT_EQ(exit.err, "");
    for (const auto& text : c.shown) EXPECT_NE(exit.out.find(text), std::string::npos) << text << "\n" << exit.out;
  }
  EXPECT_EQ(exit_of({"help"}).out, exit_of({"--help"}).out);
  EXPECT_EQ(exit_of({"help"}).out, top_level_help(lookup({})));
}

TEST(CommandLineTest, HelpShowsVariableValuesButNeverTheToken) {
  const Env env{{"VELMORA_AGENT_TOKEN", "s3cret-token"}, {"VELMORA_EDGE_ADDR", "edge.test:7000"}};
  const auto exit = exit_of({"help", "run"}, env);
  EXPECT_NE(exit.out.find("[env: VELMORA_EDGE_ADDR=edge.test:7000]"), std::string::npos) << exit.out;
  EXPECT_NE(exit.out.find("[env: VELMORA_AGENT_TOKEN]"), std::string::npos) << exit.out;
  EXPECT_EQ(exit.out.find("s3cret"), std::string::npos) << exit.out;
}

// Every option (and the one positional of `help`) says in its help line what it is for, besides
// its value name and the bracketed notes: an option added without a sentence is caught here.
TEST(CommandLineTest, EveryOptionHasALineOfHelp) {
  const std::vector<std::vector<std::string>> helps = {
      {"help", "login"}, {"help", "run"}, {"help", "probe"}, {"help", "status"}, {"service", "install", "--help"},
      {"help", "doctor"}, {"help", "help"}};
  for (const auto& args : helps) {
    const auto exit = exit_of(args);
    SCOPED_TRACE(exit.out);
    std::size_t described = 0;
    bool in_list = false;  // within "Options:" or "Positionals:"
    std::size_t at = 0;
    while (at < exit.out.size()) {
      const std::size_t end = std::min(exit.out.find('\n', at), exit.out.size());
      const std::string line = exit.out.substr(at, end - at);
      at = end + 1;
      if (line == "Options:" || line == "Positionals:") {
        in_list = true;
        continue;
      }
      if (line.empty()) in_list = false;
      if (!in_list || line.find("-h,--help") != std::string::npos) continue;
      ++described;
      // The name, then its value name ("<VALUE>") or "...", then the sentence before any note.
      std::string rest = line.substr(line.find_first_not_of(' '));
      rest = rest.substr(std::min(rest.find(' '), rest.size()));
      if (rest.starts_with(" <")) rest = rest.substr(std::min(rest.find('>') + 1, rest.size()));
      if (rest.starts_with(" ...")) rest = rest.substr(4);
      const auto sentence = rest.substr(0, std::min(rest.find('['), rest.size()));
      EXPECT_NE(sentence.find_first_not_of(' '), std::string::npos) << "no help sentence: " << line;
    }
    EXPECT_GT(described, 0u);
  }
}

}  // namespace
}  // namespace velmora::agent
