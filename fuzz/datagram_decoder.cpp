// Datagram frames from a hostile Edge: never a crash, the payload stays inside the datagram, and
// re-encoding gives back the same bytes.
#include <algorithm>
#include <cstdlib>

#include "velmora/protocol/binary_frame.hpp"

using namespace velmora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_datagram({data, size});
  if (!frame) {
    if (size >= DATAGRAM_HEADER_LEN) std::abort();
    return 0;
  }
  if (frame->payload.data() != data + DATAGRAM_HEADER_LEN || frame->payload.size() != size - DATAGRAM_HEADER_LEN) {
    std::abort();
  }
  auto encoded = encode_datagram(frame->tunnel_id, frame->session_id, frame->payload);
  if (frame->payload.size() > MAX_UDP_PAYLOAD) {
    if (encoded) std::abort();
    return 0;
  }
  if (!encoded || !std::equal(encoded->begin(), encoded->end(), data, data + size)) std::abort();
  return 0;
}
