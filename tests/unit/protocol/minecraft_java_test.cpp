/*
 * Checks the Java edition status exchange from the bottom up: varints, the handshake and request
 * that are sent, the verdict on the answer, and the extraction of its JSON text. The answer
 * arrives over a byte stream, so the tests separate input that may still become valid from input
 * that is already wrong. Table cases reduce results to strings, so values, waiting states and
 * errors are compared alike.
 */
#include <gtest/gtest.h>

#include <string>
#include <variant>

#include "bytes_helpers.hpp"
#include "velmora/protocol/minecraft_java.hpp"

namespace velmora::protocol {
namespace {

using namespace test;

constexpr const char* INCOMPLETE = "incomplete";

// What read_varint gave, in one comparable form: "incomplete", "error: <display>" or "value/length".
std::string describe(const std::expected<std::optional<VarInt>, GameTrafficError>& r) {
  // The layers are opened from the outside in: an error first, then an empty optional for input
  // that needs more bytes, then the value.
  if (!r) return "error: " + r.error().message();
  if (!*r) return INCOMPLETE;
  return std::to_string((*r)->value) + "/" + std::to_string((*r)->length);
}

TEST(VarIntTest, ReadsValuesLengthsAndLimits) {
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;
  };
  // Each byte holds seven bits, lowest group first: FF 05 is 127 + 5 * 128 = 767. Five bytes that
  // all have the continuation bit set still count as incomplete; it takes a sixth byte to make the
  // error. In the fifth byte only the low four bits fit into 32, so 0x70 adds nothing.
  const Case cases[] = {
      {"empty", {}, INCOMPLETE},
      {"zero", bytes({0x00}), "0/1"},
      {"one byte max", bytes({0x7F}), "127/1"},
      {"two bytes", bytes({0x80, 0x01}), "128/2"},
      {"protocol 767", bytes({0xFF, 0x05}), "767/2"},
      {"stops at first clear bit", bytes({0x01, 0xFF, 0xFF}), "1/1"},
      {"cut short", bytes({0x80}), INCOMPLETE},
      {"five continuation bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80}), INCOMPLETE},
      {"int max", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x07}), "2147483647/5"},
      {"minus one", bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "-1/5"},
      {"int min", bytes({0x80, 0x80, 0x80, 0x80, 0x08}), "-2147483648/5"},
      {"bits past 31 are lost", bytes({0x80, 0x80, 0x80, 0x80, 0x70}), "0/5"},
      {"sixth byte present", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}),
       "error: invalid handshake: varint exceeds 5 bytes"},
  };
  for (const auto& c : cases) EXPECT_EQ(describe(read_varint(c.input)), c.expected) << c.name;
}

TEST(VarIntTest, AppendedValuesReadBack) {
  // The values sit where the encoded size changes: 127 takes one byte and 128 two, 2097151 three
  // and 2097152 four. The smallest int is written as a subtraction because 2147483648 does not fit
  // an int, and the list needs one element type.
  for (std::int32_t v : {0, 1, 127, 128, 255, 25565, 2097151, 2097152, 2147483647, -1, -2147483647 - 1}) {
    Bytes out;
    append_varint(out, v);
    auto back = read_varint(out);
    ASSERT_TRUE(back && *back) << v;
    EXPECT_EQ((*back)->value, v);
    EXPECT_EQ((*back)->length, out.size()) << v;
  }
  Bytes negative;
  append_varint(negative, -1);
  EXPECT_EQ(negative, bytes({0xFF, 0xFF, 0xFF, 0xFF, 0x0F}));
}

TEST(StatusHandshakeTest, DefaultPortGivesTheSeventeenBytes) {
  EXPECT_EQ(build_status_handshake(25565),
            bytes({0x10, 0x00, 0xFF, 0x05, 0x09, 0x31, 0x32, 0x37, 0x2E, 0x30, 0x2E, 0x30, 0x2E, 0x31, 0x63, 0xDD, 0x01}));
  EXPECT_EQ(Bytes(STATUS_REQUEST.begin(), STATUS_REQUEST.end()), bytes({0x01, 0x00}));
}

TEST(StatusHandshakeTest, PortIsBigEndianAndAddressStaysLoopback) {
  for (std::uint16_t port : {0, 1, 256, 19132, 65535}) {
    Bytes hs = build_status_handshake(port);
    // The size is asserted first because the fixed offsets below would otherwise read past a
    // shorter packet. Port 19132, for example, is 4A BC at offsets 14 and 15.
    ASSERT_EQ(hs.size(), 17u) << port;
    EXPECT_EQ(hs[14], port >> 8) << port;
    EXPECT_EQ(hs[15], port & 0xFF) << port;
    EXPECT_EQ(std::string(hs.begin() + 5, hs.begin() + 14), "127.0.0.1") << port;
  }
}

// A status answer: packet length, id, JSON length, then the JSON text (lengths as given).
Bytes status_answer(std::int32_t packet_len, std::int32_t id, std::int32_t json_len, std::string_view json) {
  // The lengths are written unchecked, so a case can claim sizes that disagree with the text or
  // are negative.
  Bytes out;
  append_varint(out, packet_len);
  append_varint(out, id);
  append_varint(out, json_len);
  out.insert(out.end(), json.begin(), json.end());
  return out;
}

