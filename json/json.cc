/*
 * Holds JSON values in memory and writes them as ASCII text. An object keeps its members in
 * insertion order and, once it outgrows a linear scan, adds a hash index of positions into that
 * list. Every writer goes through append_value(), which recurses through arrays and objects and
 * takes its spacing, and its treatment of non-finite numbers, from the layout. Strings that hold
 * invalid UTF-8 or lone surrogates are written as escapes chosen so that a reader can restore the
 * same bytes.
 */
#include "json/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

namespace agent {

namespace {

// Objects up to this size are scanned; comparing a few short keys beats hashing them, and
// the three-member track entries then carry no index at all.
constexpr std::size_t LINEAR_LOOKUP_LIMIT = 8;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// The upper 32 bits of the hash, left in place; the lower half of a slot is free for the member's
// position plus one.
std::uint64_t slot_tag(std::size_t hash) noexcept {
  return static_cast<std::uint64_t>(hash) >> 32 << 32;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// JsonObject

JsonObject::JsonObject() noexcept = default;
JsonObject::JsonObject(JsonObject&& other) noexcept = default;
JsonObject& JsonObject::operator=(JsonObject&& other) noexcept = default;
JsonObject::~JsonObject() = default;

// The first word of the index is its slot count, so the table takes that many words plus one.
// Slots hold positions, not pointers, so the copied table fits the copied members without
// rehashing.
JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (other.index_) {
    const std::size_t words = other.index_[0] + 1;
    index_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    std::memcpy(index_.get(), other.index_.get(), words * sizeof(std::uint64_t));
  }
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  // The copy is complete before the old contents go, so a failed allocation leaves this object as
  // it was, and `other` may even be nested inside it.
  if (this != &other) *this = JsonObject(other);
  return *this;
}

void JsonObject::reserve(std::size_t n) {
  members_.reserve(n);
  grow_index_for(n);
}

// Returns members_.size() when the key is absent. `hash` is read only when there is an index, so
// callers may pass 0 without one.
std::size_t JsonObject::position_of(std::string_view key, std::size_t hash) const noexcept {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return members_.size();
  }
  // The slot count is a power of two, so the mask wraps the probe around the table. The search
  // ends because at least half the slots are empty.
  const std::size_t mask = index_[0] - 1;
  const std::uint64_t tag = slot_tag(hash);
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = index_[i + 1];
    if (slot == 0) return members_.size();
    // Positions are stored plus one, so member 0 is stored as 1 and a zero slot can mean empty.
    const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
    // Comparing the tag first avoids reading the key of most members that merely share a probe
    // path.
    if ((slot & ~std::uint64_t{0xffffffff}) == tag && members_[position].first == key) {
      return position;
    }
  }
}

// Keeps the index at most half full, so a miss ends after a probe or two.
void JsonObject::grow_index_for(std::size_t members) {
  if (members <= LINEAR_LOOKUP_LIMIT) return;
  // A position plus one has to fit in the lower 32 bits of a slot, or it would spill into the tag.
  assert(members < std::numeric_limits<std::uint32_t>::max());
  // For 9 members 16 slots are fewer than 18, so the table gets 32, which lasts up to 16 members;
  // the 17th makes it 64.
  std::size_t slots = 16;
  while (slots < 2 * members) slots *= 2;
  if (index_ && index_[0] >= slots) return;
  index_ = std::make_unique<std::uint64_t[]>(slots + 1);  // zeroed: every slot empty
  index_[0] = slots;
  // Slots depend on the mask, so a new table is filled afresh from the members present; one about
  // to be added is not among them, and set() indexes it afterwards.
  for (std::size_t i = 0; i < members_.size(); ++i) index_member(i, hash_key(members_[i].first));
}

