/*
 * Turns JSON text into Json values and writes them back, either indented or on a single line.
 * Reader parses without recursion and limits nesting, which the recursive writers, copies and
 * comparisons depend on. JsonObject keeps members in insertion order and adds a hash index of
 * positions once it grows. Strings may hold bytes that are not UTF-8: the writer turns such a byte
 * into a lone low surrogate escape and the reader turns that escape back into the byte, so the two
 * ranges must stay in step. Malformed input, and non-finite numbers in the single-line layout,
 * raise JsonError.
 */
#include "agent/json.h"

#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <tuple>

namespace agent {

namespace {

// Objects up to this size are scanned; comparing a few short keys beats hashing them, and
// the three-member track entries then carry no index at all.
constexpr std::size_t LINEAR_LOOKUP_LIMIT = 8;
// Copying, comparing, writing and destroying a document recurse once per level; 1000 levels
// stay far inside a thread's stack even in a sanitizer build, and a state file has three.
constexpr std::size_t MAX_DEPTH = 1000;
constexpr char HEX_DIGITS[] = "0123456789abcdef";

std::size_t hash_key(std::string_view key) noexcept { return std::hash<std::string_view>{}(key); }

// Keeps the upper 32 bits of the hash and clears the rest, leaving the low half of a slot free for
// a member position plus one.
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

// The index can be copied word for word because its slots hold positions, not pointers, and the
// copied members sit at the same positions. Nothing is hashed again.
JsonObject::JsonObject(const JsonObject& other) : members_(other.members_) {
  if (other.index_) {
    // Word 0 holds the slot count and the slots follow from word 1, so an index of 16 slots takes
    // 17 words.
    const std::size_t words = other.index_[0] + 1;
    index_ = std::make_unique_for_overwrite<std::uint64_t[]>(words);
    std::memcpy(index_.get(), other.index_.get(), words * sizeof(std::uint64_t));
  }
}

JsonObject& JsonObject::operator=(const JsonObject& other) {
  // The copy is complete before the old members are dropped, so a copy that throws leaves this
  // object as it was, and `other` may even be nested inside this object.
  if (this != &other) *this = JsonObject(other);
  return *this;
}

// Asking for more than eight members creates the index at once, even while the object is still
// empty, and lookups use it from then on.
void JsonObject::reserve(std::size_t n) {
  members_.reserve(n);
  grow_index_for(n);
}

// Returns members_.size() when the key is absent. `hash` must be hash_key(key) if there is an
// index; without one it is ignored and may be 0.
std::size_t JsonObject::position_of(std::string_view key, std::size_t hash) const noexcept {
  if (!index_) {
    for (std::size_t i = 0; i < members_.size(); ++i) {
      if (members_[i].first == key) return i;
    }
    return members_.size();
  }
  // The slot count is a power of two, so the mask picks the start slot from the low hash bits: 16
  // slots give mask 15.
  const std::size_t mask = index_[0] - 1;
  const std::uint64_t tag = slot_tag(hash);
  // Linear probing that wraps at the end. The loop has no other bound than an empty slot, so the
  // index must never fill up.
  for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
    const std::uint64_t slot = index_[i + 1];
    if (slot == 0) return members_.size();
    const std::size_t position = static_cast<std::uint32_t>(slot) - 1;
    // The tag filters out most other keys without touching the member; equal tags can still belong
    // to different keys, so the key itself decides.
    if ((slot & ~std::uint64_t{0xffffffff}) == tag && members_[position].first == key) {
      return position;
    }
  }
}

// Keeps the index at most half full, so a miss ends after a probe or two.
void JsonObject::grow_index_for(std::size_t members) {
  if (members <= LINEAR_LOOKUP_LIMIT) return;
  // A slot stores position plus one in 32 bits, so a larger count would spill into the tag.
  assert(members < std::numeric_limits<std::uint32_t>::max());
  // Nine members need at least 18 slots and get 32; that lasts through the sixteenth, and the
  // seventeenth moves to 64.
  std::size_t slots = 16;
  while (slots < 2 * members) slots *= 2;
  if (index_ && index_[0] >= slots) return;
  index_ = std::make_unique<std::uint64_t[]>(slots + 1);  // zeroed: every slot empty
  index_[0] = slots;
  // The new table starts empty and old slots kept just the upper half of each hash, so each key is
  // hashed again.
  for (std::size_t i = 0; i < members_.size(); ++i) index_member(i, hash_key(members_[i].first));
}

// Takes the first free slot on the key's probe path. The caller makes sure that the key is not
// indexed yet and that a free slot exists.
void JsonObject::index_member(std::size_t position, std::size_t hash) noexcept {
  const std::size_t mask = index_[0] - 1;
  std::size_t i = hash & mask;
  while (index_[i + 1] != 0) i = (i + 1) & mask;
  // Position 0 is stored as 1, because a slot of zero means empty.
  index_[i + 1] = slot_tag(hash) | (position + 1);
}

// The pointer leads into the member storage, so a later set() that adds a member can invalidate
// it. Null means the key is absent.
const Json* JsonObject::find(std::string_view key) const {
  const std::size_t position = position_of(key, index_ ? hash_key(key) : 0);
  return position < members_.size() ? &members_[position].second : nullptr;
}

// Casting const away is sound here because this overload runs on a non-const object.
Json* JsonObject::find(std::string_view key) {
  return const_cast<Json*>(std::as_const(*this).find(key));
}

// An existing key keeps its place and gets the new value; a new key goes to the end. Setting a, b,
// a therefore leaves the order a, b with the last value of a.
Json& JsonObject::set(std::string key, Json value) {
  std::size_t hash = index_ ? hash_key(key) : 0;
  const std::size_t position = position_of(key, hash);
  if (position < members_.size()) return members_[position].second = std::move(value);
  const bool had_index = index_ != nullptr;
  // Must run before the member is appended: a rebuild indexes what is in members_, and the new
  // member is indexed separately below, so the reverse order would enter it twice.
  grow_index_for(members_.size() + 1);
  // The ninth member is what first creates an index, and until then the hash was left at 0. It has
  // to be computed before the key is moved away.
  if (index_ && !had_index) hash = hash_key(key);
  members_.emplace_back(std::move(key), std::move(value));
  if (index_) index_member(members_.size() - 1, hash);
  return members_.back().second;
}

// Order counts: the same members inserted in a different order compare unequal. The index plays no
// part, so an object with reserved space equals one without.
bool operator==(const JsonObject& a, const JsonObject& b) { return a.members_ == b.members_; }

// ---------------------------------------------------------------------------------------------
// Json

Json::Json(unsigned long long u) noexcept {
  // Values up to INT64_MAX are stored as signed, so a number has one integer kind however it was
  // built. Equality depends on this, since it compares kinds first.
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

// The assert reports a wrong kind in debug builds; with asserts compiled out, std::get throws
// std::bad_variant_access instead. The accessors below work the same way.
bool Json::as_bool() const {
  assert(is_bool());
  return std::get<bool>(v_);
}
// Takes the signed kind alone: a UInt or a whole Double such as 5.0 is not converted.
std::int64_t Json::as_int() const {
  assert(kind() == Kind::Int);
  return std::get<std::int64_t>(v_);
}
std::uint64_t Json::as_uint() const {
  assert(kind() == Kind::UInt);
  return std::get<std::uint64_t>(v_);
}
// Accepts all three number kinds. Integers beyond 2^53 in magnitude may be rounded.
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

// Gives null both for a missing key and for a value that is not an object, so callers need no kind
// check first.
const Json* Json::find(std::string_view key) const {
  const auto* object = std::get_if<JsonObject>(&v_);
  return object ? object->find(key) : nullptr;
}

// Reads through std::get_if rather than std::get, which could throw out of a noexcept function.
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

// Kinds must match, so 1 and 1.0 are unequal. NaN equals NaN here, unlike in plain floating point,
// and this carries over to nested values, so a document holding NaN equals its own copy.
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

// `unit` is one UTF-16 code unit; bits above the low 16 would be lost. The array has no
// terminating zero, hence the explicit length.
void append_unicode_escape(std::string& out, unsigned unit) {
  const char escape[] = {'\\', 'u', HEX_DIGITS[(unit >> 12) & 0xf], HEX_DIGITS[(unit >> 8) & 0xf],
                         HEX_DIGITS[(unit >> 4) & 0xf], HEX_DIGITS[unit & 0xf]};
  out.append(escape, sizeof escape);
}

bool is_continuation(unsigned char c) { return (c & 0xc0) == 0x80; }

// Decodes the UTF-8 sequence that starts at bytes[i] (a byte of 80 or above). Returns its
// length and sets `code_point`, or returns 0 when the bytes there are not a valid sequence:
// stray continuation bytes, overlong forms, encoded surrogates, code points above U+10FFFF
// and sequences cut short all count as invalid.
std::size_t decode_utf8(std::string_view bytes, std::size_t i, unsigned& code_point) {
  const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(bytes[i + k]); };
  const unsigned char lead = byte(0);
  std::size_t length;
  unsigned char low = 0x80, high = 0xbf;  // allowed range of the second byte
  // C0 and C1 could only start overlong forms, and leads from F5 up would exceed U+10FFFF, so both
  // ranges fall through to invalid.
  if (lead >= 0xc2 && lead <= 0xdf) {
    length = 2;
  } else if (lead >= 0xe0 && lead <= 0xef) {
    length = 3;
    // E0 followed by less than A0 would be an overlong form of a code point below U+0800.
    if (lead == 0xe0) low = 0xa0;
    // ED followed by A0 or more would encode the surrogates D800 to DFFF.
    if (lead == 0xed) high = 0x9f;
  } else if (lead >= 0xf0 && lead <= 0xf4) {
    length = 4;
    // The same two limits for four bytes: F0 below 90 is overlong, and F4 above 8F passes
    // U+10FFFF.
    if (lead == 0xf0) low = 0x90;
    if (lead == 0xf4) high = 0x8f;
  } else {
    return 0;
  }
  // The length test has to come first, as it keeps byte(1) and the later bytes inside the text.
  if (bytes.size() - i < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t k = 2; k < length; ++k) {
    if (!is_continuation(byte(k))) return 0;
  }
  // The shift leaves the payload bits of the lead: 1f, 0f or 07 for two, three or four bytes. E2
  // 82 AC gives 2, then 82, then 20AC.
  code_point = lead & (0x7f >> length);
  for (std::size_t k = 1; k < length; ++k) code_point = code_point << 6 | (byte(k) & 0x3f);
  return length;
}

// Escaping 7f and everything above it keeps the written strings pure printable ASCII.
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
  // The longest 64-bit values take 20 characters, sign included, so the conversion cannot run out
  // of room and its error code needs no check.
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
  // std::from_chars accepts a minus but not a plus, so a plus is stepped over.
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
  // 0.00015 arrives as 1.5e-04: exponent -4 gives three zeros after the point, then the digits 15.
  if (exponent < 0) {
    out += "0.";
    out.append(static_cast<std::size_t>(-exponent - 1), '0');
    out += digits;
    return;
  }
  // Number of digits before the point. 1234.5 arrives as 1.2345e+03, so four of its five digits go
  // in front.
  const auto whole = static_cast<std::size_t>(exponent) + 1;
  if (digits.size() <= whole) {
    out += digits;
    // 1500 has the digits 15 and four whole places, so two zeros fill up before the ".0". Zero
    // itself comes out as 0.0, and negative zero as -0.0.
    out.append(whole - digits.size(), '0');
    out += ".0";
  } else {
    out.append(digits, 0, whole);
    out += '.';
    out.append(digits, whole);
  }
}

