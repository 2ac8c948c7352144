// JSON documents for the state file and the submission.
//
// Text is kept as bytes: a file name on Linux need not be UTF-8, and such a name must
// survive a round trip through the state file unchanged. Every byte that is not part of a
// valid UTF-8 sequence is written as "\udcXX" (XX = the byte, 80 to ff), and the reader
// turns exactly those lone low surrogates back into the byte.
//
// Any other lone surrogate escape (JSON allows them, and other programs write them) is held
// as a NUL byte followed by the surrogate's three-byte UTF-8 form (ED A0..BF 80..BF), and
// written back as the same escape. The NUL keeps it apart from a file name whose raw bytes
// spell an encoded surrogate: no file name, path or environment value holds a NUL. The one
// text read the same way as a lone surrogate is "\u0000" directly followed by the three
// "\udcXX" escapes of such bytes; it is written back as the surrogate, which reads back the
// same. A NUL followed by the UTF-8 form of DC80 to DCFF, which the reader never makes, is
// written as the NUL and those three bytes: every string reads back as the bytes it held.
#pragma once

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/utf8.h"

namespace agent {

// A document that cannot be read (with the byte offset of the fault in what()), or a value
// that cannot be written in the compact form (a non-finite number).
class JsonError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Json;
using JsonArray = std::vector<Json>;

// Members in insertion order with O(1) average lookup by key. A state file's `tracks` object
// has one member per audio file, so lookups must not scan.
//
// Defined before Json so that a Json can hold its object inline: a 100,000-entry state
// document has 100,001 objects, and a separate allocation for each would cost megabytes.
class JsonObject {
 public:
  using Member = std::pair<std::string, Json>;
  using const_iterator = std::vector<Member>::const_iterator;

  JsonObject() noexcept;
  JsonObject(const JsonObject& other);
  JsonObject(JsonObject&& other) noexcept;
  JsonObject& operator=(const JsonObject& other);
  JsonObject& operator=(JsonObject&& other) noexcept;
  ~JsonObject();

  std::size_t size() const noexcept;
  bool empty() const noexcept;
  // Room for n members without moving them or rebuilding the lookup index.
  void reserve(std::size_t n);

  const Json* find(std::string_view key) const;
  Json* find(std::string_view key);

  // Sets a member. An existing key keeps its position and gets the new value (as a Python
  // dict does, also for duplicate keys while reading); a new key is appended.
  Json& set(std::string key, Json value);

  const_iterator begin() const noexcept;
  const_iterator end() const noexcept;

  friend bool operator==(const JsonObject& a, const JsonObject& b);  // order-sensitive

 private:
  std::size_t position_of(std::string_view key, std::size_t hash) const noexcept;
  void grow_index_for(std::size_t members);
  void index_member(std::size_t position, std::size_t hash) noexcept;

  std::vector<Member> members_;
  // Open-addressing hash index over member positions, absent while the object is small
  // enough to scan. index_[0] holds the slot count (a power of two); each slot holds the
  // upper 32 bits of the key's hash and the member's position + 1 (0 = empty).
  std::unique_ptr<std::uint64_t[]> index_;
};

class Json {
 public:
  enum class Kind : std::uint8_t { Null, Bool, Int, UInt, Double, String, Array, Object };

  Json() noexcept = default;  // null
  Json(std::nullptr_t) noexcept {}
  Json(bool b) noexcept : v_(b) {}
  Json(int i) noexcept : v_(std::int64_t{i}) {}
  Json(long i) noexcept : v_(std::int64_t{i}) {}
  Json(long long i) noexcept : v_(std::int64_t{i}) {}
  // Only integers above INT64_MAX are kept as UInt; everything smaller is Int.
  Json(unsigned long long u) noexcept;
  Json(unsigned long u) noexcept : Json(static_cast<unsigned long long>(u)) {}
  Json(unsigned u) noexcept : v_(std::int64_t{u}) {}
  Json(double d) noexcept : v_(d) {}
  Json(std::string s) noexcept : v_(std::move(s)) {}
  Json(std::string_view s) : v_(std::string(s)) {}
  Json(const char* s) : v_(std::string(s)) {}
  Json(JsonArray a) noexcept : v_(std::move(a)) {}
  Json(JsonObject o);

  Json(const Json& other);
  Json(Json&& other) noexcept = default;
  Json& operator=(const Json& other);
  Json& operator=(Json&& other) noexcept = default;
  ~Json();

