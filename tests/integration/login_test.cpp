// `login` end to end: the real binary against velmora-local-control on loopback.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/connect.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <signal.h>
#include <thread>

#include "support/process.hpp"
#include "support/test_edge.hpp"
#include "support/tls_test_server.hpp"

namespace velmora {
namespace {

using namespace std::chrono_literals;

// Runs the agent's `login` against a local control plane and checks the exit status, the exact
// output and the saved file. The control plane picks a free port, and the URL it announces is
// passed to the agent, so it must be up before `login` starts. Approval comes from the control
// plane itself or from HTTP requests that play the browser, and the credentials then land in a
// folder owned by the test. One test goes on to start `run` from that saved file. The token is
// shared by the control plane, the Edge and the checks that it is not printed.
constexpr const char* TOKEN = "tok-9f8e7d-SECRET";

// Gives an environment in which these variables are absent: std::nullopt takes a variable away,
// while an empty string would leave it set. Without this, settings of the shell that runs the
// tests could stand in for options a test leaves out.
std::map<std::string, std::optional<std::string>> clean_env() {
  std::map<std::string, std::optional<std::string>> env;
  for (const char* name : {"SPDLOG_LEVEL", "VELMORA_CONTROL_URL", "VELMORA_CONFIG", "VELMORA_EDGE_ADDR",
                           "VELMORA_EDGE_SERVER_NAME", "VELMORA_AGENT_TOKEN", "VELMORA_CA_CERT_PEM"}) {
    env.emplace(name, std::nullopt);
  }
  return env;
}

// velmora-local-control on a free loopback port, ended by the destructor.
class LocalControl {
 public:
  // Port 0 lets the system choose, so the URL is known only from the output. Waiting for a newline
  // makes sure that the announcement is complete before it is cut. If the marker is missing, the
  // URL stays empty and a later port() throws from std::stoi.
  explicit LocalControl(std::vector<std::string> extra) : child_(VELMORA_CONTROL_BIN, options(std::move(extra))) {
    const std::string marker = "listening on ";
    EXPECT_TRUE(child_.wait_for_output("\n", 10s)) << child_.err();
    const std::string out = child_.out();
    auto at = out.find(marker);
    if (at != std::string::npos) url_ = out.substr(at + marker.size(), out.find('\n', at) - at - marker.size());
  }
  const std::string& url() const { return url_; }
  // The last colon is the one before the port; the scheme has a colon too, so a search from the
  // front would stop too early.
  std::uint16_t port() const { return static_cast<std::uint16_t>(std::stoi(url_.substr(url_.rfind(':') + 1))); }
  // Whether the control plane's log shows `needle` within `timeout`.
  bool logged(const std::string& needle, std::chrono::milliseconds timeout) { return child_.wait_for_output(needle, timeout); }

 private:
  // Static because it runs in the constructor's initialiser list, before the members exist.
  static test::ProcessOptions options(std::vector<std::string> extra) {
    std::vector<std::string> args = {"--listen", "127.0.0.1:0", "--token", TOKEN};
    args.insert(args.end(), extra.begin(), extra.end());
    return test::ProcessOptions{.args = std::move(args)};
  }
  test::Child child_;
  std::string url_;
};

// Gives each test an empty folder, a configuration path inside it and a blocking `login` run with
// the cleaned environment.
class LoginTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-login-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // SetUp does not create the conf folder, so `login` has to make it, and a file found here was
  // written by the test or by the agent.
  std::string config() const { return (dir_ / "conf" / "agent.json").string(); }

  // Blocks until `login` ends. The default limit must stay above the longest pairing time used
  // here, 7 seconds, or the run would be cut off before its own timeout message.
  test::ProcessResult login(const std::string& url, std::chrono::milliseconds timeout = 30s) {
    return test::run_process(test::agent_binary(),
                             {.args = {"login", "--control-url", url, "--config", config()}, .env = clean_env()},
                             timeout);
  }

