#include "agent/setting_values.h"

#include <array>
#include <stdexcept>
#include <string_view>

namespace agent {
namespace {

bool is_blank(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && is_blank(text.back())) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i] >= 'A' && text[i] <= 'Z' ? static_cast<char>(text[i] - 'A' + 'a') : text[i];
    if (c != word[i]) return false;
  }
  return true;
}

}  // namespace

bool parse_on_off(const char* name, const std::string& text, bool fallback) {
  static constexpr std::array<std::string_view, 4> ON{"1", "true", "yes", "on"};
  static constexpr std::array<std::string_view, 4> OFF{"0", "false", "no", "off"};
  const std::string_view value = trimmed(text);
  if (value.empty()) return fallback;
  for (const auto word : ON) {
    if (equals_ignoring_case(value, word)) return true;
  }
  for (const auto word : OFF) {
    if (equals_ignoring_case(value, word)) return false;
  }
  throw std::runtime_error(std::string(name) +
                           " must be one of 1, true, yes, on, 0, false, no, off, not '" + text + "'");
}

std::int64_t parse_whole_number(const char* name, const std::string& text, std::int64_t min,
                                std::int64_t max, std::int64_t fallback) {
  const std::string_view digits = trimmed(text);
  if (digits.empty()) return fallback;
  std::int64_t value = 0;
  bool ok = true;
  for (const char c : digits) {
    ok = ok && c >= '0' && c <= '9' && value <= max;  // stops growing once past the range
    if (ok) value = value * 10 + (c - '0');
  }
  if (!ok || value < min || value > max) {
    throw std::runtime_error(std::string(name) + " must be a whole number from " +
                             std::to_string(min) + " to " + std::to_string(max) + ", not '" +
                             text + "'");
  }
  return value;
}

}  // namespace agent
