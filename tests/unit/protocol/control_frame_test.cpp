/*
 * Checks that control frames become length-prefixed JSON and come back unchanged, and that
 * malformed JSON is refused with a short, telling message. Encoder output is compared byte for
 * byte with literal JSON to which a helper adds the prefix, while the decoder is handed the JSON
 * alone. Tables cover chosen edge cases, and a seeded generator then drives both directions
 * together. Further tests pin the debug text, which must hide the token, and the names of the
 * kinds.
 */
#include "velmora/protocol/control_frame.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace velmora::protocol {
namespace {

// Gives a view without copying, so the text has to outlive the call that uses it. The size comes
// from the view, so NUL bytes inside a case are passed on too.
std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// The prefix is the JSON length in four bytes, highest first, and does not count itself. The 25
// bytes of {"type":"ping","ts_ms":0} give 00 00 00 19.
std::vector<std::uint8_t> wire(std::string_view json) {
  std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(json.size() >> 24), static_cast<std::uint8_t>(json.size() >> 16),
                                   static_cast<std::uint8_t>(json.size() >> 8), static_cast<std::uint8_t>(json.size())};
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

// Only the id varies. Both ports are 25565, so this helper cannot reveal the two being swapped;
// the Bedrock entry below, with 19132 and 19133, can.
AgentTunnelAssignment java_tunnel(std::uint32_t id) {
  return {id, GameProtocol::MinecraftJava, 25565, "play.example.net", 25565, false};
}

TEST(ControlFrameEncode, WritesTheExactWireForm) {
  struct Case {
    const char* name;
    ControlFrame frame;
    std::string_view json;
  };
  // The type tag is written first and the other keys in a fixed order, because the comparison is
  // with exact bytes. The limits 2^32-1 and 2^64-1 must keep all their digits, which a detour
  // through a double would lose for the larger one. Control characters below 0x20 are escaped,
  // while 0x7f and the UTF-8 bytes of é go out as they are.
  const Case cases[] = {
      {"ping", frames::Ping{0}, R"({"type":"ping","ts_ms":0})"},
      {"empty sync", frames::TunnelSync{}, R"({"type":"tunnel_sync","tunnels":[]})"},
      {"auth", frames::Auth{"tok", "0.1.0"}, R"({"type":"auth","token":"tok","agent_version":"0.1.0"})"},
      {"auth_ok",
       frames::AuthOk{"edge-1", {java_tunnel(1), {2, GameProtocol::MinecraftBedrock, 19132, "b.example.net", 19133, true}}},
       R"({"type":"auth_ok","edge_node_id":"edge-1","tunnels":[)"
       R"({"tunnel_id":1,"protocol":"minecraft_java","local_port":25565,"public_host":"play.example.net","public_port":25565,"proxy_protocol_v2":false},)"
       R"({"tunnel_id":2,"protocol":"minecraft_bedrock","local_port":19132,"public_host":"b.example.net","public_port":19133,"proxy_protocol_v2":true}]})"},
      {"probe report", frames::ProbeReport{4294967295u, true, "ok"},
       R"({"type":"probe_report","tunnel_id":4294967295,"ok":true,"detail":"ok"})"},
      {"pong max", frames::Pong{18446744073709551615u}, R"({"type":"pong","ts_ms":18446744073709551615})"},
      {"escapes", frames::Revoke{"a\"b\\c\n\t\x01\x1f\x7f caf\xc3\xa9"},
       "{\"type\":\"revoke\",\"reason\":\"a\\\"b\\\\c\\n\\t\\u0001\\u001f\x7f caf\xc3\xa9\"}"},
      {"auth_err", frames::AuthErr{""}, R"({"type":"auth_err","reason":""})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto encoded = encode_control_frame(c.frame);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    EXPECT_EQ(*encoded, wire(c.json));
  }
  // The two examples everyone quotes, prefix spelled out.
  const auto ping = *encode_control_frame(frames::Ping{0});
  EXPECT_EQ(std::vector<std::uint8_t>(ping.begin(), ping.begin() + 4), (std::vector<std::uint8_t>{0x00, 0x00, 0x00, 0x19}));
  // Byte 3 is the lowest of the prefix: the empty tunnel_sync is 35 bytes long, which is 0x23.
  EXPECT_EQ((*encode_control_frame(frames::TunnelSync{}))[3], 0x23);
}

TEST(ControlFrameEncode, RefusesTextsThatAreNotUtf8) {
  // Five ways to break UTF-8: a byte that never occurs, a lead byte with nothing after it, an
  // encoded surrogate (U+D800), an overlong form of "/", and a value past U+10FFFF (U+110000).
  for (std::string bad : {"\xff", "ab\xc3", "\xed\xa0\x80", "\xc0\xaf", "\xf4\x90\x80\x80"}) {
    auto encoded = encode_control_frame(frames::ProbeReport{1, false, "x" + bad});
    ASSERT_FALSE(encoded.has_value());
    EXPECT_EQ(encoded.error().kind(), ProtocolError::Kind::Json);
    EXPECT_NE(encoded.error().message().find("`detail`"), std::string::npos) << encoded.error().message();
  }
  // The bad text sits in a list element here, and the message still has to name the inner field.
  auto bad_host = encode_control_frame(frames::TunnelSync{{{1, GameProtocol::MinecraftJava, 1, "\x80", 1, false}}});
  ASSERT_FALSE(bad_host.has_value());
  EXPECT_NE(bad_host.error().message().find("`public_host`"), std::string::npos);
}

struct Accepted {
  const char* name;
  std::string json;
  ControlFrame frame;
};

TEST(ControlFrameDecode, AcceptsStrictButTolerantForms) {
  // Nested 100,000 levels deep. A reader that called itself for each level would run out of stack,
  // even though the value is only skipped.
  const std::string deep = std::string(100000, '[') + std::string(100000, ']');
  // Keys the frame's kind does not use are treated like unknown ones: any shape, even repeated.
  // The tag may come last, so a field cannot be judged when it is met. Broken `tunnels` ahead of
  // "type":"ping" must not fail the frame.
  const Accepted cases[] = {
      {"tag after field", R"({"ts_ms":7,"type":"pong"})", frames::Pong{7}},
      {"unknown key skipped", R"({"type":"pong","ts_ms":7,"extra":{"a":[1,2]}})", frames::Pong{7}},
      {"other kinds' keys of any shape", R"({"type":"pong","ts_ms":7,"tunnels":5,"detail":null,"ok":"yes"})",
       frames::Pong{7}},
      {"other kinds' keys repeated", R"({"reason":1,"reason":2,"type":"pong","ts_ms":7})", frames::Pong{7}},
      {"unknown key repeated", R"({"type":"pong","x":1,"x":{},"ts_ms":7})", frames::Pong{7}},
      {"broken assignments under a key the kind does not use",
       R"({"tunnels":[{"tunnel_id":-1},7],"type":"ping","ts_ms":1})", frames::Ping{1}},
      {"largest u64", R"({"type":"ping","ts_ms":18446744073709551615})", frames::Ping{18446744073709551615u}},
      {"white space around", " \t\r\n{ \"type\" : \"ping\" , \"ts_ms\" : 3 }\n  \t\r\n", frames::Ping{3}},
      {"deeply nested unknown value", R"({"type":"ping","ts_ms":1,"x":)" + deep + "}", frames::Ping{1}},
      {"string escapes", R"({"type":"revoke","reason":"caf\u00e9 \"q\" \\ \ud83d\ude00 \/"})",
       frames::Revoke{"caf\xc3\xa9 \"q\" \\ \xf0\x9f\x98\x80 /"}},
      {"assignment members in any order with unknown keys",
       R"({"tunnels":[{"proxy_protocol_v2":true,"public_port":65535,"x":[{}],"public_host":"h","local_port":0,)"
       R"("protocol":"minecraft_bedrock","tunnel_id":4294967295}],"edge_node_id":"e","type":"auth_ok"})",
       frames::AuthOk{"e", {{4294967295u, GameProtocol::MinecraftBedrock, 0, "h", 65535, true}}}},
      {"empty list", R"({"type":"tunnel_sync","tunnels":[]})", frames::TunnelSync{}},
      {"probe report", R"({"type":"probe_report","detail":"d","ok":false,"tunnel_id":0})",
       frames::ProbeReport{0, false, "d"}},
      {"auth", R"({"agent_version":"0.1.0","token":"t","type":"auth"})", frames::Auth{"t", "0.1.0"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The decoder takes the JSON without the length prefix, so wire() is not used here.
    auto decoded = decode_control_frame(bytes_of(c.json));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
    EXPECT_EQ(*decoded, c.frame);
  }
}

struct Refused {
  const char* name;
  std::string json;
  // Looked for anywhere in the message, so a case need only name the field or a few telling words.
  std::string_view says;  // part of the reader's description
};

TEST(ControlFrameDecode, RefusesEverythingElseAsJsonErrors) {
  // Leaves out tunnel_id and proxy_protocol_v2, so a case can drop, repeat or break either one
  // while the rest of the assignment stays valid.
  const std::string assignment_tail = R"("protocol":"minecraft_java","local_port":1,"public_host":"h","public_port":1)";
  // For integers the written form counts as well as the value: -0, 7.0 and 1e3 are refused
  // although each is a whole number. Range cases lie one past the limit, such as 65536 for a port.
  // Element numbers and byte offsets count from zero: the pong text fills bytes 0 to 24, so a NUL
  // after it is at byte 25. The NULs are appended as characters because a literal would end at
  // one.
  const Refused cases[] = {
      {"missing field", R"({"type":"pong"})", "missing field `ts_ms`"},
      {"unknown tag", R"({"type":"hello"})", "unknown variant"},
      {"duplicate field", R"({"type":"pong","ts_ms":7,"ts_ms":8})", "duplicate field `ts_ms`"},
      {"duplicate type", R"({"type":"pong","type":"pong","ts_ms":7})", "duplicate field `type`"},
      {"missing type", R"({"ts_ms":7})", "missing field `type`"},
      {"type not a string", R"({"type":4,"ts_ms":7})", "`type`"},
      {"type an object", R"({"type":{},"ts_ms":7})", "`type`"},
      {"tag in other case", R"({"type":"Pong","ts_ms":7})", "unknown variant"},
      {"negative", R"({"type":"pong","ts_ms":-1})", "`ts_ms`"},
      {"negative zero", R"({"type":"pong","ts_ms":-0})", "`ts_ms`"},
      {"fraction", R"({"type":"pong","ts_ms":1.5})", "`ts_ms`"},
      {"zero fraction", R"({"type":"pong","ts_ms":7.0})", "`ts_ms`"},
      {"exponent", R"({"type":"pong","ts_ms":1e3})", "`ts_ms`"},
      {"past 64 bits", R"({"type":"pong","ts_ms":18446744073709551616})", "`ts_ms`"},
      {"number as string", R"({"type":"pong","ts_ms":"7"})", "`ts_ms`"},
      {"null", R"({"type":"pong","ts_ms":null})", "`ts_ms`"},
      {"tunnel id past 32 bits", R"({"type":"probe_report","tunnel_id":4294967296,"ok":true,"detail":""})", "`tunnel_id`"},
      {"bool as number", R"({"type":"probe_report","tunnel_id":1,"ok":1,"detail":""})", "`ok`"},
      {"text as number", R"({"type":"revoke","reason":5})", "`reason`"},
      {"text as array", R"({"type":"revoke","reason":["a"]})", "`reason`"},
      {"port past 16 bits", R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,"protocol":"minecraft_java","local_port":65536,"public_host":"h","public_port":1,"proxy_protocol_v2":false}]})",
       "`local_port`"},
      {"assignment lacks a field", R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,)" + assignment_tail + "}]}",
       "missing field `proxy_protocol_v2`"},
      {"assignment repeats a field",
       R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,"tunnel_id":1,)" + assignment_tail + R"(,"proxy_protocol_v2":false}]})",
       "duplicate field `tunnel_id`"},
      {"protocol variant name", R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,"protocol":"MinecraftJava","local_port":1,"public_host":"h","public_port":1,"proxy_protocol_v2":false}]})",
       "`protocol`"},
      {"protocol command-line text", R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,"protocol":"minecraft-java","local_port":1,"public_host":"h","public_port":1,"proxy_protocol_v2":false}]})",
       "`protocol`"},
      {"assignment value is a container",
       R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":[1],)" + assignment_tail + R"(,"proxy_protocol_v2":false}]})",
       "`tunnel_id`"},
      {"second assignment broken",
       R"({"type":"tunnel_sync","tunnels":[{"tunnel_id":1,)" + assignment_tail + R"(,"proxy_protocol_v2":false},{}]})",
       "element 1: missing field `tunnel_id`"},
      {"list not an array", R"({"type":"tunnel_sync","tunnels":{}})", "`tunnels`"},
      {"element not an object", R"({"type":"tunnel_sync","tunnels":[1]})", "`tunnels`"},
      {"element an array", R"({"type":"tunnel_sync","tunnels":[[]]})", "`tunnels`"},
      {"missing list", R"({"type":"auth_ok","edge_node_id":"e"})", "missing field `tunnels`"},
      {"trailing character", R"({"type":"pong","ts_ms":7}x)", "line 1"},
      {"two values", R"({"type":"pong","ts_ms":7}{"type":"pong","ts_ms":7})", "end of input"},
      {"trailing comma", R"({"type":"pong","ts_ms":7,})", "line 1"},
      {"missing comma", R"({"type":"pong" "ts_ms":7})", "line 1"},
      {"comment", R"(/**/{"type":"pong","ts_ms":7})", "line 1"},
      {"cut short", R"({"type":"pong","ts_ms":7)", "line 1"},
      {"not an object", R"(["pong"])", "expected a control frame object"},
      {"a bare string", R"("pong")", "expected a control frame object"},
      {"empty", "", "line 1"},
      {"only blanks", "  \n", "line 2"},
      {"invalid UTF-8 in a text", "{\"type\":\"revoke\",\"reason\":\"\xff\"}", "line 1"},
      {"raw control character in a text", "{\"type\":\"revoke\",\"reason\":\"a\nb\"}", "control character"},
      {"lone surrogate escape", R"({"type":"revoke","reason":"\ud800"})", "line 1"},
      {"NUL after the value", std::string(R"({"type":"pong","ts_ms":7})") + '\0', "NUL at byte 25"},
      {"NUL and more after the value", std::string(R"({"type":"pong","ts_ms":7})") + '\0' + "junk", "NUL"},
      {"NUL inside a text", std::string(R"({"type":"revoke","reason":"a)") + '\0' + R"("})", "NUL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto decoded = decode_control_frame(bytes_of(c.json));
    // The streamed text is evaluated only when the assertion fails, that is, when there is a
    // decoded frame to print.
    ASSERT_FALSE(decoded.has_value()) << debug_text(*decoded);
    EXPECT_EQ(decoded.error().kind(), ProtocolError::Kind::Json);
    const std::string message = decoded.error().message();
    EXPECT_TRUE(message.starts_with("json codec error: ")) << message;
    EXPECT_NE(message.find(c.says), std::string::npos) << message;
    // The JSON library begins its exception texts with this tag. The message must carry the
    // description without it.
    EXPECT_EQ(message.find("[json.exception"), std::string::npos) << message;
  }
}

