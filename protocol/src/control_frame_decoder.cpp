// The strict control-frame reader, built on the JSON library's event (SAX) interface.
//
// The `type` member may come after the fields, so the reader cannot know while it parses which keys
// belong to the frame. It therefore keeps every member whose key some kind uses, together with the
// first problem found in its value, and decides at the end of the object: problems and repeats of
// keys that the kind does not use are forgotten, like any other unknown key. Values of unknown keys
// are skipped without being kept, whatever their shape.
#include <fmt/format.h>

#include <array>
#include <optional>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "velmora/base/utf8.hpp"
#include "velmora/base/log.hpp"
#include "velmora/protocol/control_frame.hpp"
#include "velmora/protocol/strict_json_reader.hpp"

namespace velmora::protocol {

namespace {

// Parses the JSON text of one control frame in a single pass and gives the frame or one error
// text. `decode_control_frame` runs a FrameReader, whose state machine is driven by the parser's
// events, and `store_scalar` checks each scalar against the type its key has in the tables. Values
// wait in `slots_` until the closing brace, where `frame_done` checks the fields of the kind and
// builds the frame. Structural faults stop the parse at once through `fail`, while a bad field
// value is kept in its slot. A reader serves one text, since nothing resets it.
enum class ValueType { Text, U64, U32, U16, Bool, Protocol, Tunnels };

template <class Value>
constexpr ValueType value_type_of() {
  if constexpr (std::is_same_v<Value, std::string>) return ValueType::Text;
  else if constexpr (std::is_same_v<Value, std::uint64_t>) return ValueType::U64;
  else if constexpr (std::is_same_v<Value, std::uint32_t>) return ValueType::U32;
  else if constexpr (std::is_same_v<Value, std::uint16_t>) return ValueType::U16;
  else if constexpr (std::is_same_v<Value, bool>) return ValueType::Bool;
  else if constexpr (std::is_same_v<Value, GameProtocol>) return ValueType::Protocol;
  else {
    static_assert(std::is_same_v<Value, std::vector<AgentTunnelAssignment>>, "no reader for this field type");
    return ValueType::Tunnels;
  }
}

struct KeyInfo {
  std::string_view name;
  ValueType type;
};

// The keys of one record's fields, in wire order.
template <class Record>
constexpr auto keys_of() {
  return std::apply(
      [](const auto&... f) {
        return std::array<KeyInfo, sizeof...(f)>{
            KeyInfo{f.key, value_type_of<std::remove_cvref_t<decltype(std::declval<Record&>().*f.member)>>()}...};
      },
      Record::fields());
}

template <class Frame>
constexpr std::size_t FIELD_COUNT = std::tuple_size_v<decltype(Frame::fields())>;

template <std::size_t... I>
constexpr std::size_t all_fields_count(std::index_sequence<I...>) {
  return (FIELD_COUNT<std::variant_alternative_t<I, ControlFrame>> + ...);
}
constexpr std::size_t FIELDS_OF_ALL_KINDS = all_fields_count(std::make_index_sequence<CONTROL_FRAME_KINDS>{});

// The position of `name` among `keys`, or keys.size() when it is not there.
constexpr std::size_t key_index(std::span<const KeyInfo> keys, std::string_view name) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    if (keys[i].name == name) return i;
  }
  return keys.size();
}

// Every key a frame of some kind may hold, besides `type`, once each; a key that two kinds share
// must have one value type in both.
struct FrameKeys {
  std::array<KeyInfo, FIELDS_OF_ALL_KINDS> keys{};
  std::size_t count = 0;

  constexpr std::size_t index_of(std::string_view name) const { return key_index(std::span(keys.data(), count), name); }
  constexpr void add(const KeyInfo& key) {
    const std::size_t at = index_of(key.name);
    if (at == count) {
      keys[count++] = key;
    } else if (keys[at].type != key.type) {
      throw "a key shared by two frame kinds has two value types";  // not a constant: fails the build
    }
  }
};

template <std::size_t... I>
constexpr FrameKeys collect_frame_keys(std::index_sequence<I...>) {
  FrameKeys all;
  (
      [&] {
        for (const KeyInfo& key : keys_of<std::variant_alternative_t<I, ControlFrame>>()) all.add(key);
      }(),
      ...);
  return all;
}
constexpr FrameKeys FRAME_KEYS = collect_frame_keys(std::make_index_sequence<CONTROL_FRAME_KINDS>{});