enum class Layout { Indented, SingleLine };

void append_newline_indent(std::string& out, std::size_t depth) {
  out += '\n';
  out.append(2 * depth, ' ');
}

void append_value(std::string& out, const Json& value, Layout layout, std::size_t depth);

void append_array(std::string& out, const JsonArray& items, Layout layout, std::size_t depth) {
  if (items.empty()) {
    out += "[]";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (layout == Layout::Indented) {
      // No space after the comma, since a line break follows directly; the single-line layout uses
      // a comma and a space.
      if (i > 0) out += ',';
      append_newline_indent(out, depth + 1);
    } else if (i > 0) {
      out += ", ";
    }
    append_value(out, items[i], layout, depth + 1);
  }
  // The closing bracket goes back to the container's own depth, one level less than its items.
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
      // Non-finite numbers pass in the indented layout alone; in the single-line layout this call
      // throws, leaving what was already appended in `out`.
      append_json_number(out, value.as_double(), layout == Layout::Indented);
      break;
    case Json::Kind::String: append_json_string(out, value.as_string()); break;
    case Json::Kind::Array: append_array(out, value.as_array(), layout, depth); break;
    case Json::Kind::Object: append_object(out, value.as_object(), layout, depth); break;
  }
}

}  // namespace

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
    // Flushes the unescaped run before the escape, so ordinary text is appended in whole pieces
    // rather than byte by byte.
    out.append(bytes, plain_from, i - plain_from);
    unsigned code_point = 0;
    std::size_t length = c >= 0x80 ? decode_utf8(bytes, i, code_point) : 1;
    if (c < 0x80) {
      append_ascii_escape(out, c);
    } else if (length == 0) {
      append_unicode_escape(out, 0xdc00 + c);  // the byte, as the reader will restore it
      length = 1;
    } else if (code_point >= 0x10000) {
      // Code points past U+FFFF need a surrogate pair. U+1F600 minus 10000 is F600: its upper bits
      // 3d give d83d, its low ten bits 200 give de00.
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
  // These spellings must match the words that the reader accepts as numbers.
  const char* text = std::isnan(d) ? "NaN" : d > 0 ? "Infinity" : "-Infinity";
  if (!allow_non_finite) {
    throw JsonError(std::string("cannot write the non-finite number ") + text + " as JSON");
  }
  out += text;
}