  // Looks at the two streams and not at the saved file, which has to hold the token.
  static void expect_no_secret(const test::ProcessResult& r) {
    EXPECT_EQ(r.out.find(TOKEN), std::string::npos);
    EXPECT_EQ(r.err.find(TOKEN), std::string::npos);
  }

  std::filesystem::path dir_;
};

// A file that cannot be opened gives an empty string, so a comparison fails with a readable
// difference instead of an exception.
std::string read_all(const std::string& path) {
  std::ifstream in(path);
  return {std::istreambuf_iterator<char>(in), {}};
}

// The lines `login` prints, for the pairing code it was given, ending with the command that runs
// the agent on what it saved.
std::string expected_output(const std::string& url, const std::string& code, const std::string& config) {
  // The agent id and the 600 seconds are fixed text, so this fits only runs with agent-42 that
  // leave --expires-in out.
  return "=== Velmora Agent Pairing ===\nPairing Code : " + code + "\nApprove URL  : " + url + "/pair?code=" + code +
         "\nExpires in   : 600s\nWaiting for approval in your browser...\nPaired successfully! Agent agent-42 saved to " +
         config + "\nStart the agent with: velmora-agent run --config " + config + "\n";
}

// Works on the output of a finished or a still running `login`, and gives an empty string when no
// complete code line is there yet.
std::string pairing_code(const std::string& out) {
  std::smatch m;
  static const std::regex code("Pairing Code : (\\S+)\n");
  return std::regex_search(out, m, code) ? m[1].str() : std::string{};
}

TEST_F(LoginTest, AutoApprovalSavesTheCredentials) {
  const std::string ca_file = (dir_ / "ca.pem").string();
  // The body is not a usable certificate. `login` is expected to carry the text into the file as
  // it is, line ends included.
  const std::string ca_text = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  std::ofstream(ca_file) << ca_text;
  // Both rounds write to the same path, so the second one also saves over an existing file. Its
  // output must still be the same and its standard error empty.
  for (bool chunked : {false, true}) {
    SCOPED_TRACE(chunked ? "chunked replies" : "plain replies");
    std::vector<std::string> args = {"--auto-approve-after", "0",      "--agent-id",    "agent-42",
                                     "--edge-addr",          "127.0.0.1:7443", "--server-name", "localhost",
                                     "--ca-cert-pem",        ca_file};
    if (chunked) args.push_back("--chunked");
    LocalControl control(args);
    auto r = login(control.url());
    EXPECT_EQ(r.exit_status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    // The code is not known beforehand, so it is read from the output and put back into the
    // expected text. This still proves that the approve URL carries the same code as the line
    // above it.
    EXPECT_EQ(r.out, expected_output(control.url(), pairing_code(r.out), config()));
    expect_no_secret(r);

    // Compares the whole file: key order, two-space indent, no newline at the end, and the line
    // ends of the PEM text written as \n inside the JSON string.
    EXPECT_EQ(read_all(config()), "{\n  \"agent_id\": \"agent-42\",\n  \"token\": \"" + std::string(TOKEN) +
                                      "\",\n  \"edge_addr\": \"127.0.0.1:7443\",\n  \"server_name\": \"localhost\",\n"
                                      "  \"ca_cert_pem\": \"-----BEGIN CERTIFICATE-----\\nMIIB\\n-----END "
                                      "CERTIFICATE-----\\n\",\n  \"console_url\": \"" +
                                      control.url() + "\"\n}");
    if (!test::agent_is_windows_build()) {  // the Windows file's access list: docs/WINDOWS.md
      struct stat st {};
      ASSERT_EQ(::stat(config().c_str(), &st), 0);
      // The mask drops the file type bits from st_mode. Only the owner may read or write the file,
      // because it holds the token.
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
  }
}

// The folders made for the configuration are for its owner only, whatever the umask says: they
// hold the token's file and its backups.
TEST_F(LoginTest, FoldersMadeForTheConfigurationAreOwnerOnlyUnderAnyUmask) {
  if (test::agent_is_windows_build()) GTEST_SKIP() << "the Windows folder's access list: docs/WINDOWS.md";
  LocalControl control({"--auto-approve-after", "0"});
  const auto top = dir_ / "made";
  const std::string path = (top / "velmora" / "agent.json").string();
  struct stat before {};
  ASSERT_EQ(::stat(dir_.c_str(), &before), 0);
  // The child inherits the umask it is started with.
  const mode_t previous = ::umask(0);
  auto r = test::run_process(test::agent_binary(),
                             {.args = {"login", "--control-url", control.url(), "--config", path}, .env = clean_env()});
  ::umask(previous);
  ASSERT_EQ(r.exit_status, 0) << r.err;
  for (const auto& made : {top, top / "velmora"}) {
    struct stat st {};
    ASSERT_EQ(::stat(made.c_str(), &st), 0) << made;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << made;
  }
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A folder that was there already keeps its mode.
  struct stat after {};
  ASSERT_EQ(::stat(dir_.c_str(), &after), 0);
  EXPECT_EQ(after.st_mode & 07777, before.st_mode & 07777);
}

// A blocking HTTP exchange with the local control plane, as a browser would do it.
std::string browser_request(std::uint16_t port, const std::string& request) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  socket.connect({asio::ip::make_address("127.0.0.1"), port});
  timeval limit{10, 0};
  ::setsockopt(socket.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  asio::write(socket, asio::buffer(request));
  std::string reply;
  std::error_code ec;
  // Reads until the server closes the connection, which is why requests sent through here carry
  // "Connection: close". The error code takes the end of file that would otherwise be thrown. It
  // is not examined, so a broken exchange shows up as a short reply in the caller's checks.
  asio::read(socket, asio::dynamic_buffer(reply), ec);
  return reply;
}

// `login` has to keep polling while the test acts as the browser, so it runs as a Child and not
// through the blocking helper.
TEST_F(LoginTest, ApprovalInTheBrowser) {
  LocalControl control({"--agent-id", "agent-42"});
  test::Child agent(test::agent_binary(),
                    {.args = {"login", "--control-url", control.url(), "--config", config()}, .env = clean_env()});
  // This line is printed after the code and the URL, so once it is there the code can be read.
  ASSERT_TRUE(agent.wait_for_output("Waiting for approval", 10s)) << agent.err();
  const std::string code = pairing_code(agent.out());
  ASSERT_FALSE(code.empty());

  const std::string page =
      browser_request(control.port(), "GET /pair?code=" + code + " HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(page.starts_with("HTTP/1.1 200 OK\r\n")) << page;
  EXPECT_NE(page.find(code), std::string::npos);
  EXPECT_NE(page.find("<form method=\"post\" action=\"/pair/approve\">"), std::string::npos);
  // The page goes to whoever opens the link, so it must show the code but not the credential.
  EXPECT_EQ(page.find(TOKEN), std::string::npos);

  // The code goes in without percent-encoding, which works for characters that a form leaves as
  // they are. Content-Length counts the whole body: a code of 9 characters gives 5 + 9 = 14.
  const std::string form = "code=" + code;
  const std::string approved = browser_request(
      control.port(), "POST /pair/approve HTTP/1.1\r\nHost: x\r\nContent-Type: application/x-www-form-urlencoded\r\n"
                      "Content-Length: " + std::to_string(form.size()) + "\r\nConnection: close\r\n\r\n" + form);
  EXPECT_TRUE(approved.starts_with("HTTP/1.1 200 OK\r\n")) << approved;

  // The agent learns of the approval from a later poll, so its end is waited for, not expected at
  // once.
  auto r = agent.wait(20s);
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(r.out, expected_output(control.url(), code, config()));
  expect_no_secret(r);
  EXPECT_TRUE(std::filesystem::exists(config()));
}

TEST_F(LoginTest, Failures) {
  struct Case {
    const char* name;
    std::vector<std::string> control_args;
    std::string error;  // the whole standard error
    bool prints_code;   // whether the pairing lines came before the failure
  };
  // The first two cases fail after a code was given, so the pairing lines are already on standard
  // output. The refused start fails before that and leaves it empty.
  const Case cases[] = {
      {"503 until the deadline", {"--poll-status", "503", "--expires-in", "3"},
       "Error: pairing timed out waiting for approval\n", true},
      {"410 after expiry", {"--expire-after", "1"}, "Error: pairing code expired before approval\n", true},
      {"start refused",
       {"--start-status", "409"},
       "Error: pairing start failed (HTTP 409): {\"error\":\"pairing is refused by configuration\"}\n",
       false},
  };
  // Each round has its own control plane, while the folder is shared. The last check therefore
  // also shows that no round leaves a file to the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LocalControl control(c.control_args);
    auto r = login(control.url());
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.err, c.error);
    EXPECT_EQ(!r.out.empty(), c.prints_code) << r.out;
    if (c.prints_code) {
      EXPECT_TRUE(r.out.starts_with("=== Velmora Agent Pairing ===\n")) << r.out;
    }
    expect_no_secret(r);
    EXPECT_FALSE(std::filesystem::exists(config()));
  }
}

TEST_F(LoginTest, EmptyControlUrlFailsBeforeAnyConnection) {
  LocalControl control({"--auto-approve-after", "0"});
  auto from_option = login("");
  auto env = clean_env();
  // Set but empty, unlike the absent variable from clean_env(). It must fail just as an empty
  // option does, not count as left out.
  env["VELMORA_CONTROL_URL"] = "";
  auto from_env = test::run_process(test::agent_binary(), {.args = {"login", "--config", config()}, .env = env});
  for (const auto* r : {&from_option, &from_env}) {
    EXPECT_EQ(r->exit_status, 1);
    EXPECT_EQ(r->out, "");
    EXPECT_EQ(r->err, "Error: control URL must start with http:// or https://\n");
  }
  // The control plane logs every start it answers; none may arrive.
  EXPECT_FALSE(control.logged("started", 300ms));
  EXPECT_FALSE(std::filesystem::exists(config()));
}

// What pairing saved is all `run` needs: the Edge address, the token, the server name and the CA.
TEST_F(LoginTest, RunAfterLoginNeedsNoOptions) {
  // The Edge accepts the same token that LocalControl hands out, so a connection proves that the
  // paired credential is the one being sent.
  test::TestEdge edge(test::TestEdgeOptions{.token = TOKEN});
  LocalControl control({"--auto-approve-after", "0", "--agent-id", "agent-42", "--edge-addr", edge.address(),
                        "--server-name", "localhost", "--ca-cert-pem", edge.ca_file()});
  auto paired = login(control.url());
  ASSERT_EQ(paired.exit_status, 0) << paired.err;

  // clean_env() takes away the Edge, token and CA variables, so a value missing from the saved
  // file could not be filled in from outside.
  test::Child agent(test::agent_binary(), {.args = {"run", "--config", config()}, .env = clean_env()});
  EXPECT_TRUE(agent.wait_for_output("Connected to edge-test-1 (" + edge.address() + ")", 20s))
      << agent.out() << agent.err();
  agent.signal(SIGINT);
  auto r = agent.wait(10s);
  EXPECT_EQ(r.exit_status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find(TOKEN), std::string::npos);
  EXPECT_EQ(r.err.find(TOKEN), std::string::npos);
}

// A path that cannot be written is found before a code is asked for (an approval is never used up
// for nothing), and the error names the path and what to pass instead.
TEST_F(LoginTest, PathThatCannotBeWrittenIsRefusedBeforeAnyCode) {
  // With a regular file in the place of the folder, creating the path fails whatever rights the
  // user has.
  std::ofstream(dir_ / "plain") << "a file, not a directory";
  const std::string path = (dir_ / "plain" / "agent.json").string();
  LocalControl control({"--auto-approve-after", "0"});
  auto r = test::run_process(test::agent_binary(),
                             {.args = {"login", "--control-url", control.url(), "--config", path}, .env = clean_env()});
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("Error: cannot save the configuration at " + path +
                                ": pass --config (or set VELMORA_CONFIG) with a path this user can write\n"))
      << r.err;
  // When nothing is logged this waits the full 300 ms, which gives a late line from the control
  // plane time to appear.
  EXPECT_FALSE(control.logged("started", 300ms));
  EXPECT_EQ(read_all((dir_ / "plain").string()), "a file, not a directory");
}

// The printed command is pasted into the system's shell: a path with a blank comes quoted the way
// that shell reads it (single quotes mean nothing to cmd.exe).
TEST_F(LoginTest, TheStartCommandIsQuotedForTheSystemsShell) {
  LocalControl control({"--auto-approve-after", "0", "--agent-id", "agent-42"});
  const std::string path = (dir_ / "my conf" / "agent.json").string();
  auto r = test::run_process(test::agent_binary(), {.args = {"login", "--control-url", control.url(), "--config", path},
                                                    .env = clean_env()});
  EXPECT_EQ(r.exit_status, 0) << r.err;
  const std::string quoted = test::agent_is_windows_build() ? "\"" + path + "\"" : "'" + path + "'";
  EXPECT_TRUE(r.out.ends_with("\nStart the agent with: velmora-agent run --config " + quoted + "\n")) << r.out;
}

// Without HOME the default path is relative to where `login` runs: a WARN says where the file
// goes, and the next step names it, so the agent finds it from anywhere.
TEST_F(LoginTest, WithoutHomeItSaysWhereTheFileGoes) {
  if (test::agent_is_windows_build()) GTEST_SKIP() << "Windows always has APPDATA, which then gives the path";
  LocalControl control({"--auto-approve-after", "0", "--agent-id", "agent-42"});
  auto env = clean_env();
  // These names are not in clean_env(), so the assignment adds them as absent variables. APPDATA
  // goes too, since it can also supply a path.
  for (const char* name : {"HOME", "XDG_CONFIG_HOME", "APPDATA"}) env[name] = std::nullopt;
  // The working directory is the test folder, so the relative default path ends up there and
  // TearDown removes the file.
  auto r = test::run_process(test::agent_binary(),
                             {.args = {"login", "--control-url", control.url()}, .env = env, .cwd = dir_.string()});
  const std::string path = (dir_ / "velmora-agent.json").string();
  EXPECT_EQ(r.exit_status, 0) << r.err;
  // The warning is searched for and not compared from the start of the output, because the log
  // line has a time before its level.
  EXPECT_NE(r.out.find(" WARN HOME is not set (or empty), so the configuration will be saved to " + path +
                       "; pass --config to choose the place\n"),
            std::string::npos)
      << r.out;
  // The first line gives the relative name as saved, the second the absolute path, so the printed
  // command works from another folder.
  EXPECT_TRUE(r.out.ends_with("Paired successfully! Agent agent-42 saved to velmora-agent.json\n"
                              "Start the agent with: velmora-agent run --config " + path + "\n"))
      << r.out;
  EXPECT_TRUE(std::filesystem::exists(path));
}

// Pairing again over a saved file, even one that no longer loads, keeps the old file beside the
// new one: nothing the user had is lost.
TEST_F(LoginTest, PairingAgainKeepsTheOldFileBesideTheNewOne) {
  // std::ofstream does not create folders, so this one must exist before the old file is written.
  std::filesystem::create_directories(dir_ / "conf");
  // The JSON breaks off inside the token string, so it cannot be parsed and the backup cannot
  // depend on loading it.
  const std::string damaged = "{\"agent_id\": \"agent-7\", \"token\": \"old-tok";
  std::ofstream(config()) << damaged;
  LocalControl control({"--auto-approve-after", "0", "--agent-id", "agent-42"});
  auto r = login(control.url());
  EXPECT_EQ(r.exit_status, 0) << r.err;
  EXPECT_EQ(read_all(config() + ".bak"), damaged);
  EXPECT_NE(read_all(config()).find("\"agent_id\": \"agent-42\""), std::string::npos);
  if (!test::agent_is_windows_build()) {  // the Windows file's access list: docs/WINDOWS.md
    struct stat st{};
    ASSERT_EQ(::stat((config() + ".bak").c_str(), &st), 0);
    // The old file was created by std::ofstream with the usual default mode, so 0600 here is not
    // simply what it had before. The backup still holds an old token and needs the same protection
    // as the new file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// A control URL whose scheme does not match the server: the error says what was expected and what
// came, and which scheme to use.
TEST_F(LoginTest, SchemeThatDoesNotMatchTheServerSaysWhichToUse) {
  {
    // The block ends this control plane before the TLS half starts.
    LocalControl plain({"--auto-approve-after", "0"});
    const std::string url = "https://127.0.0.1:" + std::to_string(plain.port());
    auto r = login(url);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_NE(r.err.find("use http:// in the control URL"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(plain.port())), std::string::npos) << r.err;
  }
  auto pair = tls::generate_self_signed_server({"localhost"}, {"127.0.0.1"}).value();
  // The server is given a pointer to the key pair, so the pair is declared first and is destroyed
  // after it.
  test::TlsTestServer secure(&pair);
  const auto started = std::chrono::steady_clock::now();
  auto r = login("http://127.0.0.1:" + std::to_string(secure.port()));
  // A plain HTTP client and a TLS server could each wait for the other. The bound makes sure that
  // the mismatch is recognised from the reply and not by a long timeout.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  EXPECT_EQ(r.exit_status, 1);
  EXPECT_NE(r.err.find("127.0.0.1:" + std::to_string(secure.port()) +
                       " answered with TLS, not the plain HTTP that http:// asks for; use https:// in the control URL"),
            std::string::npos)
      << r.err;
  // Covers both halves, as they share one configuration path.
  EXPECT_FALSE(std::filesystem::exists(config()));
}

// A control plane in trouble during polling is reported once with its status and body, not
// silently and not at every poll.
TEST_F(LoginTest, ServerErrorsDuringPollingAreSaidOnce) {
  // Seven seconds leave room for several polls that all get the 503; with a single poll, the check
  // for one warning would prove nothing.
  LocalControl control({"--poll-status", "503", "--expires-in", "7"});
  auto r = login(control.url());
  EXPECT_EQ(r.exit_status, 1);
  // The poll warning goes to standard output, so standard error holds just the final reason.
  EXPECT_EQ(r.err, "Error: pairing timed out waiting for approval\n");
  const std::string warn = " WARN The control plane answered a poll with HTTP 503, polling again: ";
  const auto at = r.out.find(warn);
  // Must come before the comparison below: with no warning at all, find and rfind would both give
  // npos and look equal.
  ASSERT_NE(at, std::string::npos) << r.out;
  EXPECT_EQ(at, r.out.rfind(warn)) << "three polls, one line:\n" << r.out;
}

// A control-plane stand-in that answers the first request with `start` and then `filler` over and
// over, as long as the client reads (at most `cap` bytes, so that a client without a limit ends
// too).
class EndlessAnswer {
 public:
  static constexpr std::size_t DEFAULT_CAP = 256u * 1024 * 1024;

  EndlessAnswer(std::string start, std::string filler, std::size_t cap = DEFAULT_CAP)
      : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}) {
    thread_ = std::thread([this, start = std::move(start), filler = std::move(filler), cap] {
      pollfd p{acceptor_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 20000) != 1) return;
      asio::ip::tcp::socket socket = acceptor_.accept();
      const int fd = socket.native_handle();
      timeval limit{5, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
      std::string request;
      char buffer[4096];
      while (request.find("}") == std::string::npos) {  // the request's JSON body ends with a brace
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return;
        request.append(buffer, static_cast<std::size_t>(n));
      }
      std::string_view next = start;
      std::size_t sent = 0;
      while (sent < cap) {
        const ssize_t n = ::send(fd, next.data(), next.size(), MSG_NOSIGNAL);
        if (n <= 0) break;  // the client hung up (or stopped reading for seconds)
        sent += static_cast<std::size_t>(n);
        next.remove_prefix(static_cast<std::size_t>(n));
        if (next.empty()) next = filler;
      }
    });
  }
  ~EndlessAnswer() { thread_.join(); }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(acceptor_.local_endpoint().port()); }

