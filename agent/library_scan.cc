#include "agent/library_scan.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <system_error>
#include <utility>

#include "agent/audio_tags.h"
#include "agent/output.h"
#include "agent/tag_readers.h"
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

class Scan {
 public:
  Scan(const std::string& user_id, const std::string& folder_path, const std::string& base_url,
       const std::string& auth_query, const Json& previous, Json* movable,
       const ScanOptions& options)
      : user_id_(user_id),
        base_url_(base_url),
        auth_query_(auth_query),
        options_(options),
        root_(file_server::absolute_folder_path(folder_path)),
        previous_(previous),
        movable_(movable),
        readers_(records_, options.workers > 0 ? options.workers : default_tag_readers(),
                 options.progress_fd) {
    const Json* tracks = previous.find("tracks");
    if (tracks != nullptr && tracks->is_object()) {
      previous_tracks_ = &tracks->as_object();
      tracks_.reserve(previous_tracks_->size());
    }
  }

  ScanResult run() {
    out_line("🔍 Incremental scan of " + root_ + " ...");
    walk();
    readers_.finish();
    for (TrackRecord& r : records_) apply_fallbacks(r);
    ScanResult result;
    result.records = std::move(records_);
    result.new_count = new_count_;
    result.changed_count = changed_count_;
    result.state = finish_state();
    return result;
  }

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
    std::replace(key.begin(), key.end(), '\\', '/');

    const Json* prev = nullptr;
    if (previous_tracks_ != nullptr) {
      prev = previous_tracks_->find(key);
      if (prev != nullptr && (!prev->is_object() || prev->as_object().empty())) prev = nullptr;
    }
    if (prev != nullptr && !options_.reread_all && same_number(prev->find("file_size"), size) &&
        same_number(prev->find("mtime"), mtime)) {
      // Carried as read; the copy or move happens once the walk is over (see finish_state), so
      // that a second file with the same key still sees the entry.
      tracks_.set(std::move(key), Json(static_cast<std::int64_t>(carried_.size())));
      carried_.push_back(prev);
      return;
    }

    const Json* old_id = prev != nullptr ? prev->find("track_id") : nullptr;
    std::string id = old_id != nullptr && old_id->is_string() && !old_id->as_string().empty()
                         ? old_id->as_string()
                         : make_track_id(user_id_, key);
    JsonObject entry;
    entry.reserve(3);  // one of these per file: no spare capacity
    entry.set("file_size", Json(size));
    entry.set("mtime", Json(mtime));
    entry.set("track_id", Json(id));
    tracks_.set(key, Json(std::move(entry)));
    records_.push_back(make_record(real_rel, std::move(key), size, mtime, std::move(id)));
    readers_.add();
    if (prev != nullptr) {
      ++changed_count_;
    } else {
      ++new_count_;
    }
  }

  // A tag the file lacks: the title is the file name's stem, artist and album are "Unknown".
  static void apply_fallbacks(TrackRecord& r) {
    if (r.title.empty()) {
      r.title = file_name_stem(std::string_view(r.path).substr(r.path.rfind('/') + 1));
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

  Json finish_state() {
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

  const std::string& user_id_;
  const std::string& base_url_;
  const std::string& auth_query_;
  const ScanOptions& options_;
  const std::string root_;
  const Json& previous_;
  Json* movable_;  // the caller handed `previous` over; null when it is only read
  const JsonObject* previous_tracks_ = nullptr;

  JsonObject tracks_;                 // new tracks; carried entries hold an index first
  std::vector<const Json*> carried_;  // previous entries of unchanged files
  std::vector<TrackRecord> records_;  // new and changed files, in walk order
  TagReaders readers_;                // fills in records_ behind the walk
  int new_count_ = 0;
  int changed_count_ = 0;
};

ScanResult scan(const std::string& user_id, const std::string& folder_path,
                const std::string& base_url, const std::string& auth_query, const Json& previous,
                Json* movable, const ScanOptions& options) {
  return Scan(user_id, folder_path, base_url, auth_query, previous, movable, options).run();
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

}  // namespace agent
