// The record of one new or changed file: its fields, its JSON form and its bytes in the
// submission, kept in one place so the two forms cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/scan/record_text.h"
#include "json/json.h"

namespace agent {

// One new or changed file, held as plain fields (a library's first scan holds a million of
// them: 88 bytes each, and the texts' blocks beside them).
struct TrackRecord {
  RecordText title;
  RecordText artist;
  RecordText album;
  RecordText path;      // absolute path on this machine
  RecordText rel_path;  // key of the state document's `tracks`
  std::int64_t file_size = 0;
  std::int64_t mtime = 0;
  std::optional<double> duration_sec;  // null when the tag reader gives none
  RecordText track_id;
  RecordText stream_url;
};

// What a record that leaves `path` and `stream_url` empty has them made from: the scan's root,
// base URL and access query, with the record's key as its path below the root. A large first
// scan holds 100,000 records, and these two are most of each one's size; a scan leaves them
// empty only where the key is the file's path below the root.
struct RecordLinks {
  std::string root;
  std::string base_url;
  std::string auth_query;
};

// The record as the submission sends it, members in the submission's order.
Json track_record_json(const TrackRecord& record);

// Appends the record in write_compact_json(track_record_json(r))'s bytes, written straight from
// its fields. Throws JsonError for a non-finite duration, as that writer does.
void append_track_record_json(std::string& out, const TrackRecord& record);
// The same, with an empty path and stream URL made from `links` (when not null) first.
void append_track_record_json(std::string& out, const TrackRecord& record,
                              const RecordLinks* links);

}  // namespace agent