// The key must not be in the index yet and a slot must be free: the loop neither looks for
// duplicates nor stops on a full table.
void JsonObject::index_member(std::size_t position, std::size_t hash) noexcept {
  const std::size_t mask = index_[0] - 1;
  std::size_t i = hash & mask;
  while (index_[i + 1] != 0) i = (i + 1) & mask;
  index_[i + 1] = slot_tag(hash) | (position + 1);
}

const Json* JsonObject::find(std::string_view key) const {
  const std::size_t position = position_of(key, index_ ? hash_key(key) : 0);
  return position < members_.size() ? &members_[position].second : nullptr;
}

Json* JsonObject::find(std::string_view key) {
  return const_cast<Json*>(std::as_const(*this).find(key));
}

// Replacing a value keeps the member's place in the order. The returned reference may dangle once
// another member is added, as the list can move when it grows.
Json& JsonObject::set(std::string key, Json value) {
  std::size_t hash = index_ ? hash_key(key) : 0;
  const std::size_t position = position_of(key, hash);
  if (position < members_.size()) return members_[position].second = std::move(value);
  const bool had_index = index_ != nullptr;
  grow_index_for(members_.size() + 1);
  // Without an index the hash was left at 0. When the ninth member brings the index into being,
  // the real hash is needed, and it must be taken before the key is moved away on the next step.
  if (index_ && !had_index) hash = hash_key(key);
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) index_member(members_.size() - 1, hash);
  return members_.back().second;
}

// Members are compared in order, so the same keys and values in another order make unequal
// objects. The index plays no part.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------------------------
// Json

Json::Json(unsigned long long u) noexcept {
  // Values that fit are stored signed, so a number has one integer kind however it was passed.
  // Equality compares kinds first and relies on this.
  if (u <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max())) {
    v_ = static_cast<std::int64_t>(u);
  } else {
    v_ = static_cast<std::uint64_t>(u);
  }
}

Json::Json(JsonObject o) : v_(std::move(o)) {}
Json::Json(const Json& other) = default;
Json& Json::operator=(const Json& other) = default;
Json::~Json() = default;

Json Json::object() { return Json(JsonObject{}); }

// Here and in the accessors below, a wrong kind trips the assert; with asserts compiled out,
// std::get throws std::bad_variant_access instead.
bool Json::as_bool() const {
  assert(is_bool());
  return std::get<bool>(v_);
}
std::int64_t Json::as_int() const {
  assert(kind() == Kind::Int);
  return std::get<std::int64_t>(v_);
}
std::uint64_t Json::as_uint() const {
  assert(kind() == Kind::UInt);
  return std::get<std::uint64_t>(v_);
}
// Accepts any number kind. Integers beyond 2^53 in magnitude may be rounded to the nearest double.
double Json::as_double() const {
  assert(is_number());
  switch (kind()) {
    case Kind::Int: return static_cast<double>(std::get<std::int64_t>(v_));
    case Kind::UInt: return static_cast<double>(std::get<std::uint64_t>(v_));
    default: return std::get<double>(v_);
  }
}
const std::string& Json::as_string() const {
  assert(is_string());
  return std::get<std::string>(v_);
}
std::string& Json::as_string() {
  assert(is_string());
  return std::get<std::string>(v_);
}
const JsonArray& Json::as_array() const {
  assert(is_array());
  return std::get<JsonArray>(v_);
}
JsonArray& Json::as_array() {
  assert(is_array());
  return std::get<JsonArray>(v_);
}
const JsonObject& Json::as_object() const {
  assert(is_object());
  return std::get<JsonObject>(v_);
}
JsonObject& Json::as_object() {
  assert(is_object());
  return std::get<JsonObject>(v_);
}

// A value that is not an object yields null, just as a missing key does, so callers need not test
// the kind first.
const Json* Json::find(std::string_view key) const {
  const auto* object = std::get_if<JsonObject>(&v_);
  return object ? object->find(key) : nullptr;
}

