/*
 * Pins the binary layout of the two frame kinds: the header that opens a stream and carries the
 * player's address, and the datagram that carries a tunnel id, a session id and a payload. Literal
 * byte arrays fix the layout from outside, and round trips through encoder and decoder then cover
 * many more values. Refusals are compared as whole error values, so the order in which a decoder
 * makes its checks is part of what is tested.
 */
#include "velmora/protocol/binary_frame.hpp"

#include <gtest/gtest.h>

#include <random>

namespace velmora::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;
using asio::ip::tcp;

// Tunnel 1 from 203.0.113.7:777 (IPv4) and from [2001:db8::1]:777 (IPv6), flags 0x01.
const Bytes V4_HEADER = {0x59, 0x50, 0x00, 0x00, 0x00, 0x01, 0x04, 0xCB, 0x00, 0x71, 0x07, 0x03, 0x09, 0x01};
// Both headers are two magic bytes, a four-byte tunnel id, a family tag, the address, a two-byte
// port and a flags byte, with the high byte first in numbers. That gives 2 + 4 + 1 + 4 + 2 + 1 =
// 14 bytes for IPv4 and 26 for IPv6 with its 16 address bytes. The port bytes 0x03 0x09 are 3 *
// 256 + 9 = 777.
const Bytes V6_HEADER = {0x59, 0x50, 0x00, 0x00, 0x00, 0x01, 0x06, 0x20, 0x01, 0x0D, 0xB8, 0x00, 0x00, 0x00, 0x00,
                         0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x03, 0x09, 0x01};

// Takes its bytes by value, so the shared headers stay unchanged and calls can be nested to alter
// several bytes. The position must lie inside the vector.
Bytes with(Bytes b, std::size_t at, std::uint8_t value) {
  b[at] = value;
  return b;
}
// Copies the leading n bytes; n must not exceed the size.
Bytes first(const Bytes& b, std::size_t n) { return Bytes(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(n)); }

