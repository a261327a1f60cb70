// Decoding the control plane's replies and turning an approval into the saved credentials.
#include <gtest/gtest.h>

#include "pairing/pairing.hpp"

namespace velmora::agent {
namespace {

// The keys come in another order than the fields and an unknown nested object is skipped. The
// lifetime is the largest 64-bit value: passing it through a double would round it up by one and
// out of range, so it must be read as an integer.
TEST(PairingRepliesTest, PendingPairingDecodes) {
  auto got = decode_pending_pairing(
      R"({"expiresInSec":18446744073709551615,"extra":{"deep":[1,{"x":null}]},"userCode":"AB-12",)"
      R"("verifyUrl":"https://cp/pair","deviceCode":"dev"})");
  ASSERT_TRUE(got.has_value()) << got.error().message();
  EXPECT_EQ(*got, (PendingPairing{"dev", "AB-12", "https://cp/pair", 18446744073709551615u}));
}

TEST(PairingRepliesTest, PendingPairingRefusals) {
  struct Case {
    const char* text;
    const char* error;  // a part of the message
  };
  // The lifetime must be an unsigned whole number: a negative number, a fraction and a quoted
  // number are refused by field name. For a required field null is a wrong type, not an absence,
  // so its message differs from the one for a missing key.
  const Case cases[] = {
      {R"({"userCode":"u","verifyUrl":"v","expiresInSec":5})", "missing field `deviceCode`"},
      {R"({"deviceCode":"d","deviceCode":"e","userCode":"u","verifyUrl":"v","expiresInSec":5})",
       "duplicate field `deviceCode`"},
      {R"({"deviceCode":"d","userCode":"u","verifyUrl":"v","expiresInSec":-1})", "field `expiresInSec`"},
      {R"({"deviceCode":"d","userCode":"u","verifyUrl":"v","expiresInSec":1.5})", "field `expiresInSec`"},
      {R"({"deviceCode":"d","userCode":"u","verifyUrl":"v","expiresInSec":"5"})", "field `expiresInSec`"},
      {R"({"deviceCode":null,"userCode":"u","verifyUrl":"v","expiresInSec":5})", "field `deviceCode`"},
      {R"({"deviceCode":7,"userCode":"u","verifyUrl":"v","expiresInSec":5})", "field `deviceCode`"},
      {R"([])", "expected a pending pairing object"},
      {R"({"deviceCode":"d")", "parse error"},
      {"", "parse error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = decode_pending_pairing(c.text);
    ASSERT_FALSE(got.has_value());
    EXPECT_NE(got.error().message().find(c.error), std::string::npos) << got.error().message();
  }
}

TEST(PairingRepliesTest, TrailingBytesAfterNulRefused) {
  // The length is given because a plain literal would end at the NUL and leave valid JSON. The
  // object takes 20 bytes, the NUL is the 21st and the stray brace the 22nd; a parser stopping at
  // the NUL would never notice that brace.
  const std::string text("{\"status\":\"pending\"}\0{", 22);
  auto got = decode_poll_response(text);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "invalid NUL byte in JSON text");
}

TEST(PairingRepliesTest, PollResponses) {
  auto full = decode_poll_response(
      R"({"caCertPem":"PEM","status":"approved","agentId":"a1","token":"t","edgeAddr":"e:1","serverName":"s","x":1})");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(*full, (PairingPollResponse{"approved", "a1", "t", "e:1", "s", "PEM"}));

  // For optional fields null means the same as leaving the key out, so the result equals a
  // response holding nothing but a status.
  auto nulls = decode_poll_response(R"({"status":"pending","agentId":null,"token":null})");
  ASSERT_TRUE(nulls.has_value()) << nulls.error().message();
  EXPECT_EQ(*nulls, PairingPollResponse{"pending"});

  // The status is the one required field and may not be null. An optional field may be absent or
  // null, but a value of another type is refused instead of being dropped.
  for (const char* bad : {R"({"agentId":"a"})", R"({"status":null})", R"({"status":"approved","token":1})",
                          R"({"status":"a","status":"b"})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decode_poll_response(bad).has_value());
  }
}

// The id and token are copied; the rest follows from fallbacks. Without an Edge address both
// address and server name point to 127.0.0.1. Otherwise an absent or empty server name is taken
// from the host before the port, with IPv6 brackets removed, so `[2001:db8::5]:7443` gives
// `2001:db8::5`. No colon or an empty host gives `localhost`.
TEST(PairingRepliesTest, ApprovalToSavedConfig) {
  struct Case {
    const char* name;
    PairingPollResponse approval;
    const char* verify_url;
    SavedAgentConfig expected;
  };
  // Id and token stay fixed, so a row shows just the values that steer the fallbacks.
  const auto approval = [](std::optional<std::string> edge, std::optional<std::string> server,
                           std::optional<std::string> ca = std::nullopt) {
    return PairingPollResponse{"approved", "agent-1", "tok", std::move(edge), std::move(server), std::move(ca)};
  };
  const Case cases[] = {
      {"only id and token", approval({}, {}), "no-scheme", {"agent-1", "tok", "127.0.0.1:7443", "127.0.0.1", {}, {}}},
      {"host name from the Edge address", approval("edge.example.net:7443", {}), "https://cp.example/pair?c=1#top",
       {"agent-1", "tok", "edge.example.net:7443", "edge.example.net", {}, "https://cp.example"}},
      {"brackets removed", approval("[2001:db8::5]:7443", {}), "http://cp:8080?x",
       {"agent-1", "tok", "[2001:db8::5]:7443", "2001:db8::5", {}, "http://cp:8080"}},
      {"no colon", approval("edgehost", {}), "https:///path", {"agent-1", "tok", "edgehost", "localhost", {}, {}}},
      {"empty Edge address kept", approval("", {}), "", {"agent-1", "tok", "", "localhost", {}, {}}},
      {"empty host before the port", approval(":7443", {}), "", {"agent-1", "tok", ":7443", "localhost", {}, {}}},
      {"empty server name replaced", approval("e.net:1", ""), "", {"agent-1", "tok", "e.net:1", "e.net", {}, {}}},
      {"server name given", approval("e.net:1", "edge.tls"), "", {"agent-1", "tok", "e.net:1", "edge.tls", {}, {}}},
      {"empty CA is none", approval("e:1", "s", ""), "", {"agent-1", "tok", "e:1", "s", {}, {}}},
      {"CA kept", approval("e:1", "s", "PEM"), "", {"agent-1", "tok", "e:1", "s", "PEM", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PendingPairing pending{"dev", "code", c.verify_url, 60};
    auto got = saved_config_from_approval(c.approval, pending);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(*got, c.expected);
  }
}

// The check is for presence, not content: an approval lacking either value is refused with the
// field's name, while empty strings pass through unchanged.
TEST(PairingRepliesTest, ApprovalWithoutIdOrToken) {
  PendingPairing pending{"dev", "code", "https://cp/pair", 60};
  PairingPollResponse no_id{"approved", {}, "tok"};
  PairingPollResponse no_token{"approved", "a", {}};
  PairingPollResponse empty_values{"approved", "", ""};
  EXPECT_EQ(saved_config_from_approval(no_id, pending).error().message(), "missing agentId in approval");
  EXPECT_EQ(saved_config_from_approval(no_token, pending).error().message(), "missing token in approval");
  auto empty = saved_config_from_approval(empty_values, pending);
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(empty->agent_id, "");
  EXPECT_EQ(empty->token, "");
}

}  // namespace
}  // namespace velmora::agent
