// The state file held as its own text with a small index over it, for a pass over a large
// library. A generic document costs several times the file's size in memory and most of a
// no-change run's time to build and destroy; the index costs one fixed-size record per track,
// and an entry of an unchanged file goes back into the new file as the very bytes it was read
// from.
//
// Only a file exactly in write_state_json's form, with nothing unusual in it, is indexed; its
// carried entries then already are what that writer would write. Anything else (another
// indentation, a double, a nested value, a duplicate key, raw non-ASCII bytes, broken JSON) is
// left to the generic reader, so its odd cases and its messages stay exactly as they are.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/json.h"
#include "agent/track_record.h"

namespace agent {

class StateIndex {
 public:
  struct Entry {
    std::int64_t file_size;
    std::int64_t mtime;
    std::uint32_t key_offset;  // the key's bytes, in the text or (KEY_DECODED) in decoded_
    std::uint32_t key_length;
    std::uint32_t value_offset;  // the entry object as written, in the text
    std::uint32_t value_length;
    std::uint32_t id_offset;  // the track id's bytes, like the key's (ID_DECODED)
    std::uint32_t id_length;
    std::uint8_t flags;
  };
  enum Flags : std::uint8_t {
    KEY_DECODED = 1,
    ID_DECODED = 2,
    HAS_SIZE = 4,   // file_size is an integer
    HAS_MTIME = 8,  // mtime is an integer
    HAS_ID = 16,    // track_id is a non-empty string
    EMPTY = 32,     // the entry is {}
  };

  // No tracks and no library_version: what a missing state file gives.
  StateIndex() = default;

  // The index over `text`, taken over, when it is a state document that can be indexed (see
  // the top of this file); nullopt otherwise, with `text` as it was.
  static std::optional<StateIndex> build(std::string& text);

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry* find(std::string_view wanted) const;
  std::string_view key(const Entry& e) const;
  std::string_view track_id(const Entry& e) const;
  // The entry as it stands in the file, in the writer's form at the depth of a track entry.
  std::string_view entry_text(const Entry& e) const {
    return std::string_view(text_).substr(e.value_offset, e.value_length);
  }
  std::uint32_t position(const Entry& e) const noexcept {
    return static_cast<std::uint32_t>(&e - entries_.data());
  }
  const Entry& at(std::uint32_t position) const { return entries_[position]; }

  // The document's library_version; nullptr when it has none.
  const Json* library_version() const { return library_version_ ? &*library_version_ : nullptr; }
  void set_library_version(Json version) { library_version_ = std::move(version); }

 private:
  friend class StateIndexBuilder;
  std::size_t slot_of(std::string_view wanted, std::size_t hash) const;

  std::string text_;
  std::string decoded_;  // keys and ids written with escapes, decoded
  std::vector<Entry> entries_;
  std::vector<std::uint32_t> slots_;  // open addressing over entries_: position + 1, 0 = empty
  std::optional<Json> library_version_;
};

// The new state of a scan over a StateIndex: the tracks in walk order, each the position of a
// carried entry in `previous` (CARRIED set) or of the record whose members make the entry.
struct IndexedState {
  static constexpr std::uint32_t CARRIED = 0x80000000u;
  std::string user_id;
  Json library_version;
  StateIndex previous;
  std::vector<std::uint32_t> tracks;
};

// The state file's bytes for `state`, exactly as write_state_json writes the same document;
// `records` are the scan's (only rel_path, file_size, mtime and track_id are read).
std::string write_indexed_state(const IndexedState& state, const std::vector<TrackRecord>& records);

}  // namespace agent
