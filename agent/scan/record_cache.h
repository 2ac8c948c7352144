// The tags of every file the service was last sent in full, kept beside the state so that a pass
// which must submit the whole library again (tracks were removed) does not have to open 100,000
// unchanged files. Entries are keyed like the state (key, size, mtime): a file that changed in
// any of them is read again. The cache is never needed for correctness; any doubt about it (an
// unreadable file, another version, a damaged line) means reading the tags again.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "agent/scan/track_record.h"
#include "base/file_bytes.h"

namespace agent {

// The first line of a record cache this program writes and reads.
inline constexpr std::string_view RECORD_CACHE_HEADER = "thin_agent record cache 1\n";

// Why a record cache's text is not used as it stands.
class RecordCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the cache holds of a file, besides its key, size and mtime. The texts lie in the cache
// that gave them and go with it.
struct CachedTags {
  std::string_view title;
  std::string_view artist;
  std::string_view album;
  std::optional<double> duration_sec;
};

class RecordCache {
 public:
  RecordCache() = default;
  // The entries of a cache's text, which the cache keeps. Throws RecordCacheError for a text of
  // another version or one with a damaged line: a cache half understood is not used at all.
  static RecordCache parse(base::FileBytes text);
  static RecordCache parse(std::string_view text);

  // Where the next lookup starts. A pass asks for the files in walk order, the order the cache
  // was written in: nearly every lookup finds its file in the line after the last one found,
  // or a line or two further on.
  struct Cursor {
    std::size_t next = 0;
  };
  // The tags of the file at `key` when the cache holds it at this size and mtime, else null.
  const CachedTags* find(std::string_view key, std::int64_t file_size, std::int64_t mtime) const {
    Cursor cursor;
    return find(key, file_size, mtime, cursor);
  }
  const CachedTags* find(std::string_view key, std::int64_t file_size, std::int64_t mtime,
                         Cursor& cursor) const;
  // Fills the record's title, artist, album and duration from the cache; false when it has no
  // entry for the record's key, size and mtime (the record is then left as it was).
  bool fill(TrackRecord& record) const;

  // The files it knows (a file's last line holds when it has several).
  std::size_t size() const { return files_; }

 private:
  // The cache of a large library is read whole before a whole submission: one block for its
  // text, whose fields are unescaped where they lie, and one for its entries, instead of a
  // node and four strings for each file.
  struct Entry {
    std::string_view key;
    std::int64_t file_size;
    std::int64_t mtime;
    CachedTags tags;
    bool superseded = false;  // a later line holds the same file
  };
  static_assert(std::is_trivially_destructible_v<Entry>);
  // Storage for entries made in place, one by one, by the share that reads each one's line: a
  // vector would have made them all first on one thread, touching every page of it.
  struct FreeStorage {
    void operator()(Entry* entries) const { ::operator delete(entries); }
  };
  static void parse_lines(char* at, char* end, Entry* out, std::size_t* hashes);
  const Entry* entry(std::string_view key) const;

  base::FileBytes text_;  // where every view of the entries lies
  std::unique_ptr<Entry, FreeStorage> entries_;
  std::size_t count_ = 0;
  // Open addressing in tables of one size, a key's chosen by its hash's top bits: each slot 0 or
  // an entry's number + 1, at the key's hash or after it in its table.
  std::vector<std::uint32_t> slots_;
  std::size_t files_ = 0;
};

// Hands the text of a cache holding `records` to `write`, piece by piece (a header, then a line
// per record), so that 100,000 records' text is never held whole.
void write_record_cache(const std::vector<TrackRecord>& records,
                        const std::function<void(std::string_view)>& write);

}  // namespace agent