// Where each field of a kind is kept while the object is read, in the kind's wire order.
template <class Frame>
constexpr auto slots_of() {
  std::array<std::size_t, FIELD_COUNT<Frame>> slots{};
  const auto keys = keys_of<Frame>();
  for (std::size_t i = 0; i < slots.size(); ++i) slots[i] = FRAME_KEYS.index_of(keys[i].name);
  return slots;
}

constexpr auto ASSIGNMENT_KEYS = keys_of<AgentTunnelAssignment>();
constexpr std::size_t ASSIGNMENT_KEY_COUNT = ASSIGNMENT_KEYS.size();
constexpr std::size_t TUNNELS_SLOT = FRAME_KEYS.index_of("tunnels");
static_assert(TUNNELS_SLOT < FRAME_KEYS.count);

std::string_view expected_text(ValueType type) {
  switch (type) {
    case ValueType::Text: return "a string";
    case ValueType::U64: return "an unsigned 64-bit integer";
    case ValueType::U32: return "an unsigned 32-bit integer";
    case ValueType::U16: return "an unsigned 16-bit integer";
    case ValueType::Bool: return "a boolean";
    case ValueType::Protocol: return "`minecraft_java` or `minecraft_bedrock`";
    case ValueType::Tunnels: return "an array of tunnel assignments";
  }
  return "";
}

// Meaningful for the integer types only; the default is the limit for U64, which every 64-bit
// value meets.
std::uint64_t max_of(ValueType type) {
  switch (type) {
    case ValueType::U32: return 0xFFFFFFFFu;
    case ValueType::U16: return 0xFFFFu;
    default: return ~std::uint64_t{0};
  }
}

// At most this many bytes of a peer's text are echoed in a message.
constexpr std::size_t ECHO_LIMIT = 40;

std::string echo(std::string_view text) {
  if (text.size() <= ECHO_LIMIT) return log::debug_quote(text);
  // The dots go outside the quoted part, so they cannot be mistaken for the peer's own text. The
  // limit counts bytes before quoting, so escapes can make the result longer.
  return log::debug_quote(utf8_prefix(text, ECHO_LIMIT)) + "...";
}

// One scalar JSON value as the reader reported it.
struct Scalar {
  enum class Kind { Null, Bool, Unsigned, Negative, Float, String } kind;
  bool flag = false;
  std::uint64_t number = 0;
  std::int64_t negative = 0;
  // Borrowed, not owned: it is valid only during the event that delivered the value.
  std::string* text = nullptr;  // the number's token for Float, the string for String

  std::string describe() const {
    switch (kind) {
      case Kind::Null: return "null";
      case Kind::Bool: return fmt::format("boolean `{}`", flag);
      case Kind::Unsigned: return fmt::format("integer `{}`", number);
      case Kind::Negative: return fmt::format("integer `{}`", negative);
      case Kind::Float: {
        const std::string_view token = *text;
        // `number_float` passes on at most 41 bytes of the token; the 41st is not shown and serves
        // only to tell that dots are due.
        return fmt::format("number `{}{}`", token.substr(0, ECHO_LIMIT), token.size() > ECHO_LIMIT ? "..." : "");
      }
      case Kind::String: return fmt::format("string {}", echo(*text));
    }
    return "";
  }
};

// One decoded value of a known key; `error` holds the first problem with it.
struct Slot {
  // Counts the key's appearances in the frame, including repeats whose values are skipped. The
  // slot used for assignments leaves it at 0.
  unsigned seen = 0;
  std::string error;
  std::string text;
  std::uint64_t number = 0;
  bool flag = false;
  GameProtocol protocol = GameProtocol::MinecraftJava;
  std::vector<AgentTunnelAssignment> tunnels;
};

// Calls can nest, which gives texts such as "invalid value for field `tunnels`: element 0: invalid
// value for field `local_port`: ...".
std::string invalid_value(std::string_view key, std::string_view what) {
  return fmt::format("invalid value for field `{}`: {}", key, what);
}