TEST(StreamHeader, DecodesBothFamilies) {
  struct Case {
    const char* name;
    Bytes bytes;
    StreamHeader header;
  };
  // Player data may follow the header in the same read. The 14 bytes added here make 40, yet the
  // decoded header length must stay 26, which tells the caller where the data begins.
  Bytes v6_with_data = V6_HEADER;
  for (int i = 0; i < 14; ++i) v6_with_data.push_back(static_cast<std::uint8_t>(0xA0 + i));
  // Bit 0 of the flags byte alone decides the proxy field: 0xFE sets the seven other bits and
  // gives false, 0xFF gives true. Unknown bits are ignored, not refused. Port 0 is accepted as
  // well.
  const Case cases[] = {
      {"ipv4, proxy bit", V4_HEADER, {1, tcp::endpoint(make_address("203.0.113.7"), 777), true, 14}},
      {"ipv4, other bits only", with(V4_HEADER, 13, 0xFE), {1, tcp::endpoint(make_address("203.0.113.7"), 777), false, 14}},
      {"ipv4, all bits", with(V4_HEADER, 13, 0xFF), {1, tcp::endpoint(make_address("203.0.113.7"), 777), true, 14}},
      {"ipv6", V6_HEADER, {1, tcp::endpoint(make_address("2001:db8::1"), 777), true, 26}},
      {"ipv6 followed by player data", v6_with_data, {1, tcp::endpoint(make_address("2001:db8::1"), 777), true, 26}},
      {"largest values",
       {0x59, 0x50, 0xFF, 0xFF, 0xFF, 0xFF, 0x04, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00},
       {4294967295u, tcp::endpoint(make_address("255.255.255.255"), 65535), false, 14}},
      {"port 0", with(with(V4_HEADER, 11, 0), 12, 0), {1, tcp::endpoint(make_address("203.0.113.7"), 0), true, 14}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = decode_stream_header(c.bytes);
    ASSERT_TRUE(header.has_value()) << header.error().message();
    EXPECT_EQ(*header, c.header);
  }
}

TEST(StreamHeader, RefusesShortInputThenBadMagicThenUnknownFamilyThenShortAddress) {
  struct Case {
    const char* name;
    Bytes bytes;
    ProtocolError error;
  };
  // Seven bytes are needed before anything is judged, so six wrong bytes count as truncated, not
  // as bad magic. The family tag comes before the full length, because the tag decides that
  // length: seven bytes with tag 5 are an invalid family, with tag 4 they are truncated. An IPv4
  // header relabelled with tag 6 has 14 of the 26 bytes it now needs.
  const Case cases[] = {
      {"empty", {}, ProtocolError::truncated()},
      {"six bytes of anything", {0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, ProtocolError::truncated()},
      {"six bytes of a header", first(V4_HEADER, 6), ProtocolError::truncated()},
      {"seven bytes, wrong magic", {0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x04}, ProtocolError::invalid_magic()},
      {"magic bytes swapped", with(with(V4_HEADER, 0, 0x50), 1, 0x59), ProtocolError::invalid_magic()},
      {"seven bytes, tag 4", first(V4_HEADER, 7), ProtocolError::truncated()},
      {"thirteen bytes, tag 4", first(V4_HEADER, 13), ProtocolError::truncated()},
      {"seven bytes, tag 5", with(first(V4_HEADER, 7), 6, 5), ProtocolError::invalid_address_family(5)},
      {"tag 5 with plenty after", with(V6_HEADER, 6, 5), ProtocolError::invalid_address_family(5)},
      {"tag 0", with(V4_HEADER, 6, 0), ProtocolError::invalid_address_family(0)},
      {"tag 255", with(V4_HEADER, 6, 255), ProtocolError::invalid_address_family(255)},
      {"25 bytes, tag 6", first(V6_HEADER, 25), ProtocolError::truncated()},
      {"an IPv4 header's length with tag 6", with(V4_HEADER, 6, 6), ProtocolError::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto header = decode_stream_header(c.bytes);
    ASSERT_FALSE(header.has_value());
    EXPECT_EQ(header.error(), c.error) << header.error().debug();
  }
  EXPECT_EQ(decode_stream_header(with(V4_HEADER, 6, 5)).error().message(), "invalid address family tag: 5");
  EXPECT_EQ(decode_stream_header(first(V4_HEADER, 7)).error().message(), "truncated binary frame");
  EXPECT_EQ(decode_stream_header(Bytes(7, 0)).error().message(), "invalid magic header");
}

TEST(StreamHeader, EncodesWhatItDecodes) {
  EXPECT_EQ(encode_stream_header(1, tcp::endpoint(make_address("203.0.113.7"), 777), true), V4_HEADER);
  EXPECT_EQ(encode_stream_header(1, tcp::endpoint(make_address("2001:db8::1"), 777), true), V6_HEADER);
  // A fixed seed keeps the run repeatable. Odd rounds use IPv6 and even rounds IPv4, which is why
  // the expected header length below is 26 or 14 by the same test on i.
  std::mt19937 rng(7);
  for (int i = 0; i < 1000; ++i) {
    asio::ip::address_v6::bytes_type raw;
    for (auto& b : raw) b = static_cast<std::uint8_t>(rng());
    const tcp::endpoint client = (i % 2) ? tcp::endpoint(asio::ip::address_v6(raw), static_cast<std::uint16_t>(rng()))
                                         : tcp::endpoint(asio::ip::address_v4(rng()), static_cast<std::uint16_t>(rng()));
    const std::uint32_t id = rng();
    const bool proxy = rng() % 2;
    auto header = decode_stream_header(encode_stream_header(id, client, proxy));
    ASSERT_TRUE(header.has_value());
    EXPECT_EQ(*header, (StreamHeader{id, client, proxy, (i % 2) ? 26u : 14u}));
  }
}

TEST(Datagram, DecodesHeaderAndViewsThePayload) {
  // The header alone, eight bytes, is a valid datagram with an empty payload. Its first number is
  // 0x2A = 42.
  const Bytes empty = {0x00, 0x00, 0x00, 0x2A, 0xFF, 0xFF, 0xFF, 0xFF};
  auto frame = decode_datagram(empty);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->tunnel_id, 42u);
  EXPECT_EQ(frame->session_id, 4294967295u);
  EXPECT_TRUE(frame->payload.empty());

  const Bytes data = {0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x01, 0x00, 0xFE};
  frame = decode_datagram(data);
  ASSERT_TRUE(frame.has_value());
  // As the payload points into the input, the input buffer has to outlive the frame.
  EXPECT_EQ(frame->payload.data(), data.data() + 8);  // a view, not a copy
  EXPECT_EQ(frame->payload.size(), 3u);

  // Each length from 0 to 7 cuts into the header and must be refused.
  for (std::size_t n = 0; n < 8; ++n) {
    EXPECT_EQ(decode_datagram(first(empty, n)).error(), ProtocolError::truncated()) << n;
  }
}

TEST(Datagram, EncodesUpToTheLargestPayload) {
  // The largest payload is 1350 bytes, which with the eight header bytes gives the 1358 expected
  // below.
  const Bytes payload(MAX_UDP_PAYLOAD, 0x5A);
  auto frame = encode_datagram(4294967295u, 0, payload);
  ASSERT_TRUE(frame.has_value());
  EXPECT_EQ(frame->size(), 1358u);
  EXPECT_EQ(first(*frame, 8), (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00}));
  auto back = decode_datagram(*frame);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->tunnel_id, 4294967295u);
  EXPECT_EQ(back->session_id, 0u);
  EXPECT_TRUE(std::equal(back->payload.begin(), back->payload.end(), payload.begin(), payload.end()));

  // Counting bytes show the order of the two ids and that each is written high byte first; swapped
  // fields or a swapped byte order would change the result.
  EXPECT_EQ(*encode_datagram(0x01020304, 0x05060708, {}), (Bytes{1, 2, 3, 4, 5, 6, 7, 8}));

  const Bytes too_big(MAX_UDP_PAYLOAD + 1, 0);
  auto refused = encode_datagram(1, 1, too_big);
  ASSERT_FALSE(refused.has_value());
  // The error carries the size that was offered, not the limit.
  EXPECT_EQ(refused.error(), ProtocolError::udp_payload_too_large(1351));
  EXPECT_EQ(refused.error().message(), "udp payload too large: 1351 bytes");
}

TEST(Datagram, EncodesIntoACallersBuffer) {
  // Sized for the largest datagram, so one buffer can be reused for any payload that is accepted.
  std::array<std::uint8_t, DATAGRAM_HEADER_LEN + MAX_UDP_PAYLOAD> out{};
  const Bytes payload = {9, 8, 7};
  auto len = encode_datagram_into(out, 7, 9, payload);
  ASSERT_TRUE(len.has_value());
  // The returned length is 8 + 3 = 11. Bytes past it are not part of the frame, so the comparison
  // stops there.
  EXPECT_EQ(Bytes(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(*len)), *encode_datagram(7, 9, payload));
  // Ten bytes are one short of the eleven needed, and the encoder reports this instead of writing
  // past the span.
  EXPECT_EQ(encode_datagram_into(std::span(out).first(10), 7, 9, payload).error(), ProtocolError::truncated());
  // This frame would need 1359 bytes and would not fit the buffer either, so the result shows that
  // the payload limit is checked before the room.
  EXPECT_EQ(encode_datagram_into(out, 7, 9, Bytes(1351, 0)).error(), ProtocolError::udp_payload_too_large(1351));
}

}  // namespace
}  // namespace velmora::protocol
