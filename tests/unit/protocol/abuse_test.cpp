/*
 * Checks how the opening bytes of traffic are matched against protocols that are not games, using
 * one table of inputs with the protocol name expected for each, or none. Most of the rows sit in
 * pairs around a limit, so that an input which matches stands beside one that just fails to. Each
 * row goes through detect_forbidden_protocol on its own, with no state carried over. A second test
 * fixes the message built from the name.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "bytes_helpers.hpp"
#include "velmora/protocol/abuse.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::protocol {
namespace {

using namespace test;

// An empty protocol means that the input must pass without a finding.
struct ScreeningCase {
  const char* name;
  Bytes input;
  std::optional<std::string> protocol;  // the name carried by ForbiddenProtocol, or none
};

TEST(ScreeningTest, NamesTheProtocolByItsOpeningBytes) {
  const Bytes wg_head = bytes({0x01, 0x00, 0x00, 0x00});
  // The lengths follow from the formats. A SOCKS5 greeting is two bytes plus one per method, with
  // 1 to 16 methods accepted: count 0x10 needs 18 bytes, while 0x11 with its 19 bytes is let
  // through. A WireGuard initiation must be exactly 148 bytes. TLS is recognised at the sixth
  // byte, the handshake type, which must be 1 for a client hello, so five bytes are not enough.
  const ScreeningCase cases[] = {
      {"empty", {}, std::nullopt},
      {"two bytes", text("GE"), std::nullopt},
      {"http status line", text("HTTP/1.1 400 Bad Request\r\n"), "http"},
      {"http request line", text("GET / HTTP/1.1\r\n"), "http"},
      {"every method", text("OPTIONS * HTTP/1.1\r\n"), "http"},
      {"connect method", text("CONNECT a:443 HTTP/1.1\r\n"), "http"},
      {"GET without its space", text("GET"), std::nullopt},
      {"method without separator", text("GETTING"), std::nullopt},
      {"lower-case request line", text("get / HTTP/1.1\r\n"), std::nullopt},
      {"prefix longer than input", text("POST"), std::nullopt},
      {"ssh identification", text("SSH-2.0-OpenSSH_9.2p1\r\n"), "ssh"},
      {"SSH alone", text("SSH"), std::nullopt},
      {"tls client hello", bytes({0x16, 0x03, 0x01, 0x00, 0x05, 0x01}), "tls"},
      {"tls 1.3 record version", bytes({0x16, 0x03, 0x04, 0x00, 0x05, 0x01, 0x00}), "tls"},
      {"tls server hello", bytes({0x16, 0x03, 0x01, 0x00, 0x05, 0x02}), std::nullopt},
      {"tls unknown minor version", bytes({0x16, 0x03, 0x05, 0x00, 0x05, 0x01}), std::nullopt},
      {"tls record cut before type", bytes({0x16, 0x03, 0x01, 0x00, 0x05}), std::nullopt},
      {"socks5 one method", bytes({0x05, 0x01, 0x00}), "socks5"},
      {"socks5 two methods", bytes({0x05, 0x02, 0x00, 0x02}), "socks5"},
      {"socks5 one byte too many", bytes({0x05, 0x01, 0x00, 0x00}), std::nullopt},
      {"socks5 sixteen methods", padded(bytes({0x05, 0x10}), 18, 0x00), "socks5"},
      {"socks5 seventeen methods", padded(bytes({0x05, 0x11}), 19, 0x00), std::nullopt},
      {"socks5 zero methods", bytes({0x05, 0x00, 0x00}), std::nullopt},
      {"wireguard initiation", padded(wg_head, 148), "wireguard"},
      {"wireguard one byte short", padded(wg_head, 147), std::nullopt},
      {"wireguard one byte long", padded(wg_head, 149), std::nullopt},
      {"wireguard size, other type", padded(bytes({0x02, 0x00, 0x00, 0x00}), 148), std::nullopt},
      {"minecraft status response",
       concat({bytes({0x0F, 0x00, 0x0D}), text(R"({"a":"b"}    )")}), std::nullopt},
      {"raknet pong", padded(bytes({0x1C}), 40, 0x00), std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = detect_forbidden_protocol(c.input);
    if (!c.protocol) {
      // The message is built just when the expectation fails, and then found holds a value, so
      // reading it here is valid.
      EXPECT_FALSE(found.has_value()) << c.name << ": " << found->message();
      continue;
    }
    // Stops before the lines below read a finding that is not there.
    ASSERT_TRUE(found.has_value()) << c.name;
    EXPECT_EQ(found->kind(), GameTrafficError::Kind::ForbiddenProtocol) << c.name;
    EXPECT_EQ(found->text(), *c.protocol) << c.name;
  }
}

TEST(ScreeningTest, DisplayNamesTheProtocol) {
  auto found = detect_forbidden_protocol(text("SSH-2.0-x\r\n"));
  ASSERT_TRUE(found);
  EXPECT_EQ(found->message(), "forbidden non-game protocol detected: ssh");
}

}  // namespace
}  // namespace velmora::protocol
