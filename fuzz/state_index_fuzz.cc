// A pass reads the state file through its index whenever the index takes it, and through the
// generic reader otherwise: for any text the index takes, both must read the same tracks (key,
// track id, size, mtime, and which of them are there) and the same library version, and the
// index's unchanged state must be written byte for byte as the generic writer writes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/scan/state_index.h"
#include "json/json.h"

namespace {

using agent::Json;
using agent::StateIndex;

void require(bool holds) {
  if (!holds) std::abort();
}

// The generic reader's view of a member: present as an integer, with its value.
std::optional<std::int64_t> integer_member(const Json& entry, std::string_view name) {
  const Json* value = entry.find(name);
  if (value == nullptr || value->kind() != Json::Kind::Int) return std::nullopt;
  return value->as_int();
}

// One track as both read it: the index's entry against the generic document's member.
void check_entry(const StateIndex& index, const StateIndex::Entry& e, const std::string& key,
                 const Json& entry) {
  require(index.key(e) == key);
  require(entry.is_object());
  require(((e.flags & StateIndex::EMPTY) != 0) == entry.as_object().empty());
  const std::optional<std::int64_t> size = integer_member(entry, "file_size");
  require(((e.flags & StateIndex::HAS_SIZE) != 0) == size.has_value());
  if (size) require(index.file_size(e) == *size);
  const std::optional<std::int64_t> mtime = integer_member(entry, "mtime");
  require(((e.flags & StateIndex::HAS_MTIME) != 0) == mtime.has_value());
  if (mtime) require(index.mtime(e) == *mtime);
  const Json* id = entry.find("track_id");
  const bool has_id = id != nullptr && id->is_string() && !id->as_string().empty();
  require(((e.flags & StateIndex::HAS_ID) != 0) == has_id);
  require(index.track_id(e) == (has_id ? std::string_view(id->as_string()) : std::string_view()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::optional<StateIndex> index = StateIndex::build(text);
  if (!index) return 0;  // declined: the generic reader alone reads it

  // What the index takes, the generic reader must take too, as an object.
  require(agent::invalid_utf8_offset(text) == std::string::npos);
  Json doc;
  try {
    doc = agent::parse_json(text);
  } catch (const agent::JsonError&) {
    std::abort();
  }
  require(doc.is_object());

  const Json* version = doc.find("library_version");
  require((index->library_version() != nullptr) == (version != nullptr));
  if (version != nullptr) require(*index->library_version() == *version);

  const Json* tracks = doc.find("tracks");
  require(tracks == nullptr || tracks->is_object());
  require(index->size() == (tracks != nullptr ? tracks->as_object().size() : 0));
  if (tracks != nullptr) {
    std::uint32_t position = 0;  // in file order, as the generic document keeps its members
    for (const auto& [key, entry] : tracks->as_object()) {
      const StateIndex::Entry* e = index->find(key);
      require(e != nullptr && index->position(*e) == position);
      check_entry(*index, *e, key, entry);
      ++position;
    }
  }

  // Nothing changed: every entry carried over, written as the generic scan's new state is.
  const Json* user = doc.find("user_id");
  const std::string user_id = user != nullptr && user->is_string() ? user->as_string() : "u";
  agent::IndexedState state;
  state.user_id = user_id;
  state.library_version = version != nullptr ? *version : Json();
  for (std::uint32_t i = 0; i < index->size(); ++i) {
    state.tracks.push_back(i | agent::IndexedState::CARRIED);
  }
  state.previous = std::move(*index);
  Json generic = Json::object();
  generic.as_object().set("user_id", Json(user_id));
  generic.as_object().set("library_version", state.library_version);
  generic.as_object().set("tracks", tracks != nullptr ? *tracks : Json::object());
  require(agent::write_indexed_state(state, {}) == agent::write_state_json(generic));
  return 0;
}
