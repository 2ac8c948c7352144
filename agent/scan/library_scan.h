// The incremental scan: which audio files are new or changed since the last accepted
// submission, their records, and the complete new state document.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "agent/scan/library_walk.h"
#include "agent/scan/state_index.h"
#include "agent/scan/track_record.h"

namespace agent {

struct ScanResult {
  Json state;  // user_id, library_version, tracks
  std::vector<TrackRecord> records;
  int new_count = 0;
  int changed_count = 0;
};

// A scan over a StateIndex: the new state refers to the previous index and to the records.
struct IndexedScanResult {
  IndexedState state;
  // Records leave the path and the stream URL empty where `links` makes them.
  std::vector<TrackRecord> records;
  RecordLinks links;
  int new_count = 0;
  int changed_count = 0;
};

struct ScanOptions {
  std::vector<std::string> valid_extensions{".mp3", ".flac", ".wav", ".m4a"};
  unsigned workers = 0;  // tag-reading threads; 0 = one per CPU this process may use
  // While tags are read, a progress line is redrawn here when it is a terminal (and nothing is
  // written when it is not). -1 turns it off.
  int progress_fd = 2;
  // Threads listing directories ahead of the scan; nullopt = LibraryWalk::default_helpers(),
  // 0 = the scan's own thread lists them one at a time.
  std::optional<unsigned> walk_helpers;
  // A walk started earlier by start_scan_walk (the run starts it before loading the state, so
  // the two overlap); null: the scan starts its own. Its root and extensions must be this scan's.
  LibraryWalk* walk = nullptr;
  // Every file is read again and counts as changed when it has an entry, new otherwise; its
  // track id is kept. For a base URL change, when every stream URL the service holds is stale.
  bool reread_all = false;
  // Called with a directory's path below the root ("" for the root) once it is open for listing,
  // so that a watch on it is in place before its entries are read, and never for one that cannot
  // be listed: on the thread that lists it, one call at a time (see LibraryWalk).
  std::function<void(std::string_view)> entering_directory;
  // Called between directories and every few hundred entries; throws to abandon the scan.
  std::function<void()> check_stop;
};

// The scan's walk over `folder_path` with `options`' extensions and helpers, started now.
std::unique_ptr<LibraryWalk> start_scan_walk(const std::string& folder_path,
                                             const ScanOptions& options);

// First 16 hex digits of SHA-1(user_id + ":" + rel_path), the bytes that are not part of a
// valid UTF-8 sequence left out.
std::string make_track_id(std::string_view user_id, std::string_view rel_path);

// Prints "🔍 Incremental scan of {root} ..." and any "Error reading tags from ..." lines on
// standard output. `previous` is only read. Skipped without a message: directories that cannot
// be listed, files that vanish, dangling links and links whose target cannot be reached (no
// permission, a loop), and anything that is not a regular file (fifos, sockets, devices).
// A previous entry is unchanged when its `file_size` and `mtime` are numbers equal to the
// file's (5 equals 5.0; a bool or a string never matches, so such an entry is read again).
// Other failures (an I/O error on a status query, no memory) propagate.
ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   const Json& previous, const ScanOptions& options = {});

// The same, taking the previous document over: entries of unchanged files are moved into the
// new document instead of copied, which halves the peak memory of a large no-change run.
ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   Json&& previous, const ScanOptions& options = {});

// The same over a StateIndex, taken over: the new state keeps it, and write_indexed_state
// gives the same bytes as write_state_json of the generic scan's state over the same document.
// The new count, changed count, records and output are the generic scan's.
IndexedScanResult scan_folder_incremental(const std::string& user_id,
                                          const std::string& folder_path,
                                          const std::string& base_url,
                                          const std::string& auth_query, StateIndex&& previous,
                                          const ScanOptions& options = {});

// Helpers the scan is built from, exposed for tests and tools.

// The name without its last extension; dots at the very start never begin one
// ("a.b.flac" -> "a.b", ".hidden.mp3" -> ".hidden", ".mp3" and "..mp3" stay whole).
std::string file_name_stem(std::string_view name);

}  // namespace agent
