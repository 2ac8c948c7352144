// The state file held as a small index over its text, for a pass over a large library. A
// generic document costs several times the file's size in memory and most of a no-change run's
// time to build and destroy; the index holds one fixed-size record per track with its key and
// track id, and an entry of an unchanged file goes back into the new file as the very bytes it
// was read from, taken from the old file again only when a new one is written.
//
// Only a file exactly in write_state_json's form, with nothing unusual in it, is indexed; its
// carried entries then already are what that writer would write. Anything else (another
// indentation, a double, a nested value, a duplicate key, raw non-ASCII bytes, broken JSON) is
// left to the generic reader, so its odd cases and its messages stay exactly as they are.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "agent/scan/track_record.h"
#include "base/unique_fd.h"

namespace agent {

// A growing array of trivially copyable items kept with realloc, so that a large one grows by
// remapping its pages instead of by copying them beside the old ones (a peak of twice its size).
template <class T>
class ReallocArray {
 public:
  ReallocArray() = default;
  ReallocArray(ReallocArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)),
        size_(std::exchange(o.size_, 0)),
        capacity_(std::exchange(o.capacity_, 0)) {}
  ReallocArray& operator=(ReallocArray&& o) noexcept {
    std::swap(data_, o.data_);
    std::swap(size_, o.size_);
    std::swap(capacity_, o.capacity_);
    return *this;
  }
  ~ReallocArray() { std::free(data_); }

  std::size_t size() const noexcept { return size_; }
  const T* data() const noexcept { return data_; }
  const T& operator[](std::size_t i) const { return data_[i]; }
  void append(const T* items, std::size_t n) {
    if (size_ + n > capacity_) grow(size_ + n);
    std::memcpy(static_cast<void*>(data_ + size_), items, n * sizeof(T));
    size_ += n;
  }
  void push_back(const T& item) { append(&item, 1); }

 private:
  void grow(std::size_t needed) {
    std::size_t capacity = capacity_ < 64 ? 64 : capacity_;
    while (capacity < needed) capacity += capacity / 2;
    void* moved = std::realloc(static_cast<void*>(data_), capacity * sizeof(T));
    if (moved == nullptr) throw std::bad_alloc();
    data_ = static_cast<T*>(moved);
    capacity_ = capacity;
  }

  T* data_ = nullptr;
  std::size_t size_ = 0;
  std::size_t capacity_ = 0;
};

class StateIndex {
 public:
  // 24 bytes: a serving agent's pass over 1,000,000 tracks holds one each. A state with a key
  // or a track id longer than these lengths hold, or an entry object longer than 64 KiB, is left
  // to the generic reader.
  struct Entry {
    // The file's size in the low SIZE_BITS bits and its mtime above them, when both are in
    // range (LARGE_NUMBERS unset); else the place of the two in large_numbers_. Read them with
    // file_size() and mtime().
    std::uint64_t numbers;
    // In keys_: the key's name, what follows its folder, then the track id. The folder (up to
    // and with its last '/') is held once for a run of keys in it, `folder_back` bytes before
    // the name, as its length in two bytes and its bytes; 0: the name is the whole key.
    std::uint32_t key_offset;
    std::uint32_t value_offset;  // the entry object as written, in the file
    std::uint16_t value_length;
    std::uint16_t key_length;  // the name's
    std::uint16_t folder_back;
    std::uint8_t id_length;  // the track id, decoded (or packed), right after the name
    std::uint8_t flags;
  };
  static_assert(sizeof(Entry) == 24);
  static constexpr std::size_t MAX_KEY_LENGTH = 0xFFFF;
  static constexpr std::size_t MAX_ID_LENGTH = 0xFF;
  static constexpr std::size_t MAX_VALUE_LENGTH = 0xFFFF;
  // Sizes below 2 GiB and mtimes from 1970 to 2242 are held in the entry itself.
  static constexpr unsigned SIZE_BITS = 31;
  static constexpr unsigned MTIME_BITS = 64 - SIZE_BITS;
  enum Flags : std::uint8_t {
    HAS_SIZE = 1,   // file_size is an integer
    HAS_MTIME = 2,  // mtime is an integer
    HAS_ID = 4,     // track_id is a non-empty string
    EMPTY = 8,      // the entry is {}
    PACKED_ID = 16,  // the track id is 16 lower-case hex digits, held as the bytes they spell
    LARGE_NUMBERS = 32,  // file_size or mtime is out of the entry's range (see Entry::numbers)
  };
  static constexpr std::size_t PACKED_ID_LENGTH = 8;

