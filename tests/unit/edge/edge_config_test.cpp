/*
 * Checks how the edge's JSON configuration is read, from an empty object with its defaults to a
 * full one. Relative paths are resolved against the base directory passed to the parser. Input
 * that is misspelt, out of range or contradictory is refused with a message that names the
 * problem. Tunnels can also be written back to JSON and parsed again without loss.
 */
#include "edge_config.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace velmora::edge {
namespace {

// An empty object is a complete configuration: the edge listens on loopback, the admin endpoint is
// off, and there are no tokens or tunnels. The default certificate names match that loopback
// address.
TEST(EdgeConfig, EmptyObjectGivesTheDefaults) {
  auto config = parse_edge_config("{}", "/base");
  ASSERT_TRUE(config) << config.error().message();
  EXPECT_EQ(config->listen, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 7000));
  EXPECT_EQ(config->node_id, "local-edge");
  EXPECT_TRUE(config->tokens.empty());
  EXPECT_TRUE(config->tunnels.empty());
  // The default state directory is relative too, so it ends up below the base.
  EXPECT_EQ(config->state_dir, std::filesystem::path("/base/edge-state"));
  EXPECT_FALSE(config->admin);
  EXPECT_EQ(config->tls.dns_names, std::vector<std::string>{"localhost"});
  EXPECT_EQ(config->tls.ip_addresses, std::vector<std::string>{"127.0.0.1"});
}

// The first tunnel sets its optional keys and the second leaves them out, so the two together
// cover given and default values.
TEST(EdgeConfig, FullConfigurationIsRead) {
  auto config = parse_edge_config(R"({
    "listen": "[::1]:7443", "node_id": "n1", "tokens": ["a", "b"], "state_dir": "st", "admin": "127.0.0.1:0",
    "tls": {"cert_file": "/etc/c.pem", "key_file": "k.pem", "dns_names": ["edge.test"], "ip_addresses": []},
    "tunnels": [
      {"tunnel_id": 4294967295, "protocol": "minecraft_java", "local_port": 25565, "public_host": "p.test",
       "public_port": 25565, "proxy_protocol_v2": true, "listen": "127.0.0.2:25600"},
      {"tunnel_id": 2, "protocol": "minecraft_bedrock", "local_port": 19132, "public_host": "q.test", "public_port": 1}
    ]})",
                                  "/base");
  ASSERT_TRUE(config) << format_error_chain(config.error());
  EXPECT_EQ(config->listen, asio::ip::udp::endpoint(asio::ip::make_address("::1"), 7443));
  EXPECT_EQ(config->tokens, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(config->state_dir, std::filesystem::path("/base/st"));
  // Port 0 is accepted for the admin endpoint and kept as it is.
  EXPECT_EQ(config->admin->port(), 0);
  // An absolute path ignores the base directory, whereas the relative key file below is joined to
  // it.
  EXPECT_EQ(*config->tls.cert_file, std::filesystem::path("/etc/c.pem"));
  EXPECT_EQ(*config->tls.key_file, std::filesystem::path("/base/k.pem"));
  ASSERT_EQ(config->tunnels.size(), 2u);
  const auto& java = config->tunnels[0];
  // 4294967295 is the largest 32-bit id and must come through unchanged; one more is refused in
  // the test below.
  EXPECT_EQ(java.assignment, (protocol::AgentTunnelAssignment{4294967295u, protocol::GameProtocol::MinecraftJava, 25565,
                                                              "p.test", 25565, true}));
  EXPECT_EQ(java.player_host, asio::ip::make_address("127.0.0.2"));
  EXPECT_EQ(java.player_port, 25600);
  const auto& bedrock = config->tunnels[1];
  EXPECT_EQ(bedrock.assignment.protocol, protocol::GameProtocol::MinecraftBedrock);
  EXPECT_FALSE(bedrock.assignment.proxy_protocol_v2);
  EXPECT_EQ(bedrock.player_host, asio::ip::make_address("127.0.0.1"));
  // With no "listen" key, the tunnel gets the loopback address and port 0, not its public port,
  // which is 1 here.
  EXPECT_EQ(bedrock.player_port, 0);
}