TEST(ControlFrameDecode, EchoesAtMostAShortPieceOfHostileText) {
  const std::string huge(100000, 'a');
  // The long text arrives by two routes: as an unknown tag, which the refusal quotes, and behind
  // an unfinished number, which is a syntax error. Each must keep 100,000 characters down to a
  // message of under 300.
  for (const std::string& json : {R"({"type":")" + huge + R"("})", R"({"type":"pong","ts_ms":0.)" + huge + "}"}) {
    auto decoded = decode_control_frame(bytes_of(json));
    ASSERT_FALSE(decoded.has_value());
    EXPECT_LT(decoded.error().message().size(), 300u);
  }
}

TEST(ControlFrameDebugText, ShowsFieldsInDeclarationOrderAndMasksTheToken) {
  EXPECT_EQ(debug_text(frames::Pong{1712345678901}), "Pong { ts_ms: 1712345678901 }");
  EXPECT_EQ(debug_text(frames::ProbeReport{3, false, "say \"hi\"\\"}),
            R"(ProbeReport { tunnel_id: 3, ok: false, detail: "say \"hi\"\\" })");
  // Debug text shows the protocol by its variant name, MinecraftJava, whereas the wire form uses
  // minecraft_java.
  EXPECT_EQ(debug_text(frames::AuthOk{"e1", {java_tunnel(9)}}),
            R"(AuthOk { edge_node_id: "e1", tunnels: [AgentTunnelAssignment { tunnel_id: 9, protocol: MinecraftJava, )"
            R"(local_port: 25565, public_host: "play.example.net", public_port: 25565, proxy_protocol_v2: false }] })");
  EXPECT_EQ(debug_text(frames::TunnelSync{}), "TunnelSync { tunnels: [] }");
  EXPECT_EQ(debug_text(frames::TunnelSync{{java_tunnel(1), java_tunnel(2)}}).find("}, AgentTunnelAssignment {") !=
                std::string::npos,
            true);

  const std::string auth = debug_text(frames::Auth{"secret-token-value", "0.1.0"});
  // Searches for the first word of the token only, so a mask that still showed the beginning would
  // be caught.
  EXPECT_EQ(auth.find("secret"), std::string::npos) << auth;
  EXPECT_TRUE(auth.starts_with("Auth { token: ")) << auth;
  EXPECT_TRUE(auth.ends_with(R"(, agent_version: "0.1.0" })")) << auth;
  // The tokens are 18 and 5 characters long, so equal output shows that the mask does not give
  // away the length either.
  EXPECT_EQ(debug_text(frames::Auth{"other", "0.1.0"}), auth);  // the mask does not depend on the token
}