void append_compact_json(std::string& out, const Json& value) {
  append_value(out, value, Layout::SingleLine, 0);
}

// The text ends with the last bracket or scalar; no final newline is added.
std::string write_state_json(const Json& doc) {
  std::string out;
  append_value(out, doc, Layout::Indented, 0);
  return out;
}

std::string write_compact_json(const Json& doc) {
  std::string out;
  append_compact_json(out, doc);
  return out;
}

// ---------------------------------------------------------------------------------------------
// Reader

namespace {

// An explicit stack instead of recursion, so that deep nesting is an error with an offset
// rather than a stack overflow. The members and items of all open containers share two
// vectors; a closed container is moved out into storage of exactly its size.
class Reader {
 public:
  // Keeps a view, so the text must outlive the reader.
  explicit Reader(std::string_view text) : text_(text) {}

  // `value` holds the value finished last. Each round stores it in the innermost open container,
  // then a comma leads to the next value, while a closing bracket makes the whole container the
  // new `value` for the round after. With no container open, the document is complete.
  Json read_document() {
    Json value = read_value();
    for (;;) {
      if (open_.empty()) break;
      if (open_.back().is_object) {
        // begin_member() already added the name with a null value; anything nested inside has been
        // removed again by now, so the last member is the right one.
        members_.back().second = std::move(value);
      } else {
        items_.push_back(std::move(value));
      }
      skip_whitespace();
      const char c = next("',' or the end of the container");
      if (c == ',') {
        // A name is demanded after each comma in an object, which rejects a trailing comma; in an
        // array the same mistake fails in read_scalar().
        if (open_.back().is_object) begin_member();
        value = read_value();
      } else if (c == (open_.back().is_object ? '}' : ']')) {
        value = close_container();
      } else {
        fail(pos_ - 1, "expected ',' or the end of the container");
      }
    }
    skip_whitespace();
    if (pos_ != text_.size()) fail(pos_, "unexpected text after the document");
    return value;
  }

