// The incremental scan: which audio files are new or changed since the last accepted
// submission, their records, and the complete new state document.
#pragma once

#include <cstdint>
#include <memory>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "json/json.h"
#include "agent/scan/library_walk.h"
#include "agent/scan/record_cache.h"
#include "agent/scan/state_index.h"
#include "agent/scan/track_record.h"

namespace agent {

// What a scan learnt of the folder and of the loaded tracks it did not find: what decides
// whether the pass may tell the service that tracks are gone.
struct ScanFindings {
  std::size_t loaded = 0;  // tracks in the loaded state
  std::size_t found = 0;   // audio files the walk found
  // Loaded tracks the walk did not find: what a submission of the whole library leaves out.
  std::size_t left = 0;
  // Of those, the ones surely gone: their folder was listed completely and the name is absent
  // (deleted, renamed, moved out, no longer matching the extensions), or their status query
  // said there is no such file. The rest lie below a folder that could not be listed, or their
  // status query failed otherwise (no permission, a loop): they may well still be there.
  std::size_t gone = 0;
  // The library folder is missing, is not a directory, or cannot be listed.
  bool root_unlistable = false;
  // A folder that held loaded tracks listed no entries at all (an unmounted disk's mount point).
  bool emptied_folder = false;
};

struct ScanResult {
  Json state;  // user_id, library_version, tracks
  std::vector<TrackRecord> records;
  int new_count = 0;
  int changed_count = 0;
  ScanFindings findings;
  // ScanOptions::every_record_if said yes: `records` hold every file found.
  bool every_record = false;
  // The loaded tracks the walk did not find, in loaded order, for keep_left_tracks.
  std::vector<std::pair<std::string, Json>> left;
};

// A scan over a StateIndex: the new state refers to the previous index and to the records.
struct IndexedScanResult {
  IndexedState state;
  // Records leave the path and the stream URL empty where `links` makes them.
  std::vector<TrackRecord> records;
  RecordLinks links;
  int new_count = 0;
  int changed_count = 0;
  ScanFindings findings;
  bool every_record = false;  // as in ScanResult
  std::vector<std::uint32_t> left;  // positions in state.previous, in loaded order
  // With ScanOptions::directory_starts, for each directory the walk handed out, in its order,
  // where its tracks begin in state.tracks; empty when a key made from a backslash may have put
  // a file among another directory's tracks.
  std::vector<std::uint32_t> directory_starts;
};

struct ScanOptions {
  std::vector<std::string> valid_extensions{".mp3", ".flac", ".wav", ".m4a"};
  unsigned workers = 0;  // tag-reading threads; 0 = one per CPU this process may use
  // While tags are read, a progress line is redrawn here when it is a terminal (and nothing is
  // written when it is not). -1 turns it off.
  int progress_fd = 2;
  // Threads listing directories ahead of the scan; nullopt = LibraryWalk::default_helpers(),
  // of which LibraryWalk::quick_helpers() start while listings are quick; 0 = the scan's own
  // thread lists them one at a time.
  std::optional<unsigned> walk_helpers;
  // Entries the helpers may list ahead of the scan (see LibraryWalk).
  std::size_t walk_lookahead = LibraryWalk::LOOKAHEAD;
  // A walk started earlier by start_scan_walk (the run starts it before loading the state, so
  // the two overlap), or another source of directories in walk order (the folders a targeted
  // pass listed, see TargetedWalk); null: the scan starts its own. Its root and extensions must
  // be this scan's.
  WalkSource* walk = nullptr;
  // Every file is read again and counts as changed when it has an entry, new otherwise; its
  // track id is kept. For a base URL change, when every stream URL the service holds is stale.
  bool reread_all = false;
  // Called with a directory's path below the root ("" for the root) once it is open for listing,
  // so that a watch on it is in place before its entries are read, and never for one that cannot
  // be listed: on the thread that lists it, one call at a time (see LibraryWalk).
  std::function<void(std::string_view)> entering_directory;
  // Called between directories and every few hundred entries; throws to abandon the scan.
  std::function<void()> check_stop;
  // Called once the walk is over, with what it found; true: the tags of the unchanged files are
  // read too, and the records hold every file found, in walk order (the counts stay those of
  // new and changed files). Unset: records of new and changed files only, and nothing more is
  // kept during the walk.
  std::function<bool(const ScanFindings&)> every_record_if;
  // Note where each directory's tracks begin in the new state (IndexedScanResult's
  // directory_starts): what a serving agent keeps to splice the state file later.
  bool directory_starts = false;
  // Asked once, when every_record_if said yes: the tags the service was last sent for files that
  // have not changed since, so that they need not be read again (null: read them all).
  std::function<const RecordCache*()> record_cache;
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

// The loaded tracks the walk did not find (`left`), put back into the new state unchanged,
// after the walked keys, in their loaded order: they stay known, so the next pass asks again
// whether they are gone.
void keep_left_tracks(ScanResult& result);
void keep_left_tracks(IndexedScanResult& result);

// Helpers the scan is built from, exposed for tests and tools.

// The name without its last extension; dots at the very start never begin one
// ("a.b.flac" -> "a.b", ".hidden.mp3" -> ".hidden", ".mp3" and "..mp3" stay whole).
std::string file_name_stem(std::string_view name);

}  // namespace agent
