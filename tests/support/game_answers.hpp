// Answers as real game servers send them, built here by hand (not with the codecs under test) so
// that a fault in the codecs is not mirrored by the fixtures.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace velmora::test {

// A Minecraft VarInt, seven bits per byte, least significant group first.
inline void put_varint(std::vector<std::uint8_t>& out, std::uint32_t value) {
  while (value >= 0x80) {
    out.push_back(static_cast<std::uint8_t>(value | 0x80));
    value >>= 7;
  }
  out.push_back(static_cast<std::uint8_t>(value));
}

// A complete status response packet carrying `json`.
inline std::vector<std::uint8_t> java_status_answer(std::string_view json) {
  std::vector<std::uint8_t> body{0x00};
  put_varint(body, static_cast<std::uint32_t>(json.size()));
  body.insert(body.end(), json.begin(), json.end());
  std::vector<std::uint8_t> packet;
  put_varint(packet, static_cast<std::uint32_t>(body.size()));
  packet.insert(packet.end(), body.begin(), body.end());
  return packet;
}

inline constexpr std::string_view SAMPLE_STATUS_JSON =
    R"({"version":{"name":"1.21.1","protocol":767},"players":{"max":20,"online":0},"description":{"text":"A Minecraft Server"}})";

// An unconnected pong: id 0x1C, time, server GUID, RakNet's magic, then the length-prefixed status.
inline std::vector<std::uint8_t> bedrock_pong(std::string_view status) {
  std::vector<std::uint8_t> out{0x1C, 0, 0, 0, 0, 0, 0, 0x01, 0x02, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  const std::uint8_t magic[] = {0x00, 0xFF, 0xFF, 0x00, 0xFE, 0xFE, 0xFE, 0xFE, 0xFD, 0xFD, 0xFD, 0xFD, 0x12, 0x34, 0x56, 0x78};
  out.insert(out.end(), std::begin(magic), std::end(magic));
  out.push_back(static_cast<std::uint8_t>(status.size() >> 8));
  out.push_back(static_cast<std::uint8_t>(status.size() & 0xFF));
  out.insert(out.end(), status.begin(), status.end());
  return out;
}

inline constexpr std::string_view SAMPLE_BEDROCK_STATUS =
    "MCPE;Dedicated Server;766;1.21.50;0;10;13253860892328930865;Bedrock level;Survival;1;19132;19133;";

}  // namespace velmora::test
