// ASCII-only text helpers: file name extensions, header names and settings are compared and
// trimmed by these rules whatever the process locale says.
#pragma once

#include <string>
#include <string_view>

namespace base {

// A to Z lowered; every other byte (UTF-8 included) as it stands.
constexpr char ascii_lower(char c) noexcept {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

inline std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

// Space, tab, newline, vertical tab, form feed and carriage return, as isspace in the C locale.
constexpr bool is_ascii_space(char c) noexcept { return c == ' ' || (c >= '\t' && c <= '\r'); }

// A to Z, a to z and 0 to 9, as isalnum in the C locale.
constexpr bool is_ascii_alnum(char c) noexcept {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

// `s` without the ASCII white space at its end.
constexpr std::string_view trim_ascii_space_end(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.back())) s.remove_suffix(1);
  return s;
}

// `s` without the ASCII white space at either end.
constexpr std::string_view trim_ascii_space(std::string_view s) noexcept {
  while (!s.empty() && is_ascii_space(s.front())) s.remove_prefix(1);
  return trim_ascii_space_end(s);
}

// True when `name` ends with `suffix` once its letters A-Z are lowered; the suffix is compared
// as it stands.
constexpr bool lowered_ends_with(std::string_view name, std::string_view suffix) noexcept {
  if (name.size() < suffix.size()) return false;
  name.remove_prefix(name.size() - suffix.size());
  for (std::size_t i = 0; i < suffix.size(); ++i) {
    if (ascii_lower(name[i]) != suffix[i]) return false;
  }
  return true;
}

}  // namespace base
