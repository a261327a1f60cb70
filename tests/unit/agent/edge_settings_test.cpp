#include "config/edge_settings.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "support/run_awaitable.hpp"

namespace velmora::agent {
namespace {

SavedAgentConfig saved_config(std::string edge_addr = "198.51.100.9:7443") {
  SavedAgentConfig c;
  c.agent_id = "agent-1";
  c.token = "saved-token";
  c.edge_addr = std::move(edge_addr);
  c.server_name = "edge-1.example.net";
  c.ca_cert_pem = "saved pem";
  return c;
}

Result<EdgeSettings> resolve(RunArgs args, std::optional<SavedAgentConfig> saved) {
  auto result = test::run_awaitable(resolve_edge_settings(std::move(args), std::move(saved)));
  if (!result) return fail("did not finish");
  return std::move(*result);
}

struct SettingsCase {
  const char* name;
  std::optional<std::string> edge;
  std::optional<std::string> server_name;
  std::optional<std::string> token;
  std::optional<SavedAgentConfig> saved;
  // Expected on success:
  std::string addr;  // socket address text, or "loopback:PORT" for a resolved localhost
  std::string expected_server_name;
  std::string expected_token;
  // Expected on failure (message, and whether a cause must be kept):
  std::string error;
  bool error_has_cause = false;
};

std::string endpoint_text(const asio::ip::udp::endpoint& ep) {
  if (ep.address().is_loopback()) return "loopback:" + std::to_string(ep.port());
  if (ep.address().is_v6()) return "[" + ep.address().to_string() + "]:" + std::to_string(ep.port());
  return ep.address().to_string() + ":" + std::to_string(ep.port());
}

const std::string MISSING_EDGE = "missing --edge (run `velmora-agent login` first or pass --edge)";
const std::string MISSING_TOKEN = "missing --token (run `velmora-agent login` first or pass --token)";

TEST(ResolveEdgeSettings, MergesOptionsAndSavedConfiguration) {
  const SettingsCase cases[] = {
      {"ipv4 literal names itself", "203.0.113.7:7000", {}, "tok", {}, "203.0.113.7:7000", "203.0.113.7", "tok"},
      {"bracketed ipv6 literal", "[2001:db8::5]:7000", {}, "tok", {}, "[2001:db8::5]:7000", "2001:db8::5", "tok"},
      {"literal takes the saved name", "203.0.113.7:7000", {}, {}, saved_config(), "203.0.113.7:7000",
       "edge-1.example.net", "saved-token"},
      {"host name beats the saved name", "localhost:7000", {}, {}, saved_config(), "loopback:7000", "localhost",
       "saved-token"},
      {"server name option beats everything", "203.0.113.7:7000", "pinned.example.net", "tok", saved_config(),
       "203.0.113.7:7000", "pinned.example.net", "tok"},
      {"saved edge when no option", {}, {}, {}, saved_config(), "198.51.100.9:7443", "edge-1.example.net",
       "saved-token"},
      {"token option beats the saved one", {}, {}, "option-token", saved_config(), "198.51.100.9:7443",
       "edge-1.example.net", "option-token"},
      {"resolved host without config", "localhost:7000", {}, "tok", {}, "loopback:7000", "localhost", "tok"},
      {"missing edge even with a token", {}, {}, "tok", {}, "", "", "", MISSING_EDGE},
      {"missing token after resolving", "localhost:7000", {}, {}, {}, "", "", "", MISSING_TOKEN},
      {"missing token with a literal", "127.0.0.1:7000", {}, {}, {}, "", "", "", MISSING_TOKEN},
      {"no port", "edge.example.net", {}, "tok", {}, "", "", "", "failed to resolve edge address: edge.example.net",
       true},
      {"port not a number", "localhost:http", {}, "tok", {}, "", "", "",
       "failed to resolve edge address: localhost:http", true},
      {"port out of range", "127.0.0.1:70000", {}, "tok", {}, "", "", "",
       "failed to resolve edge address: 127.0.0.1:70000", true},
      {"empty saved edge", {}, {}, {}, saved_config(""), "", "", "", "failed to resolve edge address: ", true},
      {"name that does not resolve", "no-such-host.invalid:7000", {}, "tok", {}, "", "", "",
       "failed to resolve edge address: no-such-host.invalid:7000", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunArgs args;
    args.edge = c.edge;
    args.server_name = c.server_name;
    args.token = c.token;
    auto result = resolve(args, c.saved);
    if (!c.error.empty()) {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(result.error().message(), c.error);
      EXPECT_EQ(!result.error().causes().empty(), c.error_has_cause) << format_error_chain(result.error());
      continue;
    }
    ASSERT_TRUE(result.has_value()) << format_error_chain(result.error());
    EXPECT_EQ(endpoint_text(result->edge_addr), c.addr);
    EXPECT_EQ(result->server_name, c.expected_server_name);
    EXPECT_EQ(result->token, c.expected_token);
  }
}

TEST(ResolveEdgeSettings, FallsBackToLocalhostServerName) {
  // ":7000" has no host part; the resolver gives the loopback address for an empty host, and with
  // no option and no saved configuration nothing else names the Edge.
  RunArgs args;
  args.edge = ":7000";
  args.token = "tok";
  auto result = resolve(args, std::nullopt);
  ASSERT_TRUE(result) << format_error_chain(result.error());
  EXPECT_EQ(result->server_name, "localhost");
}

TEST(ResolveEdgeSettings, PassesRunOptionsThrough) {
  RunArgs args;
  args.edge = "203.0.113.7:7000";
  args.token = "tok";
  args.local_host = asio::ip::make_address("::1");
  args.insecure_skip_verify = true;
  auto result = resolve(args, std::nullopt);
  ASSERT_TRUE(result);
  EXPECT_EQ(result->local_host, asio::ip::make_address("::1"));
  EXPECT_TRUE(result->insecure_skip_verify);
  EXPECT_EQ(result->probe_interval, std::chrono::seconds(30));
  EXPECT_FALSE(result->ca_cert_pem.has_value());
}

class CaCertFile : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("velmora-ca-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::filesystem::path write(const std::string& name, const std::string& bytes) {
    auto path = dir_ / name;
    std::ofstream(path, std::ios::binary) << bytes;
    return path;
  }
  std::filesystem::path dir_;
};

TEST_F(CaCertFile, OptionFileIsReadWholeAndBeatsSavedPem) {
  const std::string pem = "-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----\n";
  RunArgs args;
  args.edge = "203.0.113.7:7000";
  args.ca_cert = write("ca.pem", pem);
  auto result = resolve(args, saved_config());
  ASSERT_TRUE(result) << format_error_chain(result.error());
  EXPECT_EQ(result->ca_cert_pem, pem);

  args.ca_cert.reset();
  auto from_saved = resolve(args, saved_config());
  ASSERT_TRUE(from_saved);
  EXPECT_EQ(from_saved->ca_cert_pem, "saved pem");
}

TEST_F(CaCertFile, UnreadableFileFailsNamingThePath) {
  RunArgs args;
  args.edge = "203.0.113.7:7000";
  args.token = "tok";
  for (const auto& path : {dir_ / "missing.pem", write("latin1.pem", "caf\xe9\n"), dir_}) {
    SCOPED_TRACE(path.string());
    args.ca_cert = path;
    auto result = resolve(args, std::nullopt);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message(), "failed to read CA cert PEM: " + path.string());
    EXPECT_FALSE(result.error().causes().empty());
  }
}

TEST_F(CaCertFile, FileThatTrustsNothingIsRefusedNamingIt) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string message_start;
  };
  const std::string key = "-----BEGIN PRIVATE KEY-----\nMIIB\n-----END PRIVATE KEY-----\n";
  const Case cases[] = {
      {"empty", "", "the CA file {} holds no certificate: --ca-cert (or VELMORA_CA_CERT_PEM)"},
      {"only a key", key, "the CA file {} holds no certificate"},
      {"a certificate without its end", "-----BEGIN CERTIFICATE-----\nMIIB\n", "the CA file {} is not PEM text"},
  };
  RunArgs args;
  args.edge = "203.0.113.7:7000";
  args.token = "tok";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    args.ca_cert = write("ca.pem", c.bytes);
    args.insecure_skip_verify = false;
    auto result = resolve(args, std::nullopt);
    ASSERT_FALSE(result);
    std::string expected = c.message_start;
    expected.replace(expected.find("{}"), 2, args.ca_cert->string());
    EXPECT_TRUE(result.error().message().starts_with(expected)) << result.error().message();
    // Nothing is verified then, so the file does not matter.
    args.insecure_skip_verify = true;
    EXPECT_TRUE(resolve(args, std::nullopt));
  }
}

TEST(SocketAddressLiteral, AcceptsOnlyAddressAndPort) {
  struct Case {
    const char* text;
    std::optional<std::string> expected;
  };
  const Case cases[] = {
      {"203.0.113.7:7000", "203.0.113.7:7000"},
      {"[2001:db8::5]:7000", "[2001:db8::5]:7000"},
      {"[::1]:0", "loopback:0"},
      {"203.0.113.7", {}},
      {"203.0.113.7:", {}},
      {"203.0.113.7:65536", {}},
      {"203.0.113.7:+70", {}},
      {"2001:db8::5:7000", {}},
      {"[2001:db8::5]", {}},
      {"[203.0.113.7]:7000", {}},
      {"edge.example.net:7000", {}},
      {"localhost:7000", {}},
  };
  for (const auto& c : cases) {
    auto parsed = parse_socket_address_literal(c.text);
    EXPECT_EQ(parsed ? std::optional(endpoint_text(*parsed)) : std::nullopt, c.expected) << c.text;
  }
}

}  // namespace
}  // namespace velmora::agent
