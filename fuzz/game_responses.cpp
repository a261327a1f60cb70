// The checks that judge a local backend's answer: the bytes are whatever the backend sent.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "velmora/protocol/abuse.hpp"
#include "velmora/protocol/minecraft_bedrock.hpp"
#include "velmora/protocol/minecraft_java.hpp"

using namespace velmora::protocol;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> bytes(data, size);

  auto varint = read_varint(bytes);
  if (varint && *varint && ((*varint)->length == 0 || (*varint)->length > 5 || (*varint)->length > size)) std::abort();

  const bool forbidden = detect_forbidden_protocol(bytes).has_value();
  auto status = check_status_response(bytes);
  auto raknet = check_raknet_response(bytes);
  // Screening comes first in both checks: a named protocol is never accepted as a game answer.
  if (forbidden && (status || raknet)) std::abort();
  if (raknet && *raknet != ResponseVerdict::Verified) std::abort();
  if (status && *status == ResponseVerdict::Verified && size < 4) std::abort();
  return 0;
}
