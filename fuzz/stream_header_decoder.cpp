// Tunnel stream headers from a hostile Edge: never a crash or a read past the input, and a decoded
// header is exactly what the encoder writes for it (up to the ignored flag bits).
#include <algorithm>
#include <cstdlib>

#include "velmora/protocol/binary_frame.hpp"

using namespace velmora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto header = decode_stream_header({data, size});
  if (!header) return 0;
  if (header->header_len > size) std::abort();
  auto bytes = encode_stream_header(header->tunnel_id, header->client_addr, header->proxy_v2);
  if (bytes.size() != header->header_len) std::abort();
  bytes.back() |= static_cast<std::uint8_t>(data[header->header_len - 1] & 0xFE);
  if (!std::equal(bytes.begin(), bytes.end(), data)) std::abort();
  return 0;
}
