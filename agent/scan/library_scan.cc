#include "agent/scan/library_scan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/scan/audio_tags.h"
#include "base/cpus.h"
#include "base/output.h"
#include "agent/scan/tag_readers.h"
#include "file_server/folder_path.h"
#include "file_server/url_path.h"

namespace agent {
namespace {

// A size or time read back from the state file equals ours when the numbers are equal, as
// 5 and 5.0 are. Anything that is not a number (a bool, a string) is not a trustworthy record
// of the file, so it never matches and the file is read again.
bool same_number(const Json* value, std::int64_t n) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case Json::Kind::Int:
      return value->as_int() == n;
    case Json::Kind::Double: {
      const double d = value->as_double();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        return false;
      }
      return static_cast<std::int64_t>(d) == n;
    }
    default:
      return false;  // UInt holds only values above INT64_MAX
  }
}

constexpr std::size_t STOP_CHECK_ENTRIES = 256;

// The previous tracks and the new ones as generic documents.
class JsonTracks {
 public:
  using Previous = const Json*;

  JsonTracks(const std::string& user_id, const Json& previous, Json* movable)
      : user_id_(user_id), previous_(previous), movable_(movable) {
    const Json* tracks = previous.find("tracks");
    if (tracks != nullptr && tracks->is_object()) {
      previous_tracks_ = &tracks->as_object();
      tracks_.reserve(previous_tracks_->size());
    }
  }

  // The previous entry of `key`; null when there is none, or it is empty or not an object.
  Previous find(const std::string& key) const {
    if (previous_tracks_ == nullptr) return nullptr;
    const Json* prev = previous_tracks_->find(key);
    if (prev != nullptr && (!prev->is_object() || prev->as_object().empty())) return nullptr;
    return prev;
  }
  static bool unchanged(Previous prev, std::int64_t size, std::int64_t mtime) {
    return same_number(prev->find("file_size"), size) && same_number(prev->find("mtime"), mtime);
  }
  static std::string_view track_id(Previous prev) {
    const Json* old_id = prev->find("track_id");
    return old_id != nullptr && old_id->is_string() ? std::string_view(old_id->as_string())
                                                    : std::string_view();
  }

  void carry(std::string key, bool /*from_backslash*/, Previous prev) {
    // Carried as read; the copy or move happens once the walk is over (see finish), so that a
    // second file with the same key still sees the entry.
    tracks_.set(std::move(key), Json(static_cast<std::int64_t>(carried_.size())));
    carried_.push_back(prev);
  }
  void add(const std::string& key, bool /*from_backslash*/, std::int64_t size, std::int64_t mtime,
           const std::string& id, std::size_t /*record*/) {
    JsonObject entry;
    entry.reserve(3);  // one of these per file: no spare capacity
    entry.set("file_size", Json(size));
    entry.set("mtime", Json(mtime));
    entry.set("track_id", Json(id));
    tracks_.set(key, Json(std::move(entry)));
  }

  Json finish() {
    // tracks_ is ours and not const; its members are only reachable through const iterators,
    // and a second lookup per key would cost more than the whole copy.
    for (const auto& member : tracks_) {
      Json& slot = const_cast<Json&>(member.second);
      if (!slot.is_integer()) continue;
      const Json* source = carried_[static_cast<std::size_t>(slot.as_int())];
      // Each previous entry belongs to one key, and the new map holds each key once, so a
      // source is taken at most once and moving it is safe. When movable_ is set, `source`
      // points into the caller's non-const document.
      // Not a conditional expression: its arms differ in constness, so it would yield a copy
      // and the "move" would copy every carried entry.
      if (movable_ != nullptr) {
        slot = std::move(*const_cast<Json*>(source));
      } else {
        slot = *source;
      }
    }
    JsonObject state;
    state.set("user_id", Json(user_id_));
    const Json* version = previous_.find("library_version");
    if (version == nullptr) {
      state.set("library_version", Json());
    } else if (movable_ != nullptr) {
      state.set("library_version", std::move(*const_cast<Json*>(version)));
    } else {
      state.set("library_version", *version);
    }
    state.set("tracks", Json(std::move(tracks_)));
    return Json(std::move(state));
  }

