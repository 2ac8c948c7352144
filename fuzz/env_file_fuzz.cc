// The .env file is edited by hand and read on every run: no text may crash the parser, every
// setting it yields must be a name the environment can hold, whatever it yields, written out
// again in double quotes, must read back as the same settings, and line ends and a byte-order
// mark from another system change nothing.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/env_file.h"

namespace {

bool is_key_start(char c) { return c == '_' || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_key_char(char c) { return is_key_start(c) || (c >= '0' && c <= '9'); }

std::string double_quoted(std::string_view value) {
  std::string out = "\"";
  for (const char c : value) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      default: out += c;
    }
  }
  return out + "\"";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  const agent::EnvFileContents parsed = agent::parse_env_file(text);

  int lines = 0;
  for (const char c : text) lines += c == '\n';
  lines += !text.empty() && text.back() != '\n';
  int previous = 0;
  for (const int line : parsed.malformed_lines) {
    if (line <= previous || line > lines) std::abort();
    previous = line;
  }
  if (parsed.variables.size() + parsed.malformed_lines.size() > static_cast<std::size_t>(lines))
    std::abort();

  std::string written;
  for (std::size_t i = 0; i < parsed.variables.size(); ++i) {
    const auto& [key, value] = parsed.variables[i];
    if (key.empty() || !is_key_start(key[0])) std::abort();
    for (const char c : key)
      if (!is_key_char(c)) std::abort();
    for (std::size_t j = 0; j < i; ++j)
      if (parsed.variables[j].first == key) std::abort();
    if (value.find('\0') != std::string::npos) std::abort();
    written += key + "=" + double_quoted(value) + "\n";
  }
  const agent::EnvFileContents again = agent::parse_env_file(written);
  if (again.variables != parsed.variables || !again.malformed_lines.empty()) std::abort();

  // The same file saved by an editor that adds a byte-order mark and CRLF line ends.
  if (text.find('\r') == std::string::npos && !text.starts_with("\xEF\xBB\xBF")) {
    std::string crlf = "\xEF\xBB\xBF";
    for (const char c : text) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    const agent::EnvFileContents windows = agent::parse_env_file(crlf);
    if (windows.variables != parsed.variables || windows.malformed_lines != parsed.malformed_lines)
      std::abort();
  }
  return 0;
}