TEST(ControlFrameNames, TagsAndKindNamesFollowTheVariant) {
  // Default-built frames are enough, because tag and name depend on which alternative is held and
  // not on its fields.
  EXPECT_EQ(type_tag(frames::ProbeReport{}), "probe_report");
  EXPECT_EQ(type_tag(frames::AuthErr{}), "auth_err");
  EXPECT_EQ(kind_name(frames::TunnelSync{}), "TunnelSync");
  EXPECT_EQ(kind_name(frames::Auth{}), "Auth");
  // The reader's refusal lists the same tags, in the variant's order.
  const auto unknown = decode_control_frame(bytes_of(R"({"type":"hello"})"));
  ASSERT_FALSE(unknown.has_value());
  // json_message() is the bare description; message() puts "json codec error: " in front of it.
  // Adding or reordering a kind changes this list.
  EXPECT_EQ(unknown.error().json_message(),
            "unknown variant \"hello\", expected one of `auth`, `auth_ok`, `auth_err`, `ping`, `pong`, `probe_report`, "
            "`tunnel_sync`, `revoke`");
}

// Random frames of every kind, with texts that need escaping and integers at their limits, survive
// the trip through the wire form unchanged.
class RandomFrames {
 public:
  // A fixed seed repeats the same frames in each run, so a failure can be reproduced. The
  // distributions are left to the standard library, so another library may draw other frames from
  // the same seed.
  explicit RandomFrames(std::uint32_t seed) : rng_(seed) {}