// Reads through get_if because this function is noexcept and std::get could throw.
bool Json::truthy() const noexcept {
  switch (kind()) {
    case Kind::Null: return false;
    case Kind::Bool: return *std::get_if<bool>(&v_);
    case Kind::Int: return *std::get_if<std::int64_t>(&v_) != 0;
    case Kind::UInt: return true;  // only values above INT64_MAX are kept as UInt
    case Kind::Double: return *std::get_if<double>(&v_) != 0.0;  // NaN != 0.0 holds
    case Kind::String: return !std::get_if<std::string>(&v_)->empty();
    case Kind::Array: return !std::get_if<JsonArray>(&v_)->empty();
    case Kind::Object: return !std::get_if<JsonObject>(&v_)->empty();
  }
  return false;
}

// Kinds must match, so the integer 1 differs from the double 1.0. Two NaNs count as equal, so a
// document holding one can equal its own copy; arrays and objects come back here for each element.
bool operator==(const Json& a, const Json& b) {
  if (a.kind() != b.kind()) return false;
  if (a.kind() == Json::Kind::Double) {
    const double x = *std::get_if<double>(&a.v_);
    const double y = *std::get_if<double>(&b.v_);
    return x == y || (std::isnan(x) && std::isnan(y));
  }
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------------------
// Writers

namespace {

// Writes four hex digits, so `unit` must be at most 0xffff; higher bits would be dropped.
void append_unicode_escape(std::string& out, unsigned unit) {
  const char escape[] = {'\\', 'u', HEX_DIGITS[(unit >> 12) & 0xf], HEX_DIGITS[(unit >> 8) & 0xf],
                         HEX_DIGITS[(unit >> 4) & 0xf], HEX_DIGITS[unit & 0xf]};
  out.append(escape, sizeof escape);
}

// Decodes the valid UTF-8 sequence of `length` bytes that starts at bytes[i].
unsigned decode_utf8(std::string_view bytes, std::size_t i, std::size_t length) {
  // The shift leaves the payload bits of the lead byte: 0x1f for two bytes, 0x0f for three, 0x07
  // for four. C3 B6 gives 3, then 3 << 6 | 0x36, which is F6.
  unsigned code_point = static_cast<unsigned char>(bytes[i]) & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) {
    code_point = code_point << 6 | (static_cast<unsigned char>(bytes[i + k]) & 0x3f);
  }
  return code_point;
}

// DEL and every byte from 0x80 up are escaped too, which keeps the output plain ASCII.
bool needs_escape(unsigned char c) { return c < 0x20 || c >= 0x7f || c == '"' || c == '\\'; }

// Escapes one character below 80 that needs_escape() picked.
void append_ascii_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    default: append_unicode_escape(out, c);
  }
}

