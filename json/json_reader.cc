// The reader half of the JSON module; the model and the writers are in json.cc.
#include "json/json.h"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <iterator>
#include <limits>
#include <tuple>

namespace agent {

namespace {

// Copying, comparing, writing and destroying a document recurse once per level; 1000 levels
// stay far inside a thread's stack even in a sanitizer build, and a state file has three.
constexpr std::size_t MAX_DEPTH = 1000;

// An explicit stack instead of recursion, so that deep nesting is an error with an offset
// rather than a stack overflow. The members and items of all open containers share two
// vectors; a closed container is moved out into storage of exactly its size.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Json read_document() {
    Json value = read_value();
    for (;;) {
      if (open_.empty()) break;
      if (open_.back().is_object) {
        members_.back().second = std::move(value);
      } else {
        items_.push_back(std::move(value));
      }
      skip_whitespace();
      const char c = next("',' or the end of the container");
      if (c == ',') {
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
    if (pos_ >= text_.size()) fail(pos_, (std::string("unexpected end, expected ") + expected).c_str());
    return text_[pos_++];
  }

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
      if (open_.size() >= MAX_DEPTH) fail(start, "nesting deeper than 1000 levels");
      skip_whitespace();
      const bool is_object = c == '{';
      if (pos_ < text_.size() && text_[pos_] == (is_object ? '}' : ']')) {
        ++pos_;
        return is_object ? Json::object() : Json::array();
      }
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
      JsonArray items(std::make_move_iterator(items_.begin() + open.first),
                      std::make_move_iterator(items_.end()));
      items_.resize(open.first);
      return Json(std::move(items));
    }
    JsonObject object;
    object.reserve(members_.size() - open.first);
    for (auto it = members_.begin() + open.first; it != members_.end(); ++it) {
      object.set(std::move(it->first), std::move(it->second));  // a repeated key: later wins
    }
    members_.resize(open.first);
    return Json(std::move(object));
  }

  Json read_scalar() {
    const std::size_t start = pos_;
    const char c = text_[pos_];
    if (c == '"') return Json(read_string());
    if (c == '-' || (c >= '0' && c <= '9')) return read_number();
    if (consume("true")) return Json(true);
    if (consume("false")) return Json(false);
    if (consume("null")) return Json();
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

unsigned Reader::read_hex4(std::size_t escape_start) {
  if (text_.size() - pos_ < 4) fail(escape_start, "invalid \\u escape");
  unsigned value = 0;
  const auto result = std::from_chars(text_.data() + pos_, text_.data() + pos_ + 4, value, 16);
  if (result.ptr != text_.data() + pos_ + 4) fail(escape_start, "invalid \\u escape");
  pos_ += 4;
  return value;
}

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

// A NUL, then the surrogate's three-byte UTF-8 form: see json.h.
void append_lone_surrogate(std::string& out, unsigned unit) {
  out += '\0';
  append_utf8(out, unit);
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
    const std::size_t after_high = pos_;
    if (consume("\\u")) {
      const unsigned low = read_hex4(pos_ - 2);
      if (low >= 0xdc00 && low <= 0xdfff) {
        append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
        return;
      }
      pos_ = after_high;  // not its partner: the next escape stands on its own
    }
    append_lone_surrogate(out, unit);
  } else if (unit >= 0xdc80 && unit <= 0xdcff) {
    out += static_cast<char>(unit - 0xdc00);  // what the writers make of a byte that is not UTF-8
  } else if (unit >= 0xdc00 && unit <= 0xdfff) {
    append_lone_surrogate(out, unit);
  } else {
    append_utf8(out, unit);
  }
}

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
    magnitude = first_significant < point ? static_cast<long long>(point - first_significant) - 1
                                          : static_cast<long long>(point) - static_cast<long long>(first_significant);
  }
  long long exponent = 0;
  if (e < number.size()) {
    std::string_view digits = number.substr(e + 1);
    const bool exponent_negative = digits.front() == '-';
    if (digits.front() == '+' || digits.front() == '-') digits.remove_prefix(1);
    for (const char c : digits) exponent = std::min(exponent * 10 + (c - '0'), 1'000'000'000LL);
    if (exponent_negative) exponent = -exponent;
  }
  const double result = magnitude + exponent > 0 ? std::numeric_limits<double>::infinity() : 0.0;
  return negative ? -result : result;
}

}  // namespace

Json parse_json(std::string_view text) { return Reader(text).read_document(); }

}  // namespace agent
