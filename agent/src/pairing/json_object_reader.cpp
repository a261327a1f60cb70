/*
 * Reads one flat JSON object through parser callbacks, without building a document tree.
 * read_json_object feeds the text to an ObjectReader, whose key() picks the known member that the
 * next value belongs to; the value callbacks then store the value, pass over it or report an
 * error. The depth counter tells the object's own members from anything nested inside unknown
 * ones. finish() has to come after the parse, since it judges what the callbacks left behind.
 */
#include "pairing/json_object_reader.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>

#include "velmora/protocol/strict_json_reader.hpp"

namespace velmora::agent {
namespace {

class ObjectReader : public protocol::StrictJsonReader {
 public:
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

  bool start_object(std::size_t) { return open("an object"); }
  bool end_object() { return close(); }
  bool start_array(std::size_t) { return open("an array"); }
  bool end_array() { return close(); }

  bool key(string_t& key) {
    if (depth_ != 1) return true;
    // Unknown keys are recorded too, so repeating one is refused as well. Keys inside nested
    // values never get here and may repeat.
    if (!seen_.insert(key).second) return fail(fmt::format("duplicate field `{}`", key));
    // Without this reset, the value of an unknown key would be checked and stored as the previous
    // known member.
    current_ = nullptr;
    for (const auto& m : members_) {
      if (m.key == key) current_ = &m;
    }
    return true;
  }

  Result<std::map<std::string, JsonValue, std::less<>>> finish() {
    // The recorded error goes first: values may be missing because of it, and a "missing field"
    // message would hide the cause.
    if (error_) return velmora::fail(*error_);
    for (const auto& m : members_) {
      if (m.required && !values_.contains(m.key)) return velmora::fail(fmt::format("missing field `{}`", m.key));
    }
    return std::move(values_);
  }

 private:
  bool open(std::string_view kind) {
    if (depth_ == 0 && kind != "an object") return fail(fmt::format("invalid type: {}, expected {}", kind, what_));
    // Known members are text or integers, so a container is wrong for them. Under an unknown key
    // it is entered instead: in {"x":[{"y":1}]} the depth reaches 3 and returns to 0, and y is
    // ignored.
    if (depth_ == 1 && current_) return wrong_type(kind);
    ++depth_;
    return true;
  }

  bool close() {
    --depth_;
    return true;
  }

  bool scalar(std::string_view kind, std::optional<JsonValue> value) {
    if (depth_ == 0) return fail(fmt::format("invalid type: {}, expected {}", kind, what_));
    if (depth_ != 1 || !current_) return true;
    if (!value) {
      if (kind == "null" && !current_->required) return true;  // null is the same as absent
      return wrong_type(kind);
    }
    const bool is_text = std::holds_alternative<std::string>(*value);
    // The stored alternative always matches the member's kind, which lets callers use std::get on
    // it without a check.
    if (is_text != (current_->kind == JsonKind::text)) return wrong_type(kind);
    values_.insert_or_assign(std::string(current_->key), std::move(*value));
    return true;
  }

  bool wrong_type(std::string_view kind) {
    const char* expected = current_->kind == JsonKind::text ? "a string" : "an unsigned 64-bit integer";
    return fail(fmt::format("invalid type: {}, expected {} for field `{}`", kind, expected, current_->key));
  }

  // These views and `current_` point at the caller's data, so the reader must not outlive the call
  // that made it.
  std::span<const JsonMember> members_;
  std::string_view what_;
  std::size_t depth_ = 0;
  const JsonMember* current_ = nullptr;
  std::set<std::string, std::less<>> seen_;
  std::map<std::string, JsonValue, std::less<>> values_;
};

}  // namespace

Result<std::map<std::string, JsonValue, std::less<>>> read_json_object(std::string_view text,
                                                                       std::span<const JsonMember> members,
                                                                       std::string_view what) {
  ObjectReader reader(members, what);
  parse_strict_json(text, reader, [](std::size_t) { return std::string("invalid NUL byte in JSON text"); });
  return reader.finish();
}

}  // namespace velmora::agent