void append_integer(std::string& out, auto value) {
  // The longest 64-bit values, signed or unsigned, take 20 characters, so to_chars has room
  // enough.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Python's repr of a finite double: the shortest digits that read back to the same value,
// positional from 1e-4 up to below 1e16 (whole values ending in ".0"), else d.ddde+XX.
void append_finite_double(std::string& out, double d) {
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, d, std::chars_format::scientific);
  const std::string_view text(buffer, result.ptr - buffer);
  const std::size_t e = text.find('e');
  int exponent = 0;
  // from_chars does not accept a leading "+", so it is stepped over; a "-" is left for it to read.
  std::from_chars(text.data() + e + 1 + (text[e + 1] == '+'), text.data() + text.size(), exponent);
  if (exponent < -4 || exponent >= 16) {
    out += text;
    return;
  }
  std::string_view mantissa = text.substr(0, e);
  if (mantissa.front() == '-') {
    out += '-';
    mantissa.remove_prefix(1);
  }
  std::string digits(1, mantissa[0]);
  if (mantissa.size() > 2) digits.append(mantissa.substr(2));  // skip the "."
  if (exponent < 0) {
    out += "0.";
    // 0.00012 arrives as 1.2e-04: exponent -4 gives three zeros after the point, then the digits
    // 12.
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Digits before the point. 123.45 has digits 12345 and whole 3, so it splits into 123 and 45;
  // 1500 has digits 15 and whole 4, so two zeros and ".0" are added.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

// SingleLineShown is SingleLine for people: a non-finite number is written, not refused.
enum class Layout { Indented, SingleLine, SingleLineShown };

void append_newline_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

void append_value(std::string& out, const Json& value, Layout layout, std::size_t depth);

// `depth` is that of the array itself: items are indented one level deeper and the closing bracket
// returns to it. In the indented layout the line break follows the comma directly, so no line ends
// in a space.
void append_array(std::string& out, const JsonArray& items, Layout layout, std::size_t depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (layout == Layout::Indented) {
      if (i > 0) out += ',';
      append_newline_indent(out, depth + 1);
    } else if (i > 0) {
      out += ", ";
    }
    append_value(out, items[i], layout, depth + 1);
  }
  if (layout == Layout::Indented) append_newline_indent(out, depth);
  out += ']';
}

void append_object(std::string& out, const JsonObject& object, Layout layout, std::size_t depth) {
  if (object.empty()) {
    out += "{}";
    return;
  }
  out += '{';
  bool first = true;
  for (const auto& [key, value] : object) {
    if (layout == Layout::Indented) {
      if (!first) out += ',';
      append_newline_indent(out, depth + 1);
    } else if (!first) {
      out += ", ";
    }
    first = false;
    append_json_string(out, key);
    out += ": ";
    append_value(out, value, layout, depth + 1);
  }
  if (layout == Layout::Indented) append_newline_indent(out, depth);
  out += '}';
}

void append_value(std::string& out, const Json& value, Layout layout, std::size_t depth) {
  switch (value.kind()) {
    case Json::Kind::Null: out += "null"; break;
    case Json::Kind::Bool: out += value.as_bool() ? "true" : "false"; break;
    case Json::Kind::Int: append_integer(out, value.as_int()); break;
    case Json::Kind::UInt: append_integer(out, value.as_uint()); break;
    case Json::Kind::Double:
      // Only SingleLine refuses NaN and the infinities; the state layout writes them like the
      // shown one.
      append_json_number(out, value.as_double(), layout != Layout::SingleLine);
      break;
    case Json::Kind::String: append_json_string(out, value.as_string()); break;
    case Json::Kind::Array: append_array(out, value.as_array(), layout, depth); break;
    case Json::Kind::Object: append_object(out, value.as_object(), layout, depth); break;
  }
}

}  // namespace

// A lone surrogate is held as a NUL followed by its three-byte form, so 00 ED A0 80 is D800.
// Returns 0 for anything else, which no surrogate can equal. `i` must not exceed the size, or the
// subtraction would wrap.
unsigned lone_surrogate_at(std::string_view bytes, std::size_t i) noexcept {
  if (bytes.size() - i < 4 || bytes[i] != '\0') return 0;
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  if (byte(1) != 0xed || byte(2) < 0xa0 || byte(2) > 0xbf || byte(3) < 0x80 || byte(3) > 0xbf) {
    return 0;
  }
  const unsigned unit = 0xd000 | (byte(2) & 0x3fu) << 6 | (byte(3) & 0x3fu);
  // DC80 to DCFF are never held this way: their escapes are read as the byte they stand for,
  // so these four bytes are a NUL and three bytes, written as such.
  return unit >= 0xdc80 && unit <= 0xdcff ? 0 : unit;
}