 private:
  const std::string& user_id_;
  const Json& previous_;
  Json* movable_;  // the caller handed `previous` over; null when it is only read
  const JsonObject* previous_tracks_ = nullptr;
  JsonObject tracks_;                 // new tracks; carried entries hold an index first
  std::vector<const Json*> carried_;  // previous entries of unchanged files
};

// The previous tracks as an index over the state file's text; the new ones as positions in it
// or in the records (see IndexedState).
class IndexedTracks {
 public:
  using Previous = const StateIndex::Entry*;

  IndexedTracks(const std::vector<TrackRecord>& records, IndexedState& state)
      : records_(records), state_(state) {
    state_.tracks.reserve(state_.previous.size());
  }

  Previous find(const std::string& key) const {
    const StateIndex::Entry* prev = state_.previous.find(key);
    return prev != nullptr && (prev->flags & StateIndex::EMPTY) == 0 ? prev : nullptr;
  }
  static bool unchanged(Previous prev, std::int64_t size, std::int64_t mtime) {
    return (prev->flags & StateIndex::HAS_SIZE) != 0 && prev->file_size == size &&
           (prev->flags & StateIndex::HAS_MTIME) != 0 && prev->mtime == mtime;
  }
  std::string_view track_id(Previous prev) const {
    return (prev->flags & StateIndex::HAS_ID) != 0 ? state_.previous.track_id(*prev)
                                                   : std::string_view();
  }

  void carry(const std::string& key, bool from_backslash, Previous prev) {
    place(key, from_backslash, IndexedState::CARRIED | state_.previous.position(*prev));
  }
  void add(const std::string& key, bool from_backslash, std::int64_t /*size*/,
           std::int64_t /*mtime*/, const std::string& /*id*/, std::size_t record) {
    place(key, from_backslash, static_cast<std::uint32_t>(record));
  }

 private:
  std::string_view key_of(std::uint32_t track) const {
    if ((track & IndexedState::CARRIED) != 0) {
      return state_.previous.key(state_.previous.at(track & ~IndexedState::CARRIED));
    }
    return records_[track].rel_path;
  }

  // Two files share a key only when a backslash in a name made it, so the keys are looked up
  // only from the first such name on; the later file takes the earlier one's place.
  void place(const std::string& key, bool from_backslash, std::uint32_t track) {
    std::vector<std::uint32_t>& tracks = state_.tracks;
    if (from_backslash && slots_.empty()) {
      for (std::uint32_t i = 0; i < tracks.size(); ++i) insert(key_of(tracks[i]), i);
    }
    if (!slots_.empty()) {
      const std::size_t slot = slot_of(key);
      if (slots_[slot] != 0) {
        tracks[slots_[slot] - 1] = track;
        return;
      }
      tracks.push_back(track);
      insert(key, static_cast<std::uint32_t>(tracks.size() - 1));
      return;
    }
    tracks.push_back(track);
  }

  std::size_t slot_of(std::string_view key) const {
    const std::size_t mask = slots_.size() - 1;
    for (std::size_t i = std::hash<std::string_view>{}(key) & mask;; i = (i + 1) & mask) {
      if (slots_[i] == 0 || key_of(state_.tracks[slots_[i] - 1]) == key) return i;
    }
  }

  void insert(std::string_view key, std::uint32_t position) {
    if (2 * (used_ + 1) > slots_.size()) {
      std::vector<std::uint32_t> old(std::max<std::size_t>(16, 2 * slots_.size()), 0);
      old.swap(slots_);
      for (const std::uint32_t s : old) {
        if (s != 0) slots_[slot_of(key_of(state_.tracks[s - 1]))] = s;
      }
    }
    slots_[slot_of(key)] = position + 1;
    ++used_;
  }

