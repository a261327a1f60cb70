// The file text of the saved configuration: the exact indented form on writing, a strict decoder
// on reading.
#include <array>
#include <optional>
#include <utility>

#include "pairing/json_object_reader.hpp"
#include "pairing/saved_config.hpp"
#include "velmora/protocol/json_string.hpp"

namespace velmora::agent {
namespace {

// The members of the file; the last two may be absent (or null).
constexpr std::array<JsonMember, 6> MEMBERS = {{{"agent_id", JsonKind::text, true},
                                                {"token", JsonKind::text, true},
                                                {"edge_addr", JsonKind::text, true},
                                                {"server_name", JsonKind::text, true},
                                                {"ca_cert_pem", JsonKind::text, false},
                                                {"console_url", JsonKind::text, false}}};

}  // namespace

// Invalid UTF-8 does not stop the building: the remaining members are still appended, and the
// whole text is dropped at the end in favour of the error.
Result<std::string> encode_saved_config(const SavedAgentConfig& config) {
  std::string out = "{";
  bool first = true;
  std::optional<std::string> invalid;  // the first field that is not UTF-8
  // The separator goes before a member, not after it, so a skipped optional field can't leave a
  // trailing comma, which JSON forbids.
  auto member = [&](std::string_view key, const std::string& value) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    protocol::append_json_string(out, key);
    out += ": ";
    const std::size_t bad = protocol::append_json_string(out, value);
    // Only the first bad field is kept: if token and server_name are both invalid, the error names
    // token.
    if (bad != std::string_view::npos && !invalid) invalid = protocol::invalid_utf8_in_field(key, bad);
  };
  // The order of these calls is the order of the keys in the file.
  member("agent_id", config.agent_id);
  member("token", config.token);
  member("edge_addr", config.edge_addr);
  member("server_name", config.server_name);
  if (config.ca_cert_pem) member("ca_cert_pem", *config.ca_cert_pem);
  if (config.console_url) member("console_url", *config.console_url);
  if (invalid) return fail(std::move(*invalid));
  out += "\n}";
  return out;
}

Result<SavedAgentConfig> decode_saved_config(std::string_view text) {
  auto values = read_json_object(text, MEMBERS, "an agent configuration object");
  if (!values) return fail(std::move(values.error()));
  // Moves the string out but leaves its key in the map, so take each key once; a second call would
  // find a moved-from string. std::get throws if the entry holds another type, so this suits only
  // members declared as text.
  auto take = [&](std::string_view key) -> std::optional<std::string> {
    auto found = values->find(key);
    if (found == values->end()) return std::nullopt;
    return std::get<std::string>(std::move(found->second));
  };
  SavedAgentConfig config;
  // Dereferencing is valid only because the reader refuses text without the keys marked true in
  // MEMBERS. Marking one of these four optional there would make an absent key undefined behaviour
  // here.
  config.agent_id = *take("agent_id");
  config.token = *take("token");
  config.edge_addr = *take("edge_addr");
  config.server_name = *take("server_name");
  config.ca_cert_pem = take("ca_cert_pem");
  config.console_url = take("console_url");
  return config;
}

}  // namespace velmora::agent