 private:
  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::thread thread_;
};

// A control plane that never ends its answer: `login` stops reading at the limit of the head or
// the body, says so, and its memory stays where a normal pairing leaves it.
TEST_F(LoginTest, AnEndlessAnswerIsRefusedAtItsLimitWithFlatMemory) {
  LocalControl normal_control({"--auto-approve-after", "0"});
  const auto normal = login(normal_control.url());
  ASSERT_EQ(normal.exit_status, 0) << normal.err;
  std::filesystem::remove(config());

  struct Case {
    const char* part;
    std::string start;
    std::string filler;
  };
  const Case cases[] = {
      {"body", "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"deviceCode\":\"", std::string(16384, 'x')},
      {"head", "HTTP/1.1 200 OK\r\n", "X-Filler: " + std::string(1000, 'a') + "\r\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.part);
    auto server = std::make_unique<EndlessAnswer>(c.start, c.filler);
    const auto r = login(server->url());
    server.reset();  // ends once the client has hung up
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_status, 1);
    EXPECT_EQ(r.out, "");
    // An agent without a limit quotes the whole answer in its error: only its start is shown.
    const std::string said = r.err.size() > 1000 ? r.err.substr(0, 300) + "..." : r.err;
    EXPECT_EQ(said, std::string("Error: the control plane's answer is too large: its ") + c.part +
                         " passed 64 KiB, far more than a pairing answer needs; check --control-url "
                         "(VELMORA_CONTROL_URL)\n");
    // Within a few MiB of what a whole pairing takes: the answer was never held.
    EXPECT_LT(r.max_rss_kib, normal.max_rss_kib + 8 * 1024) << "a normal pairing peaked at " << normal.max_rss_kib << " KiB";
    EXPECT_FALSE(std::filesystem::exists(config()));
  }
}

// Plain http:// would carry the token, the Edge's address and the CA to trust in the clear: only a
// control plane on this machine may be reached that way, and nothing is sent to any other.
TEST_F(LoginTest, PlainHttpIsOnlyForAControlPlaneOnThisMachine) {
  LocalControl control({"--auto-approve-after", "0"});
  const std::string port = std::to_string(control.port());
  // On Linux 0.0.0.0 reaches this machine too, which lets the refusal be shown without any
  // network: the URL does not say "this machine", so it is refused like every other address.
  auto refused = login("http://0.0.0.0:" + port);
  EXPECT_EQ(refused.exit_status, 1);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err,
            "Error: plain http:// is only accepted for a control plane on this machine (a loopback address or "
            "localhost), not for 0.0.0.0: use https:// in the control URL\n");
  EXPECT_FALSE(control.logged("started", 300ms));
  EXPECT_FALSE(std::filesystem::exists(config()));

  auto by_name = login("http://localhost:" + port);
  EXPECT_EQ(by_name.exit_status, 0) << by_name.err;
  EXPECT_TRUE(std::filesystem::exists(config()));
}

}  // namespace
}  // namespace velmora