  const std::vector<TrackRecord>& records_;
  IndexedState& state_;
  std::vector<std::uint32_t> slots_;  // positions in state_.tracks + 1, once a backslash is seen
  std::size_t used_ = 0;
};

template <class Tracks>
class Scan {
 public:
  // `lean`: records leave the path and stream URL empty where RecordLinks can make them.
  Scan(const std::string& user_id, const std::string& folder_path, const std::string& base_url,
       const std::string& auth_query, const ScanOptions& options, bool lean = false)
      : lean_(lean),
        user_id_(user_id),
        base_url_(base_url),
        auth_query_(auth_query),
        options_(options),
        root_(file_server::absolute_folder_path(folder_path)),
        readers_(records_, options.workers > 0 ? options.workers : base::usable_cpus(),
                 options.progress_fd) {}

  // Walks with `tracks` as the previous and new tracks; the records and counts go to `result`.
  template <class Result>
  void run(Tracks& tracks, Result& result) {
    tracks_ = &tracks;
    base::out_line("🔍 Incremental scan of " + root_ + " ...");
    walk();
    readers_.finish();
    for (TrackRecord& r : records_) apply_fallbacks(r);
    result.records = std::move(records_);
    result.new_count = new_count_;
    result.changed_count = changed_count_;
  }

  const std::vector<TrackRecord>& records() const { return records_; }
  const std::string& root() const { return root_; }

 private:
  std::string full_path(std::string_view rel) const {
    std::string p = root_;
    if (p.back() != '/') p += '/';
    p += rel;
    return p;
  }

  // In walk order (see LibraryWalk); tags are applied between directories.
  void walk() {
    std::unique_ptr<LibraryWalk> own;
    LibraryWalk* listing = options_.walk;
    if (listing == nullptr) {
      own = start_scan_walk(root_, options_);
      listing = own.get();
    }
    std::string rel;
    while (true) {
      if (options_.check_stop) options_.check_stop();
      const WalkDirectory* dir = listing->next();
      if (dir == nullptr) break;
      rel = dir->rel;
      if (!rel.empty()) rel += '/';
      const std::size_t base_len = rel.size();
      std::size_t entries = 0;
      for (const WalkFile& f : dir->files) {
        // A stop must not wait for the end of a directory of 100,000 new files.
        if (options_.check_stop && ++entries % STOP_CHECK_ENTRIES == 0) options_.check_stop();
        rel.resize(base_len);
        rel += f.name;
        handle_file(rel, f.size, f.mtime);
      }
      readers_.take_finished();
    }
  }

  void handle_file(const std::string& real_rel, std::int64_t size, std::int64_t mtime) {
    // A backslash in a name acts as a separator in the key.
    std::string key = real_rel;
    const bool from_backslash = key.find('\\') != std::string::npos;
    if (from_backslash) std::replace(key.begin(), key.end(), '\\', '/');

    const typename Tracks::Previous prev = tracks_->find(key);
    if (prev != nullptr && !options_.reread_all && tracks_->unchanged(prev, size, mtime)) {
      tracks_->carry(std::move(key), from_backslash, prev);
      return;
    }

    const std::string_view old_id = prev != nullptr ? tracks_->track_id(prev) : std::string_view();
    std::string id = !old_id.empty() ? std::string(old_id) : make_track_id(user_id_, key);
    tracks_->add(key, from_backslash, size, mtime, id, records_.size());
    if (lean_ && !from_backslash) {
      TrackRecord r;
      r.rel_path = std::move(key);
      r.file_size = size;
      r.mtime = mtime;
      r.track_id = std::move(id);
      records_.push_back(std::move(r));
      readers_.add(full_path(real_rel));
    } else {
      records_.push_back(make_record(real_rel, std::move(key), size, mtime, std::move(id)));
      readers_.add();
    }
    if (prev != nullptr) {
      ++changed_count_;
    } else {
      ++new_count_;
    }
  }