// Stores a scalar into a slot of the given type, or records why it does not fit.
void store_scalar(Slot& slot, std::string_view key, ValueType type, const Scalar& v) {
  const auto mismatch = [&] {
    slot.error = invalid_value(key, fmt::format("expected {}, found {}", expected_text(type), v.describe()));
  };
  switch (type) {
    case ValueType::Text:
      if (v.kind != Scalar::Kind::String) return mismatch();
      // Takes the parser's string instead of copying it. This must come after the kind check,
      // since `mismatch` still needs the text to describe the value.
      slot.text = std::move(*v.text);
      return;
    case ValueType::U64:
    case ValueType::U32:
    case ValueType::U16:
      // The reader reports a literal with a sign as Negative, with a fraction or an exponent (or one too
      // large for 64 bits) as Float; only plain digits arrive as Unsigned.
      if (v.kind != Scalar::Kind::Unsigned || v.number > max_of(type)) return mismatch();
      // The value is within its type's range here, so the later casts to 16 or 32 bits lose
      // nothing: for a U16, 65535 is stored and 65536 is refused.
      slot.number = v.number;
      return;
    case ValueType::Bool:
      if (v.kind != Scalar::Kind::Bool) return mismatch();
      slot.flag = v.flag;
      return;
    case ValueType::Protocol: {
      if (v.kind != Scalar::Kind::String) return mismatch();
      const auto protocol = game_protocol_from_json(*v.text);
      if (!protocol) return mismatch();
      slot.protocol = *protocol;
      return;
    }
    // No scalar can be a tunnel list; the array itself is taken by `FrameReader::start` and does
    // not come through here.
    case ValueType::Tunnels: return mismatch();
  }
}

// Moves a decoded value into a record's member of the field's own type.
template <class Value>
void take_value(Value& out, Slot& slot) {
  if constexpr (std::is_same_v<Value, std::string>) out = std::move(slot.text);
  else if constexpr (std::is_same_v<Value, bool>) out = slot.flag;
  else if constexpr (std::is_same_v<Value, GameProtocol>) out = slot.protocol;
  else if constexpr (std::is_unsigned_v<Value>) out = static_cast<Value>(slot.number);  // range checked on storing
  else out = std::move(slot.tunnels);
}

// Fills the record's field number `index` (in wire order) from a slot.
template <class Record>
void take_field(Record& record, std::size_t index, Slot& slot) {
  std::apply(
      [&](const auto&... f) {
        std::size_t i = 0;
        ((i++ == index ? take_value(record.*f.member, slot) : void()), ...);
      },
      Record::fields());
}

// "`auth`, `auth_ok`, ..., `revoke`".
std::string known_tags_text() {
  std::string out;
  for (const std::string_view tag : CONTROL_FRAME_TAGS) {
    if (!out.empty()) out += ", ";
    out += fmt::format("`{}`", tag);
  }
  return out;
}

class FrameReader : public StrictJsonReader {
 public:
  // SAX interface: each returns whether parsing goes on.
  bool null() { return scalar({Scalar::Kind::Null}); }
  bool boolean(bool b) { return scalar({Scalar::Kind::Bool, b}); }
  bool number_unsigned(number_unsigned_t n) { return scalar({Scalar::Kind::Unsigned, false, n}); }
  bool number_integer(number_integer_t n) { return scalar({Scalar::Kind::Negative, false, 0, n}); }
  bool number_float(number_float_t, const string_t& token) {
    // The token is const while Scalar wants a mutable string, so a copy is made. It is cut to 41
    // bytes, one more than the echo limit, so that `describe` can still see that the token was too
    // long.
    std::string copy = token.size() > ECHO_LIMIT ? token.substr(0, ECHO_LIMIT + 1) : token;
    return scalar({Scalar::Kind::Float, false, 0, 0, &copy});
  }
  bool string(string_t& s) { return scalar({Scalar::Kind::String, false, 0, 0, &s}); }
  bool start_object(std::size_t) { return start(true); }
  bool start_array(std::size_t) { return start(false); }
  bool end_object() { return end(); }
  bool end_array() { return end(); }
  bool key(string_t& name);
  // The frame, when the whole text was one valid frame (`parsed`: the reader's own verdict, which
  // also covers what follows the object).
  std::expected<ControlFrame, ProtocolError> result(bool parsed) && {
    // All three are needed: with text after the object, `frame_` is already set when the parser
    // finds the fault, and only the verdict and `error_` tell that the input is invalid.
    if (parsed && !error_ && frame_) return std::move(*frame_);
    return std::unexpected(ProtocolError::json(error_ ? std::move(*error_) : std::string("invalid control frame")));
  }

 private:
  // The Member states wait for a key or the closing brace, the Value states for the value of the
  // key just read. TunnelsElement waits for the next assignment or the end of the list, and Skip
  // discards values until `skip_depth_` is back at 0.
  enum class State { Root, FrameMember, FrameValue, TunnelsElement, AssignmentMember, AssignmentValue, Skip, Done };

  bool scalar(const Scalar& v);
  bool start(bool is_object);
  bool end();
  bool frame_done();
  template <std::size_t Kind>
  bool build_frame();
  bool assignment_done();

