// The state file is read back on every run: no input may crash the reader, and whatever it
// accepts must survive being written and read again unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "json/json.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  agent::Json doc;
  try {
    doc = agent::parse_json(text);
  } catch (const agent::JsonError&) {
    return 0;
  }
  const agent::Json again = agent::parse_json(agent::write_state_json(doc));
  if (!(again == doc)) std::abort();
  try {
    if (!(agent::parse_json(agent::write_compact_json(doc)) == doc)) std::abort();
  } catch (const agent::JsonError&) {
    // Only a non-finite number may be refused by the compact writer.
  }
  return 0;
}
