// The record of one new or changed file: its fields, its JSON form and its bytes in the
// submission, kept in one place so the two forms cannot drift apart.
#pragma once

#include <bit>
#include <cstdint>
#include <optional>
#include <string>

#include "agent/scan/record_text.h"
#include "agent/scan/track_id.h"
#include "json/json.h"

namespace agent {

// A duration or none, read as the std::optional<double> it stands for: that took 16 bytes of
// each record, 7 of them padding. None is one signalling NaN; a double with those very bits is
// held with its quiet bit set, a NaN all the same to every reader and writer of it.
class RecordDuration {
 public:
  RecordDuration() noexcept = default;
  RecordDuration(double value) noexcept : bits_(std::bit_cast<std::uint64_t>(value)) {
    if (bits_ == NONE) bits_ |= QUIET;
  }
  RecordDuration(std::nullopt_t) noexcept {}
  RecordDuration(const std::optional<double>& value) noexcept
      : RecordDuration(value ? RecordDuration(*value) : RecordDuration()) {}

  bool has_value() const noexcept { return bits_ != NONE; }
  explicit operator bool() const noexcept { return has_value(); }
  // Only when has_value(), as for std::optional.
  double operator*() const noexcept { return std::bit_cast<double>(bits_); }
  operator std::optional<double>() const noexcept {
    return has_value() ? std::optional<double>(**this) : std::nullopt;
  }

  friend bool operator==(const RecordDuration& a, double b) noexcept {
    return a.has_value() && *a == b;
  }
  friend bool operator==(const RecordDuration& a, std::nullopt_t) noexcept {
    return !a.has_value();
  }

 private:
  static constexpr std::uint64_t NONE = 0x7ff0000000000001;
  static constexpr std::uint64_t QUIET = 0x0008000000000000;
  std::uint64_t bits_ = NONE;
};

// One new or changed file, held as plain fields (a library's first scan holds a million of
// them: 88 bytes each, the id among them, and the other texts' blocks beside them).
struct TrackRecord {
  RecordText title;
  RecordText artist;
  RecordText album;
  RecordText path;      // absolute path on this machine
  RecordText rel_path;  // key of the state document's `tracks`
  std::int64_t file_size = 0;
  std::int64_t mtime = 0;
  RecordDuration duration_sec;  // null when the tag reader gives none
  TrackId track_id;
  RecordText stream_url;
};
// A million of them are most of a first scan's memory.
static_assert(sizeof(TrackRecord) <= 88);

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
