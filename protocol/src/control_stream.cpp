// The non-template parts of control-stream framing.
#include "velmora/protocol/control_stream.hpp"

#include <fmt/format.h>

namespace velmora::protocol {

Error invalid_control_frame_length(std::uint32_t length) {
  return Error(fmt::format("invalid control frame length: {}", length));
}

// The prefix is read big-endian whatever the host's byte order: 00 00 01 2C gives 300. Each byte
// is widened before its shift.
Result<std::uint32_t> control_frame_length(std::span<const std::uint8_t, CONTROL_FRAME_PREFIX_LEN> prefix) {
  const std::uint32_t length = (std::uint32_t{prefix[0]} << 24) | (std::uint32_t{prefix[1]} << 16) |
                               (std::uint32_t{prefix[2]} << 8) | prefix[3];
  // A length that gets through lies in 1..MAX_CONTROL_FRAME_LEN, both ends included.
  if (length == 0 || length > MAX_CONTROL_FRAME_LEN) return fail(invalid_control_frame_length(length));
  return length;
}

Error to_error(ProtocolError error) { return Error::of(std::move(error)); }

}  // namespace velmora::protocol