  // The fields are built in braces, which are evaluated left to right, so the order of the draws
  // is fixed. A new kind needs a case here and a higher upper bound: the round-trip test has a
  // counter for each alternative and fails on one that stays at zero.
  ControlFrame next() {
    switch (pick(0, 7)) {
      case 0: return frames::Auth{text(), text()};
      case 1: return frames::AuthOk{text(), tunnels()};
      case 2: return frames::AuthErr{text()};
      case 3: return frames::Ping{number<std::uint64_t>()};
      case 4: return frames::Pong{number<std::uint64_t>()};
      case 5: return frames::ProbeReport{number<std::uint32_t>(), pick(0, 1) == 1, text()};
      case 6: return frames::TunnelSync{tunnels()};
      default: return frames::Revoke{text()};
    }
  }

 private:
  // Both ends are included, so pick(0, 7) has eight outcomes.
  std::uint64_t pick(std::uint64_t lo, std::uint64_t hi) { return std::uniform_int_distribution<std::uint64_t>(lo, hi)(rng_); }

  template <class T>
  T number() {
    // A quarter of the draws give zero and a quarter the largest value. Even draws over 64 bits
    // would practically never reach either limit.
    switch (pick(0, 3)) {
      case 0: return 0;
      case 1: return std::numeric_limits<T>::max();
      default: return static_cast<T>(pick(0, std::numeric_limits<T>::max()));
    }
  }