  static Json array() { return Json(JsonArray{}); }
  static Json object();

  Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
  bool is_null() const noexcept { return kind() == Kind::Null; }
  bool is_bool() const noexcept { return kind() == Kind::Bool; }
  bool is_integer() const noexcept { return kind() == Kind::Int || kind() == Kind::UInt; }
  bool is_number() const noexcept { return is_integer() || kind() == Kind::Double; }
  bool is_string() const noexcept { return kind() == Kind::String; }
  bool is_array() const noexcept { return kind() == Kind::Array; }
  bool is_object() const noexcept { return kind() == Kind::Object; }

  // Accessors assume the kind (checked by assert); use the is_* tests first.
  bool as_bool() const;
  std::int64_t as_int() const;           // Kind::Int
  std::uint64_t as_uint() const;         // Kind::UInt
  double as_double() const;              // any number, converted
  const std::string& as_string() const;
  std::string& as_string();
  const JsonArray& as_array() const;
  JsonArray& as_array();
  const JsonObject& as_object() const;
  JsonObject& as_object();

  // Member lookup on an object; nullptr when this is not an object or has no such member.
  const Json* find(std::string_view key) const;

  // Python-style truthiness: null, false, 0, 0.0, "", [] and {} are false; NaN is true.
  bool truthy() const noexcept;

  // Structural equality; numbers compare by kind and value (NaN equals NaN here, so that
  // a document holding NaN compares equal to itself after a round trip).
  friend bool operator==(const Json& a, const Json& b);

 private:
  std::variant<std::nullptr_t, bool, std::int64_t, std::uint64_t, double, std::string, JsonArray,
               JsonObject>
      v_;
};

inline std::size_t JsonObject::size() const noexcept { return members_.size(); }
inline bool JsonObject::empty() const noexcept { return members_.empty(); }
inline JsonObject::const_iterator JsonObject::begin() const noexcept { return members_.begin(); }
inline JsonObject::const_iterator JsonObject::end() const noexcept { return members_.end(); }

// Reads one JSON document: standard JSON plus NaN, Infinity and -Infinity; "\uXXXX" escapes
// with surrogate pairs; "\udc80".."\udcff" alone become the single byte 80..ff, and other lone
// surrogates are held as described at the top of this file. Bytes of 80 and
// above written raw inside a string are taken as they are, valid UTF-8 or not (our own writers
// never produce them). Integers that fit 64 bits stay exact; larger ones read as doubles, and
// so do numbers beyond the double range (as infinities or zeros). Throws JsonError naming the
// byte offset of anything else that is invalid (including control characters inside strings,
// nesting deeper than 1000 levels and trailing text).
Json parse_json(std::string_view text);

// The state file's form: 2-space indentation, members in insertion order, ": " between name
// and value, "," ending every member line but the last, everything outside ASCII as "\u"
// escapes of four lower-case hex digits, "{}" and "[]" for empty containers, no newline at the
// end. Doubles in the shortest form that reads back to the same value (whole ones with ".0",
// an exponent below 1e-4 and from 1e16 up: 1e-05, 1e+16, as Python's repr writes them);
// non-finite numbers as NaN, Infinity and -Infinity. Control characters and DEL are escaped
// too ("\n", "\r", "\t", "\b", "\f", else "\u00XX"); "/" is not. Never throws for a valid document.
std::string write_state_json(const Json& doc);

// The submission's single-line form: ", " between members and items, ": " between name and
// value, escaping as in write_state_json. Throws JsonError for a non-finite number, so nothing
// half-written is ever sent.
std::string write_compact_json(const Json& doc);

// write_compact_json's form for showing a value to people: a non-finite number is written as
// write_state_json writes it instead of refused. Never throws for a valid document.
std::string write_shown_json(const Json& doc);

// The UTF-8 checks live in base/; the JSON code and its callers use them by these names.
using base::invalid_utf8_offset;
using base::Utf8Sequence;
using base::utf8_sequence_at;

// The lone surrogate (D800 to DC7F or DD00 to DFFF) held at bytes[i] in the form described at
// the top of this file, or 0 when bytes[i] does not begin one.
unsigned lone_surrogate_at(std::string_view bytes, std::size_t i) noexcept;

// Building blocks of the writers, for callers that stream a large document piece by piece:
// appends `bytes` as a quoted, escaped JSON string / a number in the writers' forms.
void append_json_string(std::string& out, std::string_view bytes);
void append_json_number(std::string& out, double d, bool allow_non_finite);
// Appends `value` in write_compact_json's form (throws as it does; `out` may then hold part of
// the value).
void append_compact_json(std::string& out, const Json& value);

}  // namespace agent
