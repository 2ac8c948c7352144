/*
 * Decides an on/off setting by comparing a trimmed, lower-case copy of its text with two fixed
 * word lists, so " On" matches "on". The error quotes the text as it was given, with its blanks
 * and its case.
 */
#include "agent/setting_values.h"

#include <array>
#include <stdexcept>
#include <string_view>

#include "base/ascii.h"

namespace agent {

bool parse_on_off(const char* name, const std::string& text, bool fallback) {
  constexpr std::array<std::string_view, 4> ON = {"1", "true", "yes", "on"};
  constexpr std::array<std::string_view, 4> OFF = {"0", "false", "no", "off"};
  const std::string value = base::ascii_lower(base::trim_ascii_space(text));
  if (value.empty()) return fallback;
  for (const std::string_view word : ON)
    if (value == word) return true;
  for (const std::string_view word : OFF)
    if (value == word) return false;
  throw std::runtime_error(std::string(name) +
                           " must be one of 1, true, yes, on, 0, false, no, off, not '" + text + "'");
}

}  // namespace agent