namespace {

// True when what stands at bytes[i] is written as a low surrogate escape: a lone high one
// written just before it would be read back as the first half of a pair.
bool written_as_low_surrogate(std::string_view bytes, std::size_t i) {
  if (i >= bytes.size()) return false;
  const auto c = static_cast<unsigned char>(bytes[i]);
  // An invalid byte is escaped as DC80 to DCFF, which lies in the low surrogate range.
  if (c >= 0x80) return !utf8_sequence_at(bytes, i).valid;
  return c == 0 && lone_surrogate_at(bytes, i) >= 0xdc00;
}

// Writes the NUL at bytes[i], or the lone surrogate it begins; returns the bytes consumed.
std::size_t append_nul_or_lone_surrogate(std::string& out, std::string_view bytes, std::size_t i) {
  const unsigned surrogate = lone_surrogate_at(bytes, i);
  // Only a string put together in code holds a lone high surrogate right before a low one
  // (the reader makes a pair of them); its bytes are then written as they are.
  if (surrogate == 0 || (surrogate < 0xdc00 && written_as_low_surrogate(bytes, i + 4))) {
    append_unicode_escape(out, 0);
    // Only the NUL is consumed here; the caller's loop goes on with the three bytes after it.
    return 1;
  }
  append_unicode_escape(out, surrogate);
  return 4;
}

}  // namespace

// Runs of plain bytes are copied in one piece: plain_from marks where the run began and is moved
// past each escape, so every byte is written once, either copied or escaped.
void append_json_string(std::string& out, std::string_view bytes) {
  out += '"';
  std::size_t plain_from = 0;  // start of the run of bytes copied as they are
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    if (!needs_escape(c)) {
      ++i;
      continue;
    }
    out.append(bytes, plain_from, i - plain_from);
    if (c == 0) {
      i += append_nul_or_lone_surrogate(out, bytes, i);
      plain_from = i;
      continue;
    }
    // An invalid byte is escaped on its own, even inside a longer invalid subpart, so that
    // the reader restores exactly the bytes there were.
    const Utf8Sequence sequence = c >= 0x80 ? utf8_sequence_at(bytes, i) : Utf8Sequence{1, true};
    const std::size_t length = sequence.valid ? sequence.length : 1;
    const unsigned code_point = c >= 0x80 && sequence.valid ? decode_utf8(bytes, i, length) : 0;
    if (c < 0x80) {
      append_ascii_escape(out, c);
    } else if (!sequence.valid) {
      append_unicode_escape(out, 0xdc00 + c);  // the byte, as the reader will restore it
    } else if (code_point >= 0x10000) {
      // Characters above FFFF need a surrogate pair: 1F600 less 10000 is F600, whose upper bits
      // give D83D and whose lower ten give DE00.
      append_unicode_escape(out, 0xd800 + ((code_point - 0x10000) >> 10));
      append_unicode_escape(out, 0xdc00 + ((code_point - 0x10000) & 0x3ff));
    } else {
      append_unicode_escape(out, code_point);
    }
    i += length;
    plain_from = i;
  }
  out.append(bytes, plain_from);
  out += '"';
}

void append_json_number(std::string& out, double d, bool allow_non_finite) {
  if (std::isfinite(d)) {
    append_finite_double(out, d);
    return;
  }
  // NaN has to be tested first, since d > 0 is false for it and it would come out as "-Infinity".
  const char* text = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  if (!allow_non_finite) {
    throw JsonError(std::string("cannot write the non-finite number ") + text + " as JSON");
  }
  out += text;
}

// Appends to what `out` already holds. If a non-finite number makes it throw JsonError, the text
// written up to that point stays in `out`.
void append_compact_json(std::string& out, const Json& value) {
  append_value(out, value, Layout::SingleLine, 0);
}

// Adds no line break after the last bracket.
std::string write_state_json(const Json& doc) {
  std::string out;
  append_value(out, doc, Layout::Indented, 0);
  return out;
}

std::string write_shown_json(const Json& doc) {
  std::string out;
  append_value(out, doc, Layout::SingleLineShown, 0);
  return out;
}

std::string write_compact_json(const Json& doc) {
  std::string out;
  append_compact_json(out, doc);
  return out;
}

}  // namespace agent