TEST(StatusResponseTest, VerifiesAWholeAnswerWaitsOnAPartialOneAndRefusesBadLengths) {
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;  // "Verified", "Incomplete" or the error's display text
  };
  const std::string json = R"({"version":{"name":"1.21.1","protocol":767},"description":"hi"})";
  const auto server_says = [](const char* text) { return std::string("invalid server response: ") + text; };
  // One opening brace after plausible lengths is enough to verify, so a long answer need not be
  // collected in full. The JSON length is judged before any text is awaited: length 1 with nothing
  // after it is an error, while 0x60 with nothing after it is incomplete. "HTTP" would also parse
  // as length 72 and id 84, yet the error must name the foreign protocol and not complain of the
  // id.
  const Case cases[] = {
      {"full answer", status_answer(static_cast<std::int32_t>(json.size()) + 3, 0, static_cast<std::int32_t>(json.size()), json), "Verified"},
      {"lengths not compared with bytes present", status_answer(5000, 0, 9000, "{"), "Verified"},
      {"empty", {}, "Incomplete"},
      {"length cut short", bytes({0x80}), "Incomplete"},
      {"length only", bytes({0x64}), "Incomplete"},
      {"length and id only", bytes({0x64, 0x00}), "Incomplete"},
      {"json length cut short", bytes({0x64, 0x00, 0x80}), "Incomplete"},
      {"nothing after json length", bytes({0x64, 0x00, 0x60}), "Incomplete"},
      {"id cut short", bytes({0x64, 0x80}), "Incomplete"},
      {"five continuation bytes", bytes({0x80, 0x80, 0x80, 0x80, 0x80}), "Incomplete"},
      {"six-byte length", bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01}), "invalid handshake: varint exceeds 5 bytes"},
      {"zero length", status_answer(0, 0, 10, "{}"), server_says("server packet length out of range")},
      {"negative length", status_answer(-1, 0, 10, "{}"), server_says("server packet length out of range")},
      {"largest length passes", status_answer(MAX_SERVER_PACKET_LEN, 0, 10, "{}"), "Verified"},
      {"one past largest length", status_answer(MAX_SERVER_PACKET_LEN + 1, 0, 10, "{}"), server_says("server packet length out of range")},
      {"six-byte id", concat({bytes({0x64}), bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})}), server_says("invalid server packet id")},
      {"packet id 1", status_answer(100, 1, 10, "{}"), server_says("unexpected status response packet id")},
      {"json length 1", status_answer(100, 0, 1, "{"), server_says("invalid status json length")},
      {"json length 0", status_answer(100, 0, 0, "{"), server_says("invalid status json length")},
      {"json length negative", status_answer(100, 0, -5, "{"), server_says("invalid status json length")},
      {"json length 1 with nothing after", status_answer(100, 0, 1, ""), server_says("invalid status json length")},
      {"six-byte json length", concat({bytes({0x64, 0x00}), bytes({0x80, 0x80, 0x80, 0x80, 0x80, 0x01})}), server_says("invalid status json length")},
      {"json array", status_answer(100, 0, 10, "[1,2]"), server_says("status response is not JSON")},
      {"http answer", text("HTTP/1.1 400 Bad Request\r\n\r\n"), "forbidden non-game protocol detected: http"},
      {"ssh banner", text("SSH-2.0-OpenSSH_9.2\r\n"), "forbidden non-game protocol detected: ssh"},
  };
  for (const auto& c : cases) {
    auto verdict = check_status_response(c.input);
    // The error is looked at first, since the verdict can be read only when there is one.
    std::string got = !verdict ? verdict.error().message()
                               : (*verdict == ResponseVerdict::Verified ? "Verified" : "Incomplete");
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::protocol

namespace velmora::protocol {
namespace {

// The whole status packet gives its JSON text; a cut-short or foreign packet gives none.
TEST(StatusJsonTextTest, OnlyAWholeStatusPacketGivesItsText) {
  // Packet length 6: id 0, the text's length 4, the four bytes of the text.
  const Bytes whole = test::bytes({0x06, 0x00, 0x04, '{', '}', ' ', ' '});
  // The two trailing spaces are kept: the text is cut by its stated length and neither trimmed nor
  // parsed. Unlike the verdict above, this needs the entire packet.
  EXPECT_EQ(status_json_text(whole), std::optional<std::string>("{}  "));
  EXPECT_EQ(status_json_text(test::bytes({0x06, 0x00, 0x04, '{', '}'})), std::nullopt) << "cut short";
  EXPECT_EQ(status_json_text(test::bytes({0x06, 0x01, 0x04, '{', '}', ' ', ' '})), std::nullopt) << "another packet id";
  // The packet has room for four bytes of text after its id and length, so a claim of nine cannot
  // be met.
  EXPECT_EQ(status_json_text(test::bytes({0x06, 0x00, 0x09, '{', '}', ' ', ' '})), std::nullopt) << "text longer than the packet";
  EXPECT_EQ(status_json_text({}), std::nullopt);
}

}  // namespace
}  // namespace velmora::protocol