 private:
  // Entries of the innermost open container sit at the end of its shared vector, from `first` on.
  // Closing containers strictly from the inside out keeps that true.
  struct Open {
    bool is_object;
    std::size_t first;  // position of its first member or item in members_ / items_
  };

  [[noreturn]] void fail(std::size_t offset, const char* reason) const {
    throw JsonError("invalid JSON at byte offset " + std::to_string(offset) + ": " + reason);
  }

  void skip_whitespace() {
    while (pos_ < text_.size()) {
      const char c = text_[pos_];
      if (c != ' ' && c != '\n' && c != '\r' && c != '\t') break;
      ++pos_;
    }
  }

  char next(const char* expected) {
    // The temporary string lives until fail() has thrown, by which time its text is copied into
    // the error.
    if (pos_ >= text_.size()) fail(pos_, (std::string("unexpected end, expected ") + expected).c_str());
    return text_[pos_++];
  }

  // Matches a prefix and does not look at what follows: "trueish" yields true, and the leftover
  // "ish" is rejected as a bad separator or trailing text.
  bool consume(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Reads a scalar, or opens a container and reads up to its first value.
  Json read_value() {
    for (;;) {
      skip_whitespace();
      const std::size_t start = pos_;
      const char c = next("a value");
      if (c != '{' && c != '[') {
        --pos_;
        return read_scalar();
      }
      // Tested before the empty-container shortcut, so even an empty container one level too deep
      // is refused.
      if (open_.size() >= MAX_DEPTH) fail(start, "nesting deeper than 1000 levels");
      skip_whitespace();
      const bool is_object = c == '{';
      if (pos_ < text_.size() && text_[pos_] == (is_object ? '}' : ']')) {
        ++pos_;
        return is_object ? Json::object() : Json::array();
      }
      // `first` must be taken before begin_member() adds the first member, or that member would be
      // left out at closing.
      open_.push_back({is_object, is_object ? members_.size() : items_.size()});
      if (is_object) begin_member();
    }
  }

  // Reads `"key":` of the next member and adds the member with a null value.
  void begin_member() {
    skip_whitespace();
    if (pos_ >= text_.size() || text_[pos_] != '"') fail(pos_, "expected a member name");
    std::string key = read_string();
    skip_whitespace();
    if (next("':'") != ':') fail(pos_ - 1, "expected ':'");
    members_.emplace_back(std::piecewise_construct, std::forward_as_tuple(std::move(key)),
                          std::forward_as_tuple());
  }

  Json close_container() {
    const Open open = open_.back();
    open_.pop_back();
    if (!open.is_object) {
      // Random-access iterators let the array allocate its exact size once.
      JsonArray items(std::make_move_iterator(items_.begin() + open.first),
                      std::make_move_iterator(items_.end()));
      // Drops the moved-out shells but keeps the vector's capacity for the containers that follow.
      items_.resize(open.first);
      return Json(std::move(items));
    }
    JsonObject object;
    // Repeated names make this an upper bound on the final number of members.
    object.reserve(members_.size() - open.first);
    for (auto it = members_.begin() + open.first; it != members_.end(); ++it) {
      object.set(std::move(it->first), std::move(it->second));  // a repeated key: later wins
    }
    members_.resize(open.first);
    return Json(std::move(object));
  }

  // Expects pos_ on an existing character; read_value() has read one and stepped back.
  Json read_scalar() {
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '"') return Json(read_string());
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("null")) return Json();
    // NaN and Infinity are not standard JSON, but write_state_json() produces them, so they have
    // to be readable.
    if (consume("NaN")) return Json(std::numeric_limits<double>::quiet_NaN());
    if (consume("Infinity")) return Json(std::numeric_limits<double>::infinity());
    fail(start, "expected a value");
  }

