// The value types every codec and check of the protocol library shares: a tunnel's game protocol
// and the library's two error types.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace velmora::protocol {

enum class GameProtocol { MinecraftJava, MinecraftBedrock };

// "minecraft_java" / "minecraft_bedrock": the text on the control stream.
std::string_view json_text(GameProtocol protocol);
// "minecraft-java" / "minecraft-bedrock": the text on the command line.
std::string_view cli_text(GameProtocol protocol);
// "MinecraftJava" / "MinecraftBedrock".
std::string_view debug_text(GameProtocol protocol);
// Exact, case-sensitive matches of the texts above.
std::optional<GameProtocol> game_protocol_from_json(std::string_view text);
std::optional<GameProtocol> game_protocol_from_cli(std::string_view text);

// The error of the binary and JSON codecs.
class ProtocolError {
 public:
  enum class Kind { Truncated, InvalidMagic, InvalidAddressFamily, UdpPayloadTooLarge, Json };

  static ProtocolError truncated() { return ProtocolError(Kind::Truncated); }
  static ProtocolError invalid_magic() { return ProtocolError(Kind::InvalidMagic); }
  static ProtocolError invalid_address_family(std::uint8_t tag) {
    ProtocolError e(Kind::InvalidAddressFamily);
    e.value_ = tag;
    return e;
  }
  static ProtocolError udp_payload_too_large(std::size_t len) {
    ProtocolError e(Kind::UdpPayloadTooLarge);
    e.value_ = len;
    return e;
  }
  static ProtocolError json(std::string reader_message) {
    ProtocolError e(Kind::Json);
    e.json_ = std::move(reader_message);
    return e;
  }

  Kind kind() const { return kind_; }
  // The family byte or payload length carried by the two variants that carry a number.
  std::size_t value() const { return value_; }
  // The JSON reader's or writer's own text, for `Json`.
  const std::string& json_message() const { return json_; }

  // "truncated binary frame", "invalid magic header", "invalid address family tag: 5",
  // "udp payload too large: 1351 bytes", "json codec error: ...".
  std::string message() const;
  // "Truncated", "InvalidAddressFamily(5)", ...
  std::string debug() const;

  friend bool operator==(const ProtocolError&, const ProtocolError&) = default;

 private:
  explicit ProtocolError(Kind kind) : kind_(kind) {}
  Kind kind_;
  std::size_t value_ = 0;
  std::string json_;
};

// The error of the game-protocol checks; each carries a short fixed text.
class GameTrafficError {
 public:
  enum class Kind { ForbiddenProtocol, InvalidHandshake, InvalidServerResponse };

  static GameTrafficError forbidden_protocol(std::string_view name) { return {Kind::ForbiddenProtocol, name}; }
  static GameTrafficError invalid_handshake(std::string_view text) { return {Kind::InvalidHandshake, text}; }
  static GameTrafficError invalid_server_response(std::string_view text) { return {Kind::InvalidServerResponse, text}; }

  Kind kind() const { return kind_; }
  std::string_view text() const { return text_; }

  // "forbidden non-game protocol detected: ssh", "invalid handshake: ...", "invalid server response: ...".
  std::string message() const;

  friend bool operator==(const GameTrafficError& a, const GameTrafficError& b) {
    return a.kind_ == b.kind_ && a.text_ == b.text_;
  }

 private:
  GameTrafficError(Kind kind, std::string_view text) : kind_(kind), text_(text) {}
  Kind kind_;
  std::string_view text_;  // always a static text
};

}  // namespace velmora::protocol