  // Joins whole pieces instead of random bytes, so the result is always valid UTF-8; the encoder
  // would refuse anything else. The pieces mix characters that need escaping, JSON punctuation and
  // UTF-8 sequences of one to four bytes. Zero pieces are possible, which covers the empty text.
  std::string text() {
    static const char* const pieces[] = {"a", "Z", "0", " ", "\"", "\\", "/", "\n", "\t", "\x01", "\x1f", "\x7f",
                                         "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80", "\xef\xbf\xbf", "{", "}", ":", ","};
    std::string out;
    for (auto n = pick(0, 20); n > 0; --n) out += pieces[pick(0, std::size(pieces) - 1)];
    return out;
  }

  std::vector<AgentTunnelAssignment> tunnels() {
    std::vector<AgentTunnelAssignment> out;
    // Zero to four entries, so empty lists are covered too. The count is drawn once, before the
    // loop starts.
    for (auto n = pick(0, 4); n > 0; --n) {
      out.push_back({number<std::uint32_t>(), pick(0, 1) ? GameProtocol::MinecraftJava : GameProtocol::MinecraftBedrock,
                     number<std::uint16_t>(), text(), number<std::uint16_t>(), pick(0, 1) == 1});
    }
    return out;
  }

  // Each draw advances this state, so adding or moving one changes all the frames after it.
  std::mt19937_64 rng_;
};

