// Tunnel stream header and datagram frames.
#include "velmora/protocol/binary_frame.hpp"

#include <algorithm>
#include <cstring>

#include "big_endian.hpp"

namespace velmora::protocol {

namespace {

// Magic, tunnel id and family tag: what must be there before the tag can be judged.
constexpr std::size_t STREAM_HEADER_FIXED_LEN = 7;

}  // namespace

// Checks the length twice, first for the fixed part and then for the family's full size, so that
// no read passes the end of `bytes`. Bytes after the header are accepted; `header_len` tells the
// caller where they begin.
std::expected<StreamHeader, ProtocolError> decode_stream_header(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < STREAM_HEADER_FIXED_LEN) return std::unexpected(ProtocolError::truncated());
  const std::uint8_t* p = bytes.data();
  if (p[0] != STREAM_HEADER_MAGIC[0] || p[1] != STREAM_HEADER_MAGIC[1]) {
    return std::unexpected(ProtocolError::invalid_magic());
  }
  StreamHeader header;
  header.tunnel_id = detail::read_u32(p + 2);
  const std::uint8_t family = p[6];
  const std::uint8_t* rest = p + STREAM_HEADER_FIXED_LEN;
  asio::ip::address address;
  if (family == STREAM_FAMILY_IPV4) {
    if (bytes.size() < STREAM_HEADER_LEN_V4) return std::unexpected(ProtocolError::truncated());
    asio::ip::address_v4::bytes_type raw;
    std::memcpy(raw.data(), rest, raw.size());
    address = asio::ip::address_v4(raw);
    rest += raw.size();
    header.header_len = STREAM_HEADER_LEN_V4;
  } else if (family == STREAM_FAMILY_IPV6) {
    // The family is known by now, so a header cut inside its address, port or flags is reported as
    // truncated and not as a bad family.
    if (bytes.size() < STREAM_HEADER_LEN_V6) return std::unexpected(ProtocolError::truncated());
    asio::ip::address_v6::bytes_type raw;
    std::memcpy(raw.data(), rest, raw.size());
    address = asio::ip::address_v6(raw);
    rest += raw.size();
    header.header_len = STREAM_HEADER_LEN_V6;
  } else {
    return std::unexpected(ProtocolError::invalid_address_family(family));
  }
  header.client_addr = asio::ip::tcp::endpoint(address, detail::read_u16(rest));
  // `rest` stands on the port, so the flags byte is two further on. Just this one bit is tested;
  // other bits set in the byte do not make the header invalid.
  header.proxy_v2 = (rest[2] & STREAM_FLAG_PROXY_V2) != 0;
  return header;
}

std::vector<std::uint8_t> encode_stream_header(std::uint32_t tunnel_id, const asio::ip::tcp::endpoint& client_addr,
                                               bool proxy_v2) {
  const asio::ip::address address = client_addr.address();
  // The buffer gets its final size here and is then filled through a raw pointer, so the two
  // length constants must match the bytes written below: 2 + 4 + 1 + 4 + 2 + 1 = 14 for IPv4 and
  // 26 for IPv6.
  std::vector<std::uint8_t> out(address.is_v4() ? STREAM_HEADER_LEN_V4 : STREAM_HEADER_LEN_V6);
  std::uint8_t* p = out.data();
  *p++ = STREAM_HEADER_MAGIC[0];
  *p++ = STREAM_HEADER_MAGIC[1];
  p = detail::write_u32(p, tunnel_id);
  if (address.is_v4()) {
    *p++ = STREAM_FAMILY_IPV4;
    const auto raw = address.to_v4().to_bytes();
    p = std::copy(raw.begin(), raw.end(), p);
  } else {
    *p++ = STREAM_FAMILY_IPV6;
    const auto raw = address.to_v6().to_bytes();
    p = std::copy(raw.begin(), raw.end(), p);
  }
  p = detail::write_u16(p, client_addr.port());
  *p = proxy_v2 ? STREAM_FLAG_PROXY_V2 : 0;
  return out;
}

// The frame carries no payload length: the payload is whatever follows the two ids, and it is
// empty when the datagram is exactly as long as the header.
std::expected<DatagramFrame, ProtocolError> decode_datagram(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < DATAGRAM_HEADER_LEN) return std::unexpected(ProtocolError::truncated());
  return DatagramFrame{detail::read_u32(bytes.data()), detail::read_u32(bytes.data() + 4),
                       bytes.subspan(DATAGRAM_HEADER_LEN)};
}

// Both checks come before the first write, so `out` is untouched on an error. An output buffer
// that is too small is reported as truncated. The result is the number of bytes used, which may be
// less than `out.size()`.
std::expected<std::size_t, ProtocolError> encode_datagram_into(std::span<std::uint8_t> out, std::uint32_t tunnel_id,
                                                               std::uint32_t session_id,
                                                               std::span<const std::uint8_t> payload) {
  if (payload.size() > MAX_UDP_PAYLOAD) return std::unexpected(ProtocolError::udp_payload_too_large(payload.size()));
  const std::size_t len = DATAGRAM_HEADER_LEN + payload.size();
  if (out.size() < len) return std::unexpected(ProtocolError::truncated());
  std::uint8_t* p = detail::write_u32(out.data(), tunnel_id);
  p = detail::write_u32(p, session_id);
  // An empty span may hold a null pointer, which memcpy must not be given even for a length of
  // zero.
  if (!payload.empty()) std::memcpy(p, payload.data(), payload.size());
  return len;
}

std::expected<std::vector<std::uint8_t>, ProtocolError> encode_datagram(std::uint32_t tunnel_id, std::uint32_t session_id,
                                                                        std::span<const std::uint8_t> payload) {
  // Refusing here avoids allocating for an oversized payload. It also means that the call below
  // cannot fail, since the size is within the limit and the buffer fits exactly, so its result can
  // be dropped.
  if (payload.size() > MAX_UDP_PAYLOAD) return std::unexpected(ProtocolError::udp_payload_too_large(payload.size()));
  std::vector<std::uint8_t> out(DATAGRAM_HEADER_LEN + payload.size());
  (void)encode_datagram_into(out, tunnel_id, session_id, payload);
  return out;
}

}  // namespace velmora::protocol
