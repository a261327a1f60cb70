/*
 * Checks the Bedrock side of the RakNet probe: the exact bytes of the unconnected ping, the
 * verdict on a server's datagram, and the status text taken from a pong. Pings are built from
 * fixed times so that their bytes can be compared. Replies are assembled by hand and then
 * shortened or altered by a byte to sit on either side of a rule. Verdicts and errors are turned
 * into strings, which lets one table cover both.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "bytes_helpers.hpp"
#include "support/game_answers.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"

namespace velmora::protocol {
namespace {

using namespace test;
using std::chrono::milliseconds;
using std::chrono::system_clock;

const Bytes MAGIC(RAKNET_MAGIC.begin(), RAKNET_MAGIC.end());

TEST(UnconnectedPingTest, IsTheIdTimeMagicAndClientGuidByteForByte) {
  // 258 ms is 0x0102, so the big-endian time field ends in 01 02 and a swapped byte order would
  // show. The parts add up to 1 + 8 + 16 + 8 = 33 bytes.
  const UnconnectedPing ping = build_unconnected_ping(system_clock::time_point(milliseconds(258)));
  const Bytes expected = concat({
      bytes({0x01}),
      bytes({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x02}),
      bytes({0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78}),
      text("KORVALE"), bytes({0x01}),
  });
  EXPECT_EQ(Bytes(ping.begin(), ping.end()), expected);
}

TEST(UnconnectedPingTest, ClockIsWholeMillisecondsAndZeroBeforeTheEpoch) {
  // Reads the time back from bytes 1 to 8, high byte first, just after the id byte.
  const auto time_field = [](const UnconnectedPing& p) {
    std::uint64_t v = 0;
    for (int i = 1; i <= 8; ++i) v = (v << 8) | p[i];
    return v;
  };
  using std::chrono::microseconds;
  // The trailing 999 microseconds are dropped, not rounded up to 124.
  EXPECT_EQ(time_field(build_unconnected_ping(system_clock::time_point(microseconds(1'700'000'000'123'999)))),
            1'700'000'000'123u);
  // A negative count cast straight to unsigned would become a huge time, so times before the epoch
  // must give 0.
  EXPECT_EQ(time_field(build_unconnected_ping(system_clock::time_point(milliseconds(-5)))), 0u);
  EXPECT_EQ(time_field(build_unconnected_ping(system_clock::time_point(microseconds(-1)))), 0u);

  // The clock-reading form stamps the present.
  const auto before = std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  // Taken between two clock readings cut to the same millisecond unit, so equality at either end
  // is allowed.
  const auto stamped = time_field(build_unconnected_ping());
  const auto after = std::chrono::duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(stamped, static_cast<std::uint64_t>(before));
  EXPECT_LE(stamped, static_cast<std::uint64_t>(after));
}

// A pong as a Bedrock server sends it: id, time, server GUID, magic, length-prefixed status text.
Bytes pong(std::string_view status) {
  // The fixed part is 1 + 8 + 8 + 16 + 2 = 35 bytes, which makes pong("") the shortest pong
  // accepted; the magic starts at offset 17.
  Bytes out = concat({bytes({0x1C}), Bytes(8, 0x00), Bytes(8, 0x42), MAGIC});
  out.push_back(static_cast<std::uint8_t>(status.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(status.size() & 0xFF));
  out.insert(out.end(), status.begin(), status.end());
  return out;
}

TEST(RaknetResponseTest, VerifiesPongsWithTheMagicAndRefusesShortOrForeignReplies) {
  struct Case {
    const char* name;
    Bytes input;
    std::string expected;  // "Verified" or the error's display text
  };
  const auto server_says = [](const char* t) { return std::string("invalid server response: ") + t; };
  Bytes bad_magic_pong = pong("MCPE;x;");
  // Flips one bit in the last of the 16 magic bytes, so a comparison that stopped early would
  // wrongly pass.
  bad_magic_pong[17 + 15] ^= 0x01;
  Bytes short_pong = pong("");
  short_pong.pop_back();
  Bytes bad_magic_reply = padded(concat({bytes({0x06}), MAGIC}), 28, 0x00);
  bad_magic_reply[1] = 0x01;
  // Ids 0x80 to 0x8F are frame sets and may be a single byte long, while 0x90 is just outside that
  // range. Pongs need 35 bytes and open connection reply 1 needs 25. A leading 0x01 gives
  // different errors by shape: 33 bytes are merely non-RakNet, but 148 bytes starting 01 00 00 00
  // are named as WireGuard.
  const Case cases[] = {
      {"bedrock pong", pong("MCPE;Velmora test;766;1.21.50;0;10;1234;world;Survival;1;19132;19133;"), "Verified"},
      {"35-byte pong", pong(""), "Verified"},
      {"34-byte pong", short_pong, server_says("invalid raknet pong")},
      {"pong with one magic byte off", bad_magic_pong, server_says("invalid raknet pong")},
      {"25-byte open connection reply 1", padded(concat({bytes({0x06}), MAGIC}), 25, 0x00), "Verified"},
      {"24-byte open connection reply 1", padded(concat({bytes({0x06}), MAGIC}), 24, 0x00),
       server_says("invalid raknet open connection reply")},
      {"open connection reply 2", padded(concat({bytes({0x08}), MAGIC}), 35, 0x00), "Verified"},
      {"reply with magic off", bad_magic_reply, server_says("invalid raknet open connection reply")},
      {"frame set 0x84, one byte", bytes({0x84}), "Verified"},
      {"frame set 0x80", padded(bytes({0x80}), 50), "Verified"},
      {"frame set 0x8F", bytes({0x8F, 0x00}), "Verified"},
      {"nak", bytes({0xA0, 0x00, 0x01}), "Verified"},
      {"ack", bytes({0xC0}), "Verified"},
      {"0x90", padded(bytes({0x90}), 40), server_says("non-raknet server response")},
      {"unconnected ping echoed", padded(bytes({0x01}), 33, 0x00), server_says("non-raknet server response")},
      {"empty datagram", {}, server_says("empty response")},
      {"wireguard initiation", padded(bytes({0x01, 0x00, 0x00, 0x00}), 148), "forbidden non-game protocol detected: wireguard"},
      {"http answer", text("HTTP/1.0 400 Bad Request\r\n"), "forbidden non-game protocol detected: http"},
  };
  for (const auto& c : cases) {
    auto verdict = check_raknet_response(c.input);
    // No case expects "Incomplete": a datagram arrives whole, so there is nothing further to wait
    // for.
    std::string got = !verdict ? verdict.error().message()
                               : (*verdict == ResponseVerdict::Verified ? "Verified" : "Incomplete");
    EXPECT_EQ(got, c.expected) << c.name;
  }
}

}  // namespace
}  // namespace velmora::protocol

namespace velmora::protocol {
namespace {

TEST(PongServerIdTest, ThePongsTextAndNothingFromOtherDatagrams) {
  // This local hides the pong() builder defined above for the rest of the test.
  const auto pong = velmora::test::bedrock_pong(velmora::test::SAMPLE_BEDROCK_STATUS);
  EXPECT_EQ(pong_server_id(pong), velmora::test::SAMPLE_BEDROCK_STATUS);
  // A length beyond the datagram's end gives what is there, never bytes past it.
  auto cut = pong;
  // The length field still claims the full text, ten bytes more than remain.
  cut.resize(cut.size() - 10);
  EXPECT_EQ(pong_server_id(cut), velmora::test::SAMPLE_BEDROCK_STATUS.substr(0, velmora::test::SAMPLE_BEDROCK_STATUS.size() - 10));
  auto reply = pong;
  reply[0] = 0x06;  // an open connection reply carries no text
  EXPECT_EQ(pong_server_id(reply), "");
  // Twenty bytes end inside the magic, before the length field, so no text can be located.
  EXPECT_EQ(pong_server_id(std::span<const std::uint8_t>(pong.data(), 20)), "");
}

}  // namespace
}  // namespace velmora::protocol
