#include "pairing/json_object_reader.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <optional>
#include <set>

namespace velmora::agent {
namespace {

class ObjectReader {
 public:
  using json = nlohmann::json;
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  ObjectReader(std::span<const JsonMember> members, std::string_view what) : members_(members), what_(what) {}

  bool null() { return scalar("null", {}); }
  bool boolean(bool) { return scalar("a boolean", {}); }
  bool number_integer(number_integer_t v) {
    if (v >= 0) return scalar("an integer", JsonValue(static_cast<std::uint64_t>(v)));
    return scalar("a negative integer", {});
  }
  bool number_unsigned(number_unsigned_t v) { return scalar("an integer", JsonValue(static_cast<std::uint64_t>(v))); }
  bool number_float(number_float_t, const string_t&) { return scalar("a floating-point number", {}); }
  bool string(string_t& v) { return scalar("a string", JsonValue(std::move(v))); }
  bool binary(binary_t&) { return scalar("binary data", {}); }

  bool start_object(std::size_t) { return open("an object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (depth_ != 1) return true;
    if (!seen_.insert(key).second) return error(fmt::format("duplicate field `{}`", key));
    current_ = nullptr;
    for (const auto& m : members_) {
      if (m.key == key) current_ = &m;
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    // The reader's text without its "[json.exception.parse_error.101] " tag.
    std::string_view text = e.what();
    if (auto end = text.find("] "); text.starts_with("[json.exception.") && end != std::string_view::npos) {
      text.remove_prefix(end + 2);
    }
    return error(std::string(text));
  }

  Result<std::map<std::string, JsonValue, std::less<>>> finish() {
    if (error_) return fail(*error_);
    for (const auto& m : members_) {
      if (m.required && !values_.contains(m.key)) return fail(fmt::format("missing field `{}`", m.key));
    }
    return std::move(values_);
  }

 private:
  bool error(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") return error(fmt::format("invalid type: {}, expected {}", kind, what_));
    if (depth_ == 1 && current_) return wrong_type(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(std::string_view kind, std::optional<JsonValue> value) {
    if (depth_ == 0) return error(fmt::format("invalid type: {}, expected {}", kind, what_));
    if (depth_ != 1 || !current_) return true;
    if (!value) {
      if (kind == "null" && !current_->required) return true;  // null is the same as absent
      return wrong_type(kind);
    }
    const bool is_text = std::holds_alternative<std::string>(*value);
    if (is_text != (current_->kind == JsonKind::text)) return wrong_type(kind);
    values_.insert_or_assign(std::string(current_->key), std::move(*value));
    return true;
  }

  bool wrong_type(std::string_view kind) {
    const char* expected = current_->kind == JsonKind::text ? "a string" : "an unsigned 64-bit integer";
    return error(fmt::format("invalid type: {}, expected {} for field `{}`", kind, expected, current_->key));
  }

  std::span<const JsonMember> members_;
  std::string_view what_;
  std::size_t depth_ = 0;
  const JsonMember* current_ = nullptr;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, JsonValue, std::less<>> values_;
  std::optional<std::string> error_;
};

}  // namespace

Result<std::map<std::string, JsonValue, std::less<>>> read_json_object(std::string_view text,
                                                                       std::span<const JsonMember> members,
                                                                       std::string_view what) {
  // The JSON library takes a NUL byte for the end of its input, which would let trailing bytes pass.
  if (text.find('\0') != std::string_view::npos) return fail(std::string("invalid NUL byte in JSON text"));
  ObjectReader reader(members, what);
  nlohmann::json::sax_parse(text.begin(), text.end(), &reader, nlohmann::json::input_format_t::json, true);
  return reader.finish();
}

}  // namespace velmora::agent