TEST(EdgeConfig, RefusesWhatWouldSilentlyMisbehave) {
  // These are the fields of a valid tunnel without its braces, so that a case can append a key or
  // repeat the whole tunnel.
  const std::string tunnel = R"("tunnel_id": 1, "protocol": "minecraft_java", "local_port": 1, "public_host": "h", "public_port": 1)";
  struct Case {
    const char* name;
    std::string text;
    // This part is searched for in the whole error chain, so the outer context may change without
    // breaking the test.
    const char* message_part;
  };
  // Numbers are tried just outside their range: port 65536 is one above the highest port and id
  // 4294967296 is 2 to the power of 32. An IPv6 address needs brackets, since in "::1:7000" the
  // port can't be told from the address. The duplicate case lists two tunnels that are valid on
  // their own, so the refusal comes from comparing them.
  const Case cases[] = {
      {"not json", "{", "not valid JSON"},
      {"not an object", "[]", "must be a JSON object"},
      {"misspelt key", R"({"tokenz": []})", "unknown key \"tokenz\""},
      {"misspelt tunnel key", "{\"tunnels\": [{" + tunnel + ", \"proxy\": true}]}", "unknown key \"proxy\""},
      {"host name instead of address", R"({"listen": "localhost:7000"})", "invalid \"listen\""},
      {"unbracketed IPv6", R"({"listen": "::1:7000"})", "invalid \"listen\""},
      {"port too large", R"({"listen": "127.0.0.1:65536"})", "no valid port"},
      {"admin beyond loopback", R"({"admin": "0.0.0.0:7001"})", "loopback"},
      {"token not a text", R"({"tokens": [1]})", "list of texts"},
      {"missing tunnel field", R"({"tunnels": [{"tunnel_id": 1, "protocol": "minecraft_java"}]})", "missing \"local_port\""},
      {"protocol in another spelling", "{\"tunnels\": [{" + std::string(R"("tunnel_id": 1, "protocol": "MinecraftJava", "local_port": 1, "public_host": "h", "public_port": 1)") + "}]}", "must be \"minecraft_java\""},
      {"negative port", "{\"tunnels\": [{" + std::string(R"("tunnel_id": 1, "protocol": "minecraft_java", "local_port": -1, "public_host": "h", "public_port": 1)") + "}]}", "\"local_port\""},
      {"tunnel id past 32 bits", "{\"tunnels\": [{" + std::string(R"("tunnel_id": 4294967296, "protocol": "minecraft_java", "local_port": 1, "public_host": "h", "public_port": 1)") + "}]}", "\"tunnel_id\""},
      {"same tunnel id twice", "{\"tunnels\": [{" + tunnel + "}, {" + tunnel + "}]}", "tunnel_id 1 appears twice"},
      {"certificate without key", R"({"tls": {"cert_file": "c.pem"}})", "go together"},
  };
  for (const auto& c : cases) {
    auto config = parse_edge_config(c.text, "/base");
    // An accepted case ends the test here, before its absent error would be read.
    ASSERT_FALSE(config) << c.name;
    EXPECT_NE(format_error_chain(config.error()).find(c.message_part), std::string::npos)
        << c.name << ": " << format_error_chain(config.error());
  }
}

TEST(EdgeConfig, TunnelJsonReadsBackAsTheSameTunnel) {
  // The values differ from the defaults, with the PROXY flag on and a listen address set, so a
  // field lost on the way would show up in the comparison.
  EdgeTunnel tunnel{{9, protocol::GameProtocol::MinecraftBedrock, 19132, "b.test", 19133, true},
                    asio::ip::make_address("::1"), 40000};
  // The parser takes a list of tunnels, so the single object is wrapped in an array.
  auto text = nlohmann::json::array({tunnel_json(tunnel)});
  // The IPv6 address is written with brackets, the form that the parser requires.
  EXPECT_EQ(text[0]["listen"], "[::1]:40000");
  auto back = parse_edge_tunnels(text);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->at(0), tunnel);
}

}  // namespace
}  // namespace velmora::edge