  // A file is read this many bytes at a time: few reads beside the parsing, and a window that
  // is small beside the index itself.
  static constexpr std::size_t READ_PIECE = 1 << 20;

  // No tracks and no library_version: what a missing state file gives.
  StateIndex() = default;

  // The index over the file at `path`, which stays open for write_indexed_state. An empty index
  // when there is no such file; nullopt when it cannot be indexed (see the top of this file) or
  // read: the generic reader then reads it and reports what is wrong. Throws std::runtime_error
  // ("the state file was written to by something else during the pass") when the file ends
  // before its size said, or has changed by the time it has been read.
  static std::optional<StateIndex> open(const std::string& path);
  // The index over `text`, which it keeps.
  static std::optional<StateIndex> build(std::string text);

  std::size_t size() const noexcept { return entries_.size(); }
  const Entry* find(std::string_view key) const;
  // Lets the lookup's slots go once the scan is over, so that a large state is not written
  // while they are held: find() then finds nothing; every entry, key and text stays.
  void drop_lookup() noexcept { std::vector<std::uint32_t>().swap(slots_); }
  // The entry's file_size and mtime; 0 for a member that is not an integer (see Flags).
  std::int64_t file_size(const Entry& e) const noexcept {
    if ((e.flags & LARGE_NUMBERS) != 0) return large_numbers_[2 * e.numbers];
    return static_cast<std::int64_t>(e.numbers & ((std::uint64_t{1} << SIZE_BITS) - 1));
  }
  std::int64_t mtime(const Entry& e) const noexcept {
    if ((e.flags & LARGE_NUMBERS) != 0) return large_numbers_[2 * e.numbers + 1];
    return static_cast<std::int64_t>(e.numbers >> SIZE_BITS);
  }
  // The entry's key is its folder's bytes, then its name's.
  std::string_view key_folder(const Entry& e) const {
    if (e.folder_back == 0) return {};
    const char* record = keys_.data() + e.key_offset - e.folder_back;
    std::uint16_t length = 0;
    std::memcpy(&length, record, sizeof length);
    return std::string_view(record + sizeof length, length);
  }
  std::string_view key_name(const Entry& e) const {
    return std::string_view(keys_.data() + e.key_offset, e.key_length);
  }
  std::string key(const Entry& e) const {
    std::string key;
    append_key(key, e);
    return key;
  }
  void append_key(std::string& out, const Entry& e) const {
    out += key_folder(e);
    out += key_name(e);
  }
  bool key_is(const Entry& e, std::string_view wanted) const;
  std::string track_id(const Entry& e) const {
    const char* id = keys_.data() + e.key_offset + e.key_length;
    if ((e.flags & PACKED_ID) == 0) return std::string(id, e.id_length);
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string hex(2 * PACKED_ID_LENGTH, '0');
    for (std::size_t i = 0; i < PACKED_ID_LENGTH; ++i) {
      const auto byte = static_cast<unsigned char>(id[i]);
      hex[2 * i] = DIGITS[byte >> 4];
      hex[2 * i + 1] = DIGITS[byte & 0xf];
    }
    return hex;
  }
  std::uint32_t position(const Entry& e) const noexcept {
    return static_cast<std::uint32_t>(&e - entries_.data());
  }
  const Entry& at(std::uint32_t position) const { return entries_[position]; }

  // The state file's status when it was indexed (from a file only).
  const struct stat& file_status() const noexcept { return file_stat_; }
  // Where the entry's text ends in the file (or text) it was read from; entries follow one
  // another in it with ENTRY_SEPARATOR between them.
  std::uint64_t end_of(const Entry& e) const noexcept {
    return static_cast<std::uint64_t>(e.value_offset) + e.value_length;
  }

  // The document's library_version; nullptr when it has none.
  const Json* library_version() const { return library_version_ ? &*library_version_ : nullptr; }
  void set_library_version(Json version) { library_version_ = std::move(version); }

  // The bytes of the entry `e` as they stand in the text the index was made from, valid until
  // the next call. From a file they are read again from the file that stays open, a large piece
  // at a time while the entries come in the file's order: no mapping, so another program cutting
  // the file short makes a failed read, never a signal. Throws std::runtime_error ("the state
  // file was written to by something else during the pass") when the file gives fewer bytes,
  // and std::system_error when a read fails.
  std::string_view carried_text(const Entry& e) const;
  // The same for the entry at `position` (not the first) with its key: what a new state that
  // carries the entry holds of it.
  std::string_view carried_entry(std::uint32_t position) const;
  // Throws that std::runtime_error when the file's size, modification or change time is not
  // what it was when it was indexed. Called before the first carried_text of a new state and
  // after its last, so that what is written comes whole from one version of the file.
  void check_unchanged() const;