  // Skips the next value (a scalar or a whole container), then carries on in `after`.
  void skip_value(State after) {
    state_ = State::Skip;
    skip_depth_ = 0;
    after_skip_ = after;
  }
  // Skips the rest of a container whose start was just read.
  void skip_container(State after) {
    state_ = State::Skip;
    skip_depth_ = 1;
    after_skip_ = after;
  }
  void tunnels_error(std::string message) {
    Slot& slot = slots_[TUNNELS_SLOT];
    if (slot.error.empty()) {
      slot.error = invalid_value("tunnels", fmt::format("element {}: {}", slot.tunnels.size(), message));
    }
  }
  bool tunnels_failed() const { return !slots_[TUNNELS_SLOT].error.empty(); }

  State state_ = State::Root;
  State after_skip_ = State::Root;
  std::size_t skip_depth_ = 0;

  bool type_seen_ = false;
  bool reading_type_ = false;  // the FrameValue being read is the `type` member
  std::optional<std::size_t> kind_;
  std::size_t frame_key_ = 0;
  std::array<Slot, FRAME_KEYS.count> slots_;

  AgentTunnelAssignment assignment_;
  std::array<bool, ASSIGNMENT_KEY_COUNT> assignment_seen_{};
  std::size_t assignment_key_ = 0;
  // Reused for each scalar of an assignment. Clearing `error` is enough between uses, since a
  // successful store sets the one member that is read next.
  Slot assignment_slot_;

  std::optional<ControlFrame> frame_;
};

bool FrameReader::key(string_t& name) {
  switch (state_) {
    case State::FrameMember: {
      if (name == "type") {
        if (type_seen_) return fail("duplicate field `type`");
        type_seen_ = true;
        reading_type_ = true;
        state_ = State::FrameValue;
        return true;
      }
      const std::size_t index = FRAME_KEYS.index_of(name);
      if (index == FRAME_KEYS.count) {
        skip_value(State::FrameMember);
        return true;
      }
      Slot& slot = slots_[index];
      if (slot.seen++ > 0) {  // a repeat: an error if the kind uses the key, decided at the end
        skip_value(State::FrameMember);
        return true;
      }
      frame_key_ = index;
      reading_type_ = false;
      state_ = State::FrameValue;
      return true;
    }
    case State::AssignmentMember: {
      const std::size_t index = key_index(ASSIGNMENT_KEYS, name);
      if (index == ASSIGNMENT_KEY_COUNT) {
        skip_value(State::AssignmentMember);
        return true;
      }
      if (assignment_seen_[index]) {
        tunnels_error(fmt::format("duplicate field `{}`", ASSIGNMENT_KEYS[index].name));
        skip_container(State::TunnelsElement);  // the rest of this assignment
        return true;
      }
      assignment_seen_[index] = true;
      assignment_key_ = index;
      state_ = State::AssignmentValue;
      return true;
    }
    case State::Skip: return true;
    default: return fail("unexpected object key");
  }
}

bool FrameReader::scalar(const Scalar& v) {
  switch (state_) {
    case State::Root: return fail(fmt::format("invalid type: {}, expected a control frame object", v.describe()));
    case State::FrameValue: {
      state_ = State::FrameMember;
      if (reading_type_) {
        if (v.kind != Scalar::Kind::String) {
          return fail(invalid_value("type", fmt::format("expected a string, found {}", v.describe())));
        }
        for (std::size_t i = 0; i < CONTROL_FRAME_TAGS.size(); ++i) {
          if (CONTROL_FRAME_TAGS[i] == *v.text) {
            kind_ = i;
            return true;
          }
        }
        return fail(fmt::format("unknown variant {}, expected one of {}", echo(*v.text), known_tags_text()));
      }
      store_scalar(slots_[frame_key_], FRAME_KEYS.keys[frame_key_].name, FRAME_KEYS.keys[frame_key_].type, v);
      return true;
    }
    case State::TunnelsElement:
      tunnels_error(fmt::format("invalid type: {}, expected a tunnel assignment object", v.describe()));
      return true;
    case State::AssignmentValue: {
      state_ = State::AssignmentMember;
      const KeyInfo& info = ASSIGNMENT_KEYS[assignment_key_];
      assignment_slot_.error.clear();
      store_scalar(assignment_slot_, info.name, info.type, v);
      if (!assignment_slot_.error.empty()) {
        tunnels_error(std::move(assignment_slot_.error));
        skip_container(State::TunnelsElement);
        return true;
      }
      take_field(assignment_, assignment_key_, assignment_slot_);
      return true;
    }
    case State::Skip:
      if (skip_depth_ == 0) state_ = after_skip_;
      return true;
    default: return fail("unexpected value");
  }
}