  std::string read_string();
  void read_escape(std::string& out);
  unsigned read_hex4(std::size_t escape_start);
  Json read_number();
  double out_of_range_double(std::size_t start, std::size_t end) const;

  std::string_view text_;
  // Offset of the next unread byte; it may reach text_.size() but not pass it, which the
  // subtractions and substr calls rely on.
  std::size_t pos_ = 0;
  std::vector<Open> open_;
  std::vector<JsonObject::Member> members_;
  std::vector<Json> items_;
};

// Stands on the opening quote; leaves after the closing one.
std::string Reader::read_string() {
  std::string out;
  ++pos_;
  for (;;) {
    const std::size_t run_start = pos_;
    while (pos_ < text_.size()) {
      const auto c = static_cast<unsigned char>(text_[pos_]);
      // Bytes from 80 up are copied without checking that they form valid UTF-8; the writer deals
      // with invalid ones later.
      if (c == '"' || c == '\\' || c < 0x20) break;
      ++pos_;
    }
    out.append(text_, run_start, pos_ - run_start);
    const char c = next("the end of the string");
    if (c == '"') return out;
    if (c == '\\') {
      read_escape(out);
    } else {
      fail(pos_ - 1, "control character in string");
    }
  }
}

// `escape_start` is the offset of the backslash, used for the error alone.
unsigned Reader::read_hex4(std::size_t escape_start) {
  if (text_.size() - pos_ < 4) fail(escape_start, "invalid \\u escape");
  unsigned value = 0;
  const auto result = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
  // from_chars stops at the first character that is not a hex digit, so anything short of four
  // digits shows in the end pointer.
  if (result.ptr != text_.data() + pos_ + 4) fail(escape_start, "invalid \\u escape");
  pos_ += 4;
  return value;
}