 private:
  friend class StateIndexBuilder;
  // `length` bytes of the text the index was made from, from `offset` (see carried_text).
  std::string_view text_at(std::uint64_t offset, std::uint64_t length) const;
  // The slot holding `wanted`, or the empty slot where it would go.
  std::size_t slot_of(std::string_view wanted, std::uint32_t hash) const;
  std::size_t home_slot(std::uint32_t hash) const noexcept;
  // Makes slots_ for every entry, `hashes` their keys' in order; false when a key is there twice.
  bool index_entries(const ReallocArray<std::uint32_t>& hashes);
  // The position of the entry an occupied slot holds (see slots_).
  std::uint32_t position_in(std::uint32_t slot) const noexcept {
    return (slot & ((std::uint32_t{1} << position_bits_) - 1)) - 1;
  }
  // Whether `slot` may hold a key of this hash (see slots_).
  bool tag_matches(std::uint32_t slot, std::uint32_t hash) const noexcept {
    return ((slot ^ hash << position_bits_) >> position_bits_) == 0;
  }

  std::string text_;     // when built from a text
  base::UniqueFd file_;  // when opened from a file
  std::string path_;
  struct stat file_stat_ {};
  mutable std::string window_;  // the file's bytes from window_offset_, for carried_text
  mutable std::uint64_t window_offset_ = 0;
  ReallocArray<char> keys_;  // folders, names and track ids (see Entry)
  ReallocArray<Entry> entries_;
  // file_size and mtime of the entries with LARGE_NUMBERS, two by two.
  ReallocArray<std::int64_t> large_numbers_;
  // Open addressing over entries_, a third more slots than entries: position + 1 in the low
  // position_bits_ bits (0: empty), and above them as many of the key's hash's low bits as fit,
  // so that a probe compares a key only when those agree. Made once every entry is read, so
  // that they are made once, at their size.
  std::vector<std::uint32_t> slots_;
  unsigned position_bits_ = 0;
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

// The points of a pass's reads of the state file where another program may write to it: after
// the first read while it is indexed, once it is indexed (the scan follows), and after the first
// carried entry is read again for the new state.
enum class StateRead { Indexing, Indexed, Saving };

// Reads exactly `size` bytes of the state file open as `fd` at `offset` into `to`. Throws
// std::runtime_error ("the state file was written to by something else during the pass") when
// the file ends before, as one cut short since its size was taken does, and std::system_error
// ("read state file: ...") when a read fails.
void read_state_exactly(int fd, char* to, std::size_t size, std::uint64_t offset);

// For tests: `hook` is called at each StateRead point in this process, once each per pass; an
// empty function removes it. Not for use while another thread reads a state file.
void set_state_read_hook_for_tests(std::function<void(StateRead)> hook);

// Where a state file holds one directory's entries: `entries` entries from the key of the first
// at `offset`, `length` bytes up to the end of the last, ENTRY_SEPARATOR between them.
struct StateRun {
  std::uint32_t offset = 0;
  std::uint32_t length = 0;
  std::uint32_t entries = 0;
};

// What stands between two entries of the tracks, and before the first one's key.
inline constexpr std::string_view ENTRY_SEPARATOR = ",\n    ";
inline constexpr std::string_view TRACKS_OPENING = "{\n    ";
// What follows the last entry: the end of the tracks and of the document.
inline constexpr std::string_view TRACKS_CLOSING = "\n  }\n}";

// The state file's text before its tracks object: user_id, library_version, then `"tracks": `.
void append_state_head(std::string& out, std::string_view user_id, const Json& library_version);
// Track `track` of `state` as the writer writes it: its key, ": " and its entry object.
void append_state_entry(std::string& out, const IndexedState& state,
                        const std::vector<TrackRecord>& records, std::uint32_t track);

// The state file's bytes for `state`, exactly as write_state_json writes the same document;
// `records` are the scan's (only rel_path, file_size, mtime and track_id are read).
std::string write_indexed_state(const IndexedState& state, const std::vector<TrackRecord>& records);
// The same bytes handed to `write` in pieces of some tens of kilobytes. With `run_starts`
// (ascending numbers of tracks in state.tracks, each where a run of them begins, the last run
// ending with the tracks), `runs` gets each run's place in those bytes; a run of no tracks gets
// a StateRun of zeros.
void write_indexed_state(const IndexedState& state, const std::vector<TrackRecord>& records,
                         const std::function<void(std::string_view)>& write,
                         const std::vector<std::uint32_t>* run_starts = nullptr,
                         std::vector<StateRun>* runs = nullptr);

}  // namespace agent
