// The record of one new or changed file: its fields, its JSON form and its bytes in the
// submission, kept in one place so the two forms cannot drift apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "agent/json.h"

namespace agent {

// One new or changed file, held as plain fields (a library's first scan holds 100,000 of them).
struct TrackRecord {
  std::string title;
  std::string artist;
  std::string album;
  std::string path;      // absolute path on this machine
  std::string rel_path;  // key of the state document's `tracks`
  std::int64_t file_size = 0;
  std::int64_t mtime = 0;
  std::optional<double> duration_sec;  // null when the tag reader gives none
  std::string track_id;
  std::string stream_url;
};

// The record as the submission sends it, members in the submission's order.
Json track_record_json(const TrackRecord& record);

// Appends the record in write_compact_json(track_record_json(r))'s bytes, written straight from
// its fields. Throws JsonError for a non-finite duration, as that writer does.
void append_track_record_json(std::string& out, const TrackRecord& record);

}  // namespace agent
