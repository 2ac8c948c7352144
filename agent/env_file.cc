#include "agent/env_file.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent/file_io.h"
#include "agent/settings.h"
#include "base/output.h"

namespace agent {
namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_key_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

// What may follow a closing quote: nothing, or blanks and then a comment.
bool only_comment_left(std::string_view rest) {
  const std::string_view t = trim(rest);
  return t.empty() || (t.front() == '#' && t.size() < rest.size());
}

std::optional<std::string> single_quoted(std::string_view v) {
  const auto end = v.find('\'', 1);
  if (end == std::string_view::npos || !only_comment_left(v.substr(end + 1))) return std::nullopt;
  return std::string(v.substr(1, end - 1));
}

// The escapes a double-quoted value understands; '\0' for any other character, which then
// stays as written, backslash included.
char unescape(char c) {
  switch (c) {
    case 'n': return '\n';
    case 't': return '\t';
    case '"': return '"';
    case '\\': return '\\';
    default: return '\0';
  }
}

std::optional<std::string> double_quoted(std::string_view v) {
  std::string out;
  for (std::size_t i = 1; i < v.size(); ++i) {
    const char c = v[i];
    if (c == '"') {
      if (!only_comment_left(v.substr(i + 1))) return std::nullopt;
      return out;
    }
    if (c == '\\' && i + 1 < v.size()) {
      const char unescaped = unescape(v[i + 1]);
      if (unescaped != '\0') {
        out += unescaped;
        ++i;
        continue;
      }
    }
    out += c;
  }
  return std::nullopt;  // no closing quote
}

std::string unquoted(std::string_view v) {
  for (std::size_t i = 1; i < v.size(); ++i) {
    if (v[i] == '#' && is_blank(v[i - 1])) {
      v = v.substr(0, i);
      break;
    }
  }
  return std::string(trim(v));
}

// KEY=VALUE with the line's surrounding blanks already removed; nullopt when malformed.
std::optional<std::pair<std::string, std::string>> parse_assignment(std::string_view s) {
  if (s.starts_with("export") && s.size() > 6 && is_blank(s[6])) s = trim(s.substr(6));
  std::size_t k = 0;
  if (s.empty() || !is_key_start(s[0])) return std::nullopt;
  while (k < s.size() && is_key_char(s[k])) ++k;
  std::string key(s.substr(0, k));
  s = trim(s.substr(k));
  if (s.empty() || s.front() != '=') return std::nullopt;
  const std::string_view raw = s.substr(1);  // blanks kept: "A=  # note" is an empty value
  s = trim(raw);
  std::optional<std::string> value;
  if (s.starts_with('\'')) {
    value = single_quoted(s);
  } else if (s.starts_with('"')) {
    value = double_quoted(s);
  } else {
    value = unquoted(raw);
  }
  // The environment cannot hold a NUL byte.
  if (!value || value->find('\0') != std::string::npos) return std::nullopt;
  return std::make_pair(std::move(key), std::move(*value));
}

}  // namespace

EnvFileContents parse_env_file(const std::string& text) {
  EnvFileContents result;
  std::string_view rest(text);
  if (rest.starts_with("\xEF\xBB\xBF")) rest.remove_prefix(3);  // editors on other systems add a BOM
  int line_number = 0;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    ++line_number;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim(line);
    if (line.empty() || line.front() == '#') continue;
    auto assignment = parse_assignment(line);
    if (!assignment) {
      result.malformed_lines.push_back(line_number);
      continue;
    }
    bool seen = false;
    for (auto& [key, value] : result.variables) {
      if (key == assignment->first) {
        value = std::move(assignment->second);
        seen = true;
      }
    }
    if (!seen) result.variables.push_back(std::move(*assignment));
  }
  return result;
}

void load_env_file(const std::string& path) {
  const std::optional<std::string> text = read_file_if_exists(path);
  if (!text) return;
  const EnvFileContents contents = parse_env_file(*text);
  for (const int line : contents.malformed_lines) {
    base::err_line("warning: " + path + " line " + std::to_string(line) +
                   " is not a KEY=VALUE setting; skipped");
  }
  for (const auto& [key, value] : contents.variables) {
    const char* current = std::getenv(key.c_str());
    if (current == nullptr) {
      ::setenv(key.c_str(), value.c_str(), 0);
    } else if (current != value && is_setting_name(key)) {
      // The environment wins, but silently it would surprise: LIBRARY_PATH is also the C
      // toolchain's, exported by shells set up for compilers. Names only: values may be secrets.
      base::err_line(key + " is set in the environment, so " + path + "'s value is not used");
    }
  }
}

}  // namespace agent
