// Control-frame JSON from a hostile Edge: the reader must never crash, and whatever it accepts must
// survive a trip through the writer unchanged.
#include <cstdlib>

#include "velmora/protocol/control_frame.hpp"

using namespace velmora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto frame = decode_control_frame({data, size});
  if (!frame) return 0;
  (void)debug_text(*frame);
  auto encoded = encode_control_frame(*frame);
  if (!encoded) std::abort();  // a decoded frame holds only valid UTF-8, so it always encodes
  auto again = decode_control_frame(std::span(*encoded).subspan(CONTROL_FRAME_PREFIX_LEN));
  if (!again || *again != *frame) std::abort();
  return 0;
}