  // A tag the file lacks: the title is the file name's stem, artist and album are "Unknown".
  static void apply_fallbacks(TrackRecord& r) {
    if (r.title.empty()) {
      const std::string_view path = r.path.empty() ? r.rel_path : r.path;
      r.title = file_name_stem(path.substr(path.rfind('/') + 1));
    }
    if (r.artist.empty()) r.artist = "Unknown";
    if (r.album.empty()) r.album = "Unknown";
  }

  // Everything of a record but what the tag reader gives.
  TrackRecord make_record(const std::string& real_rel, std::string key, std::int64_t size,
                          std::int64_t mtime, std::string track_id) const {
    TrackRecord r;
    r.path = full_path(real_rel);
    // The URL names the file's real path, not its key (see file_url).
    r.stream_url = file_server::file_url(base_url_, real_rel, auth_query_);
    r.rel_path = std::move(key);
    r.file_size = size;
    r.mtime = mtime;
    r.track_id = std::move(track_id);
    return r;
  }

  const bool lean_;
  const std::string& user_id_;
  const std::string& base_url_;
  const std::string& auth_query_;
  const ScanOptions& options_;
  const std::string root_;
  Tracks* tracks_ = nullptr;

  std::vector<TrackRecord> records_;  // new and changed files, in walk order
  TagReaders readers_;                // fills in records_ behind the walk
  int new_count_ = 0;
  int changed_count_ = 0;
};

ScanResult scan(const std::string& user_id, const std::string& folder_path,
                const std::string& base_url, const std::string& auth_query, const Json& previous,
                Json* movable, const ScanOptions& options) {
  ScanResult result;
  JsonTracks tracks(user_id, previous, movable);
  Scan<JsonTracks>(user_id, folder_path, base_url, auth_query, options).run(tracks, result);
  result.state = tracks.finish();
  return result;
}

}  // namespace

std::string make_track_id(std::string_view user_id, std::string_view rel_path) {
  std::string text;
  text.reserve(user_id.size() + 1 + rel_path.size());
  text += user_id;
  text += ':';
  text += rel_path;
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.valid) bytes.append(text, i, seq.length);  // bytes of no valid sequence are left out
    i += seq.length;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id(16, '0');
  for (std::size_t k = 0; k < 8; ++k) {
    id[2 * k] = HEX[digest[k] >> 4];
    id[2 * k + 1] = HEX[digest[k] & 0x0F];
  }
  return id;
}

std::unique_ptr<LibraryWalk> start_scan_walk(const std::string& folder_path,
                                             const ScanOptions& options) {
  return std::make_unique<LibraryWalk>(
      file_server::absolute_folder_path(folder_path), options.valid_extensions,
      options.walk_helpers.value_or(LibraryWalk::default_helpers()), options.entering_directory);
}

std::string file_name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos || first > dot) return std::string(name);
  return std::string(name.substr(0, dot));
}

ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   const Json& previous, const ScanOptions& options) {
  return scan(user_id, folder_path, base_url, auth_query, previous, nullptr, options);
}

ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   Json&& previous, const ScanOptions& options) {
  return scan(user_id, folder_path, base_url, auth_query, previous, &previous, options);
}

IndexedScanResult scan_folder_incremental(const std::string& user_id,
                                          const std::string& folder_path,
                                          const std::string& base_url,
                                          const std::string& auth_query, StateIndex&& previous,
                                          const ScanOptions& options) {
  IndexedScanResult result;
  result.state.user_id = user_id;
  const Json* version = previous.library_version();
  if (version != nullptr) result.state.library_version = *version;
  result.state.previous = std::move(previous);
  Scan<IndexedTracks> walk(user_id, folder_path, base_url, auth_query, options, true);
  result.links = RecordLinks{walk.root(), base_url, auth_query};
  IndexedTracks tracks(walk.records(), result.state);
  walk.run(tracks, result);
  return result;
}

}  // namespace agent
