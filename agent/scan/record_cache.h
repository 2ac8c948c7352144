// The tags of every file the service was last sent in full, kept beside the state so that a pass
// which must submit the whole library again (tracks were removed) does not have to open 100,000
// unchanged files. Entries are keyed like the state (key, size, mtime): a file that changed in
// any of them is read again. The cache is never needed for correctness; any doubt about it (an
// unreadable file, another version, a damaged line) means reading the tags again.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "agent/scan/track_record.h"

namespace agent {

// The first line of a record cache this program writes and reads.
inline constexpr std::string_view RECORD_CACHE_HEADER = "thin_agent record cache 1\n";

// Why a record cache's text is not used as it stands.
class RecordCacheError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What the cache holds of a file, besides its key, size and mtime.
struct CachedTags {
  std::string title;
  std::string artist;
  std::string album;
  std::optional<double> duration_sec;
};

class RecordCache {
 public:
  RecordCache() = default;
  // The entries of a cache's text. Throws RecordCacheError for a text of another version or one
  // with a damaged line: a cache half understood is not used at all.
  static RecordCache parse(std::string_view text);

  // The tags of the file at `key` when the cache holds it at this size and mtime, else null.
  const CachedTags* find(std::string_view key, std::int64_t file_size, std::int64_t mtime) const;
  // Fills the record's title, artist, album and duration from the cache; false when it has no
  // entry for the record's key, size and mtime (the record is then left as it was).
  bool fill(TrackRecord& record) const;

  std::size_t size() const { return entries_.size(); }

 private:
  struct Entry {
    std::int64_t file_size;
    std::int64_t mtime;
    CachedTags tags;
  };
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_map<std::string, Entry, Hash, std::equal_to<>> entries_;
};

// Hands the text of a cache holding `records` to `write`, piece by piece (a header, then a line
// per record), so that 100,000 records' text is never held whole.
void write_record_cache(const std::vector<TrackRecord>& records,
                        const std::function<void(std::string_view)>& write);

}  // namespace agent