bool FrameReader::start(bool is_object) {
  switch (state_) {
    case State::Root:
      if (!is_object) return fail("invalid type: array, expected a control frame object");
      state_ = State::FrameMember;
      return true;
    case State::FrameValue: {
      if (reading_type_) {
        return fail(invalid_value("type", fmt::format("expected a string, found {}", is_object ? "an object" : "an array")));
      }
      const KeyInfo& info = FRAME_KEYS.keys[frame_key_];
      if (info.type == ValueType::Tunnels && !is_object) {
        state_ = State::TunnelsElement;
        return true;
      }
      slots_[frame_key_].error =
          invalid_value(info.name, fmt::format("expected {}, found {}", expected_text(info.type), is_object ? "an object" : "an array"));
      skip_container(State::FrameMember);
      return true;
    }
    case State::TunnelsElement:
      if (!is_object) tunnels_error("invalid type: array, expected a tunnel assignment object");
      if (tunnels_failed()) {
        skip_container(State::TunnelsElement);  // the list is refused already; only its syntax matters now
        return true;
      }
      assignment_ = {};
      assignment_seen_ = {};
      state_ = State::AssignmentMember;
      return true;
    case State::AssignmentValue: {
      const KeyInfo& info = ASSIGNMENT_KEYS[assignment_key_];
      tunnels_error(invalid_value(info.name, fmt::format("expected {}, found {}", expected_text(info.type),
                                                         is_object ? "an object" : "an array")));
      skip_depth_ = 2;  // this value, then the rest of the assignment
      state_ = State::Skip;
      after_skip_ = State::TunnelsElement;
      return true;
    }
    case State::Skip: ++skip_depth_; return true;
    default: return fail("unexpected container");
  }
}

bool FrameReader::end() {
  switch (state_) {
    case State::FrameMember: return frame_done();
    case State::TunnelsElement: state_ = State::FrameMember; return true;
    case State::AssignmentMember: return assignment_done();
    case State::Skip:
      if (--skip_depth_ == 0) state_ = after_skip_;
      return true;
    default: return fail("unexpected end of container");
  }
}

bool FrameReader::assignment_done() {
  state_ = State::TunnelsElement;
  for (std::size_t i = 0; i < ASSIGNMENT_KEY_COUNT; ++i) {
    if (!assignment_seen_[i]) {
      tunnels_error(fmt::format("missing field `{}`", ASSIGNMENT_KEYS[i].name));
      return true;
    }
  }
  slots_[TUNNELS_SLOT].tunnels.push_back(std::move(assignment_));
  return true;
}

bool FrameReader::frame_done() {
  state_ = State::Done;
  if (!kind_) return fail("missing field `type`");
  return [&]<std::size_t... Kind>(std::index_sequence<Kind...>) {
    bool built = false;
    (void)((*kind_ == Kind && (built = build_frame<Kind>(), true)) || ...);
    return built;
  }(std::make_index_sequence<CONTROL_FRAME_KINDS>{});
}

template <std::size_t Kind>
bool FrameReader::build_frame() {
  using Frame = std::variant_alternative_t<Kind, ControlFrame>;
  static constexpr auto slots = slots_of<Frame>();
  for (const std::size_t at : slots) {
    const Slot& slot = slots_[at];
    const std::string_view name = FRAME_KEYS.keys[at].name;
    if (slot.seen > 1) return fail(fmt::format("duplicate field `{}`", name));
    if (!slot.error.empty()) return fail(slot.error);
    if (slot.seen == 0) return fail(fmt::format("missing field `{}`", name));
  }
  Frame frame;
  for (std::size_t i = 0; i < slots.size(); ++i) take_field(frame, i, slots_[slots[i]]);
  frame_ = std::move(frame);
  return true;
}

}  // namespace

// Expects the JSON text alone, with the length prefix already removed. An empty text is refused by
// the parser, as there is no value in it.
std::expected<ControlFrame, ProtocolError> decode_control_frame(std::span<const std::uint8_t> text) {
  const std::string_view document(reinterpret_cast<const char*>(text.data()), text.size());
  FrameReader reader;
  const bool parsed = parse_strict_json(document, reader, [](std::size_t at) {
    return fmt::format("invalid character NUL at byte {}", at);
  });
  // Must follow the parse, as it moves the frame or the error out of the reader.
  return std::move(reader).result(parsed);
}

}  // namespace velmora::protocol
