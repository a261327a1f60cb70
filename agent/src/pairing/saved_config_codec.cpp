// The file text of the saved configuration: the exact indented form on writing, a strict decoder
// on reading.
#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <array>
#include <set>

#include "pairing/saved_config.hpp"

namespace velmora::agent {
namespace {

// JSON string escaping: quotes, backslashes and control characters; everything else as it is.
void append_json_string(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

enum class FieldId { agent_id, token, edge_addr, server_name, ca_cert_pem, console_url, unknown };

constexpr std::array<std::string_view, 6> KEYS = {"agent_id", "token", "edge_addr", "server_name", "ca_cert_pem",
                                                  "console_url"};

FieldId field_of(std::string_view key) {
  for (std::size_t i = 0; i < KEYS.size(); ++i) {
    if (KEYS[i] == key) return static_cast<FieldId>(i);
  }
  return FieldId::unknown;
}

bool is_optional(FieldId id) { return id == FieldId::ca_cert_pem || id == FieldId::console_url; }

// Builds the record from parser events. Only the top-level members are looked at; the values of
// unknown keys, however deep, are skipped.
class ConfigReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  bool null() { return scalar("null", nullptr); }
  bool boolean(bool) { return scalar("a boolean", nullptr); }
  bool number_integer(number_integer_t) { return scalar("a number", nullptr); }
  bool number_unsigned(number_unsigned_t) { return scalar("a number", nullptr); }
  bool number_float(number_float_t, const string_t&) { return scalar("a number", nullptr); }
  bool string(string_t& value) { return scalar("a string", &value); }
  bool binary(binary_t&) { return scalar("binary data", nullptr); }

  bool start_object(std::size_t) { return open("an object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (depth_ != 1) return true;
    if (!seen_.insert(key).second) return error(fmt::format("duplicate field `{}`", key));
    current_ = field_of(key);
    current_key_ = key;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's text without its "[json.exception.parse_error.101] " tag.
    std::string_view what = e.what();
    if (auto end = what.find("] "); what.starts_with("[json.exception.") && end != std::string_view::npos) {
      what.remove_prefix(end + 2);
    }
    return error(std::string(what));
  }

  Result<SavedAgentConfig> finish() {
    if (error_) return fail(*error_);
    for (FieldId id : {FieldId::agent_id, FieldId::token, FieldId::edge_addr, FieldId::server_name}) {
      if (!seen_.contains(std::string(KEYS[static_cast<std::size_t>(id)]))) {
        return fail(fmt::format("missing field `{}`", KEYS[static_cast<std::size_t>(id)]));
      }
    }
    return config_;
  }

 private:
  bool error(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") {
      return error(fmt::format("invalid type: {}, expected an agent configuration object", kind));
    }
    if (depth_ == 1 && current_ != FieldId::unknown) return wrong_type(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  // A value that is not an object or array. `text` is set for strings.
  bool scalar(std::string_view kind, std::string* text) {
    if (depth_ == 0) return error(fmt::format("invalid type: {}, expected an agent configuration object", kind));
    if (depth_ != 1 || current_ == FieldId::unknown) return true;
    if (text) {
      assign(std::move(*text));
      return true;
    }
    if (kind == "null" && is_optional(current_)) return true;  // null is the same as absent
    return wrong_type(kind);
  }

  bool wrong_type(std::string_view kind) {
    return error(fmt::format("invalid type: {}, expected a string for field `{}`", kind, current_key_));
  }

  void assign(std::string text) {
    switch (current_) {
      case FieldId::agent_id: config_.agent_id = std::move(text); break;
      case FieldId::token: config_.token = std::move(text); break;
      case FieldId::edge_addr: config_.edge_addr = std::move(text); break;
      case FieldId::server_name: config_.server_name = std::move(text); break;
      case FieldId::ca_cert_pem: config_.ca_cert_pem = std::move(text); break;
      case FieldId::console_url: config_.console_url = std::move(text); break;
      case FieldId::unknown: break;
    }
  }

  std::size_t depth_ = 0;
  FieldId current_ = FieldId::unknown;
  std::string current_key_;
  std::set<std::string, std::less<>> seen_;
  SavedAgentConfig config_;
  std::optional<std::string> error_;
};

}  // namespace

std::string encode_saved_config(const SavedAgentConfig& config) {
  std::string out = "{";
  bool first = true;
  auto member = [&](std::string_view key, const std::string& value) {
    out += first ? "\n  " : ",\n  ";
    first = false;
    append_json_string(out, key);
    out += ": ";
    append_json_string(out, value);
  };
  member("agent_id", config.agent_id);
  member("token", config.token);
  member("edge_addr", config.edge_addr);
  member("server_name", config.server_name);
  if (config.ca_cert_pem) member("ca_cert_pem", *config.ca_cert_pem);
  if (config.console_url) member("console_url", *config.console_url);
  out += "\n}";
  return out;
}

Result<SavedAgentConfig> decode_saved_config(std::string_view text) {
  ConfigReader reader;
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.finish();
}

}  // namespace velmora::agent