TEST(ControlFrameRoundTrip, RandomFramesOfEveryKindComeBackEqual) {
  RandomFrames random(20240611);
  // One counter per alternative, indexed by the variant's own index, so it grows along with the
  // variant.
  std::array<int, std::variant_size_v<ControlFrame>> per_kind{};
  for (int i = 0; i < 5000; ++i) {
    const ControlFrame frame = random.next();
    ++per_kind[frame.index()];
    auto encoded = encode_control_frame(frame);
    ASSERT_TRUE(encoded.has_value()) << encoded.error().message();
    ASSERT_GE(encoded->size(), 4u);
    // Reads the prefix back, highest byte first. The first byte is widened before the shift,
    // because as a plain int a value of 0x80 or more would not fit after moving 24 bits.
    const std::size_t len = (std::size_t{(*encoded)[0]} << 24) | ((*encoded)[1] << 16) | ((*encoded)[2] << 8) | (*encoded)[3];
    ASSERT_EQ(len, encoded->size() - 4);
    // Skips the four prefix bytes, since the decoder expects the JSON alone.
    auto decoded = decode_control_frame(std::span(*encoded).subspan(4));
    ASSERT_TRUE(decoded.has_value()) << decoded.error().message() << " for " << debug_text(frame);
    ASSERT_EQ(*decoded, frame) << debug_text(frame);
  }
  // With 5000 frames over eight kinds, each comes up about 625 times. A zero means the generator
  // does not produce that kind at all, and its round trip went untested.
  for (int n : per_kind) EXPECT_GT(n, 0);
}

}  // namespace
}  // namespace velmora::protocol