// Does not check for surrogates or for values above U+10FFFF; read_escape() sorts those out
// beforehand.
void append_utf8(std::string& out, unsigned cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | cp >> 6);
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | cp >> 12);
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | cp >> 18);
    out += static_cast<char>(0x80 | (cp >> 12 & 0x3f));
    out += static_cast<char>(0x80 | (cp >> 6 & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

// Stands after the backslash.
void Reader::read_escape(std::string& out) {
  const std::size_t escape_start = pos_ - 1;
  const char c = next("an escape");
  switch (c) {
    case '"': out += '"'; return;
    case '\\': out += '\\'; return;
    case '/': out += '/'; return;
    case 'b': out += '\b'; return;
    case 'f': out += '\f'; return;
    case 'n': out += '\n'; return;
    case 'r': out += '\r'; return;
    case 't': out += '\t'; return;
    case 'u': break;
    default: fail(escape_start, "invalid escape");
  }
  unsigned unit = read_hex4(escape_start);
  if (unit >= 0xd800 && unit <= 0xdbff) {
    if (!consume("\\u")) fail(escape_start, "lone surrogate");
    // Two characters back is the backslash of the second escape, so a bad digit there is reported
    // at its own offset.
    const unsigned low = read_hex4(pos_ - 2);
    if (low < 0xdc00 || low > 0xdfff) fail(escape_start, "lone surrogate");
    // Puts a pair together again: d83d and de00 give 10000 + (3d << 10) + 200 = 1F600.
    append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
  } else if (unit >= 0xdc00 && unit <= 0xdfff) {
    // What the writers make of a byte that is not valid UTF-8; any other lone low
    // surrogate stands for nothing.
    if (unit < 0xdc80 || unit > 0xdcff) fail(escape_start, "lone surrogate");
    out += static_cast<char>(unit - 0xdc00);
  } else {
    append_utf8(out, unit);
  }
}

// Checks the JSON grammar first and converts afterwards. Whole numbers become integers where 64
// bits allow; a fraction or an exponent makes a double even for 1e2.
Json Reader::read_number() {
  const std::size_t start = pos_;
  const bool negative = text_[pos_] == '-';
  if (negative) {
    ++pos_;
    if (consume("Infinity")) return Json(-std::numeric_limits<double>::infinity());
  }
  const auto digit_here = [&] { return pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9'; };
  const auto skip_digits = [&] {
    if (!digit_here()) fail(pos_, "invalid number");
    while (digit_here()) ++pos_;
  };
  const std::size_t digits_start = pos_;
  // A leading zero stands alone: in 01 the number ends after the 0, and the remaining 1 is then
  // rejected.
  if (pos_ < text_.size() && text_[pos_] == '0') {
    ++pos_;
  } else {
    skip_digits();
  }
  bool integral = true;
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    skip_digits();
    integral = false;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    skip_digits();
    integral = false;
  }
  const char* first = text_.data() + start;
  const char* last = text_.data() + pos_;
  if (integral) {
    // Parsed without the sign, so that 2^63, the magnitude of INT64_MIN, fits. Values beyond the
    // 64-bit range, such as 18446744073709551616, fall through to the double below. Whole -0
    // becomes the integer 0, whereas -0.0 stays a negative zero.
    std::uint64_t magnitude = 0;
    const auto result = std::from_chars(text_.data() + digits_start, last, magnitude);
    if (result.ec == std::errc{}) {
      if (!negative) return Json(static_cast<unsigned long long>(magnitude));
      if (magnitude <= std::uint64_t{1} << 63) {
        return Json(static_cast<long long>(0 - magnitude));  // wraps to INT64_MIN at 2^63
      }
    }
  }
  double d = 0;
  const auto result = std::from_chars(first, last, d);
  // from_chars reports overflow and underflow with the same code and leaves `d` untouched, so the
  // direction has to be worked out separately.
  if (result.ec == std::errc::result_out_of_range) return Json(out_of_range_double(start, pos_));
  assert(result.ec == std::errc{} && result.ptr == last);
  return Json(d);
}

// The value of a number too large or too small for a double: an infinity or a zero of its
// sign, decided by the decimal exponent of its first significant digit.
double Reader::out_of_range_double(std::size_t start, std::size_t end) const {
  const std::string_view number = text_.substr(start, end - start);
  const bool negative = number.front() == '-';
  const std::size_t e = std::min(number.find_first_of("eE"), number.size());
  const std::string_view mantissa = number.substr(negative, e - negative);
  const std::size_t point = std::min(mantissa.find('.'), mantissa.size());
  const std::size_t first_significant = mantissa.find_first_not_of("0.");
  long long magnitude = 0;
  if (first_significant != std::string_view::npos) {
    // Power of ten of the first nonzero digit: 123.4 has the point at 3 and the digit at 0, giving
    // 2; 0.001 has them at 1 and 4, giving -3.
    magnitude = first_significant < point ? static_cast<long long>(point - first_significant) - 1
                                          : static_cast<long long>(point) - static_cast<long long>(first_significant);
  }
  long long exponent = 0;
  if (e < number.size()) {
    std::string_view digits = number.substr(e + 1);
    const bool exponent_negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    // The cap keeps an exponent of any length from overflowing the arithmetic.
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exponent_negative) exponent = -exponent;
  }
  // Comparing with zero is enough, because numbers that get here lie far to one side: 1e400 gives
  // 400 and infinity, 0.001e-400 gives -403 and zero.
  const double result = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

}  // namespace

// The whole text must be one document, with nothing but whitespace around it; anything else throws
// JsonError.
Json parse_json(std::string_view text) { return Reader(text).read_document(); }

}  // namespace agent
