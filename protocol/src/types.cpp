/*
 * Converts GameProtocol values to and from their text forms and words the errors of this
 * namespace. The JSON form uses underscores and the command-line form hyphens, and each has a
 * parser that reads back exactly what its writer produces. The error classes pick their text by
 * kind_ and add the stored number or string where the kind carries one.
 */
#include "velmora/protocol/types.hpp"

#include <fmt/format.h>

namespace velmora::protocol {

std::string_view json_text(GameProtocol protocol) {
  // Any value other than MinecraftJava yields the Bedrock text, here and in the two functions
  // below, so a new enumerator would be mislabelled until all three are extended.
  return protocol == GameProtocol::MinecraftJava ? "minecraft_java" : "minecraft_bedrock";
}

std::string_view cli_text(GameProtocol protocol) {
  return protocol == GameProtocol::MinecraftJava ? "minecraft-java" : "minecraft-bedrock";
}

std::string_view debug_text(GameProtocol protocol) {
  return protocol == GameProtocol::MinecraftJava ? "MinecraftJava" : "MinecraftBedrock";
}

// The match is exact and case-sensitive: "minecraft-java", the command-line spelling, gives
// nullopt here, as does empty text.
std::optional<GameProtocol> game_protocol_from_json(std::string_view text) {
  if (text == "minecraft_java") return GameProtocol::MinecraftJava;
  if (text == "minecraft_bedrock") return GameProtocol::MinecraftBedrock;
  return std::nullopt;
}

std::optional<GameProtocol> game_protocol_from_cli(std::string_view text) {
  if (text == "minecraft-java") return GameProtocol::MinecraftJava;
  if (text == "minecraft-bedrock") return GameProtocol::MinecraftBedrock;
  return std::nullopt;
}

std::string ProtocolError::message() const {
  switch (kind_) {
    case Kind::Truncated: return "truncated binary frame";
    case Kind::InvalidMagic: return "invalid magic header";
    // value_ depends on the kind: the address family tag here, a byte count for
    // UdpPayloadTooLarge.
    case Kind::InvalidAddressFamily: return fmt::format("invalid address family tag: {}", value_);
    case Kind::UdpPayloadTooLarge: return fmt::format("udp payload too large: {} bytes", value_);
    case Kind::Json: return fmt::format("json codec error: {}", json_);
  }
  // Reached only when kind_ matches none of the cases above.
  return {};
}

std::string ProtocolError::debug() const {
  switch (kind_) {
    case Kind::Truncated: return "Truncated";
    case Kind::InvalidMagic: return "InvalidMagic";
    case Kind::InvalidAddressFamily: return fmt::format("InvalidAddressFamily({})", value_);
    case Kind::UdpPayloadTooLarge: return fmt::format("UdpPayloadTooLarge({})", value_);
    case Kind::Json: return fmt::format("Json({})", json_);
  }
  return {};
}

std::string GameTrafficError::message() const {
  switch (kind_) {
    case Kind::ForbiddenProtocol: return fmt::format("forbidden non-game protocol detected: {}", text_);
    case Kind::InvalidHandshake: return fmt::format("invalid handshake: {}", text_);
    case Kind::InvalidServerResponse: return fmt::format("invalid server response: {}", text_);
  }
  return {};
}

}  // namespace velmora::protocol
