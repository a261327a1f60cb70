/*
 * Checks the PROXY protocol version 2 header for TCP against bytes written out by hand. Both
 * endpoints must share one address family in the header, so a mix of IPv4 and IPv6 is sent as IPv6
 * with the IPv4 side mapped. Besides the exact bytes, the length field is checked against the size
 * of the result, and the two published size constants against real headers.
 */
#include "velmora/protocol/proxy_v2.hpp"

#include <gtest/gtest.h>

namespace velmora::protocol {
namespace {

using Bytes = std::vector<std::uint8_t>;
using asio::ip::make_address;
using asio::ip::tcp;

const Bytes SIGNATURE = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D, 0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};

Bytes concat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

const Bytes LOOPBACK_MAPPED = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0x7F, 0x00, 0x00, 0x01};

TEST(ProxyV2, WritesTheExactHeaderForEachFamilyMix) {
  struct Case {
    const char* name;
    tcp::endpoint src;
    tcp::endpoint dst;
    Bytes bytes;
  };
  // After the signature, 21 is version 2 with the PROXY command, and 11 or 21 is TCP over IPv4 or
  // IPv6. The length is 4 + 4 + 2 + 2 = 12 (0x0C) or 16 + 16 + 2 + 2 = 36 (0x24). Source comes
  // before destination for addresses and ports, and ports are big-endian, so 777 is 03 09. The
  // scope id 3 has no place in the address block and must vanish.
  const Case cases[] = {
      {"both IPv4", {make_address("203.0.113.7"), 777}, {make_address("127.0.0.1"), 25565},
       concat({SIGNATURE, {0x21, 0x11, 0x00, 0x0C}, {0xCB, 0x00, 0x71, 0x07}, {0x7F, 0x00, 0x00, 0x01}, {0x03, 0x09},
               {0x63, 0xDD}})},
      {"IPv6 player, IPv4 server", {make_address("2001:db8::1"), 777}, {make_address("127.0.0.1"), 25565},
       concat({SIGNATURE, {0x21, 0x21, 0x00, 0x24}, {0x20, 0x01, 0x0D, 0xB8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
               LOOPBACK_MAPPED, {0x03, 0x09}, {0x63, 0xDD}})},
      {"IPv4 player, IPv6 server", {make_address("203.0.113.7"), 777}, {make_address("::1"), 25565},
       concat({SIGNATURE, {0x21, 0x21, 0x00, 0x24}, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF, 0xCB, 0x00, 0x71, 0x07},
               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x03, 0x09}, {0x63, 0xDD}})},
      {"ports at their limits", {make_address("10.0.0.1"), 0}, {make_address("10.0.0.2"), 65535},
       concat({SIGNATURE, {0x21, 0x11, 0x00, 0x0C}, {10, 0, 0, 1}, {10, 0, 0, 2}, {0x00, 0x00}, {0xFF, 0xFF}})},
      {"scope id not carried",
       {asio::ip::address_v6(asio::ip::make_address_v6("fe80::1").to_bytes(), 3), 1}, {make_address("::1"), 2},
       concat({SIGNATURE, {0x21, 0x21, 0x00, 0x24}, {0xFE, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1},
               {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, {0x00, 0x01}, {0x00, 0x02}})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes header = encode_proxy_v2_tcp_header(c.src, c.dst);
    EXPECT_EQ(header, c.bytes);
    // The length field counts exactly the address block that follows.
    ASSERT_GE(header.size(), 16u);
    // Sixteen is the signature's 12 bytes plus the four fixed bytes, which the length field does
    // not count. The size is asserted first because offsets 14 and 15 are read without a bounds
    // check.
    EXPECT_EQ((std::size_t{header[14]} << 8 | header[15]) + 16, header.size());
  }
  // The constants cover the whole header, 16 + 12 = 28 bytes and 16 + 36 = 52, not just the
  // address block.
  EXPECT_EQ(encode_proxy_v2_tcp_header({make_address("203.0.113.7"), 777}, {make_address("127.0.0.1"), 25565}).size(),
            PROXY_V2_HEADER_LEN_V4);
  EXPECT_EQ(encode_proxy_v2_tcp_header({make_address("::1"), 1}, {make_address("::1"), 2}).size(), PROXY_V2_HEADER_LEN_V6);
}

}  // namespace
}  // namespace velmora::protocol
