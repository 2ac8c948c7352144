#include "agent/scan/library_scan.h"

// SHA1_Init and the rest are deprecated in favour of EVP, which looks its implementation up and
// allocates a context at every digest: a million track ids took 0.25 s of CPU that way, 0.07 s
// this way. An id is a plain digest of a few bytes, which these give directly.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cmath>
#include <memory>
#include <numeric>
#include <string>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "agent/scan/audio_tags.h"
#include "base/cpus.h"
#include "base/in_shares.h"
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
  // Either way a previous entry of that key counts as found.
  Previous find(const std::string& key) {
    if (previous_tracks_ == nullptr) return nullptr;
    const Json* prev = previous_tracks_->find(key);
    if (prev == nullptr) return nullptr;
    found_.insert(prev);
    if (!prev->is_object() || prev->as_object().empty()) return nullptr;
    return prev;
  }
  std::size_t loaded() const { return previous_tracks_ != nullptr ? previous_tracks_->size() : 0; }
  // Calls `is_gone(key)` for each previous entry no file was found for, in loaded order, and
  // keeps those entries for take_left.
  template <class IsGone>
  void each_left(IsGone&& is_gone) {
    if (previous_tracks_ == nullptr || found_.size() == previous_tracks_->size()) return;
    for (const auto& member : *previous_tracks_) {
      if (found_.contains(&member.second)) continue;
      left_.push_back(&member);
      is_gone(std::string_view(member.first));
    }
  }
  // The key and track id of the n-th carried entry (see every_record_if).
  std::string_view carried_key(std::uint32_t n) const { return carried_keys_[n]; }
  std::string_view carried_id(std::uint32_t n) const { return track_id(carried_[n]); }
  void carried_key_into(std::string& out, std::uint32_t n) const { out = carried_key(n); }
  void carried_id_into(std::string& out, std::uint32_t n) const { out = carried_id(n); }
  void keep_carried_keys() { keep_carried_keys_ = true; }
  void records_moved(const std::vector<std::uint32_t>& /*to*/) {}  // entries name no record
  void directory_begins() {}
  static bool unchanged(Previous prev, std::int64_t size, std::int64_t mtime) {
    return same_number(prev->find("file_size"), size) && same_number(prev->find("mtime"), mtime);
  }
  static std::string_view track_id(Previous prev) {
    const Json* old_id = prev->find("track_id");
    return old_id != nullptr && old_id->is_string() ? std::string_view(old_id->as_string())
                                                    : std::string_view();
  }

  // The carried entry's number, for carried_key and carried_id.
  std::uint32_t carry(std::string key, bool /*from_backslash*/, Previous prev) {
    // Carried as read; the copy or move happens once the walk is over (see finish), so that a
    // second file with the same key still sees the entry.
    if (keep_carried_keys_) carried_keys_.push_back(key);
    tracks_.set(std::move(key), Json(static_cast<std::int64_t>(carried_.size())));
    carried_.push_back(prev);
    return static_cast<std::uint32_t>(carried_.size() - 1);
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

  // The entries each_left found, taken from the previous document as finish takes the
  // carried ones.
  std::vector<std::pair<std::string, Json>> take_left() {
    std::vector<std::pair<std::string, Json>> left;
    left.reserve(left_.size());
    for (const JsonObject::Member* member : left_) {
      if (movable_ != nullptr) {
        left.emplace_back(member->first, std::move(const_cast<Json&>(member->second)));
      } else {
        left.emplace_back(member->first, member->second);
      }
    }
    return left;
  }

 private:
  const std::string& user_id_;
  const Json& previous_;
  Json* movable_;  // the caller handed `previous` over; null when it is only read
  const JsonObject* previous_tracks_ = nullptr;
  JsonObject tracks_;                 // new tracks; carried entries hold an index first
  std::vector<const Json*> carried_;  // previous entries of unchanged files
  std::unordered_set<const Json*> found_;  // previous entries a file was found for
  std::vector<const JsonObject::Member*> left_;  // the others, in loaded order
  bool keep_carried_keys_ = false;
  std::vector<std::string> carried_keys_;  // carried_'s keys, when kept
};

// The previous tracks as an index over the state file's text; the new ones as positions in it
// or in the records (see IndexedState).
class IndexedTracks {
 public:
  using Previous = const StateIndex::Entry*;

  IndexedTracks(const std::vector<TrackRecord>& records, IndexedState& state, bool starts)
      : records_(records),
        state_(state),
        found_(state.previous.size(), false),
        note_starts_(starts) {
    state_.tracks.reserve(state_.previous.size());
  }

  // An empty previous entry counts as found, but is no entry to compare with.
  Previous find(const std::string& key) {
    const StateIndex::Entry* prev = state_.previous.find(key);
    if (prev == nullptr) return nullptr;
    if (!found_[state_.previous.position(*prev)]) {
      found_[state_.previous.position(*prev)] = true;
      ++found_count_;
    }
    return (prev->flags & StateIndex::EMPTY) == 0 ? prev : nullptr;
  }
  std::size_t loaded() const { return state_.previous.size(); }
  template <class IsGone>
  void each_left(IsGone&& is_gone) {
    if (found_count_ == found_.size()) return;
    for (std::uint32_t i = 0; i < found_.size(); ++i) {
      if (found_[i]) continue;
      left_.push_back(i);
      is_gone(state_.previous.key(state_.previous.at(i)));
    }
  }
  std::vector<std::uint32_t> take_left() { return std::move(left_); }
  // Where each directory's tracks begin in the new state, in walk order: its entries lie
  // together in the file only while no key was made from a backslash.
  void directory_begins() {
    if (note_starts_) starts_.push_back(static_cast<std::uint32_t>(state_.tracks.size()));
  }
  std::vector<std::uint32_t> take_directory_starts() {
    if (separated_) return {};
    return std::move(starts_);
  }
  std::string carried_key(std::uint32_t position) const {
    return state_.previous.key(state_.previous.at(position));
  }
  std::string carried_id(std::uint32_t position) const {
    return track_id(&state_.previous.at(position));
  }
  // The same into buffers a loop over every carried entry keeps, instead of two new strings each.
  void carried_key_into(std::string& out, std::uint32_t position) const {
    out.clear();
    state_.previous.append_key(out, state_.previous.at(position));
  }
  void carried_id_into(std::string& out, std::uint32_t position) const {
    out = carried_id(position);
  }
  void keep_carried_keys() {}  // the index holds them
  // The records were merged with others: record `i` is now `to[i]`.
  void records_moved(const std::vector<std::uint32_t>& to) {
    for (std::uint32_t& track : state_.tracks) {
      if ((track & IndexedState::CARRIED) == 0) track = to[track];
    }
  }
  bool unchanged(Previous prev, std::int64_t size, std::int64_t mtime) const {
    return (prev->flags & StateIndex::HAS_SIZE) != 0 && state_.previous.file_size(*prev) == size &&
           (prev->flags & StateIndex::HAS_MTIME) != 0 && state_.previous.mtime(*prev) == mtime;
  }
  std::string track_id(Previous prev) const {
    return (prev->flags & StateIndex::HAS_ID) != 0 ? state_.previous.track_id(*prev)
                                                   : std::string();
  }

  std::uint32_t carry(const std::string& key, bool from_backslash, Previous prev) {
    const std::uint32_t position = state_.previous.position(*prev);
    place(key, from_backslash, IndexedState::CARRIED | position);
    return position;
  }
  void add(const std::string& key, bool from_backslash, std::int64_t /*size*/,
           std::int64_t /*mtime*/, const std::string& /*id*/, std::size_t record) {
    place(key, from_backslash, static_cast<std::uint32_t>(record));
  }

 private:
  std::string key_of(std::uint32_t track) const {
    if ((track & IndexedState::CARRIED) != 0) {
      return state_.previous.key(state_.previous.at(track & ~IndexedState::CARRIED));
    }
    return std::string(records_[track].rel_path.view());
  }
  // Compared in place: a lookup probes several tracks, and none of their keys is made for it.
  bool key_is(std::uint32_t track, std::string_view key) const {
    if ((track & IndexedState::CARRIED) != 0) {
      return state_.previous.key_is(state_.previous.at(track & ~IndexedState::CARRIED), key);
    }
    return records_[track].rel_path.view() == key;
  }

  // Two files share a key only when a backslash in a name made it, so the keys are looked up
  // only from the first such name on; the later file takes the earlier one's place.
  void place(const std::string& key, bool from_backslash, std::uint32_t track) {
    std::vector<std::uint32_t>& tracks = state_.tracks;
    separated_ = separated_ || from_backslash;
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
      if (slots_[i] == 0 || key_is(state_.tracks[slots_[i] - 1], key)) return i;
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
  std::vector<bool> found_;  // by position in state_.previous: a file was found for it
  std::size_t found_count_ = 0;
  std::vector<std::uint32_t> left_;  // the others, in loaded order
  const bool note_starts_;
  std::vector<std::uint32_t> starts_;
  bool separated_ = false;
};

// Folders and files (as keys) the walk could not see into: what lies there is not gone.
struct WalkGaps {
  struct Hash {
    using is_transparent = void;
    std::size_t operator()(std::string_view s) const noexcept {
      return std::hash<std::string_view>{}(s);
    }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;
  Set unlisted;  // folders that could not be listed completely ("" for the root)
  Set unknown;   // files whose status query failed other than by their being gone
  Set empty;     // folders listed with no entries at all

  // `dirs` holds the root or a folder `key` lies in, at any depth.
  static bool below(const Set& dirs, std::string_view key) {
    if (dirs.empty()) return false;
    if (dirs.contains(std::string_view())) return true;
    for (std::size_t slash = key.find('/'); slash != std::string_view::npos;
         slash = key.find('/', slash + 1)) {
      if (dirs.contains(key.substr(0, slash))) return true;
    }
    return false;
  }
};

// A walked path as a key: a backslash in a name acts as a separator.
std::string as_key(std::string path) {
  std::replace(path.begin(), path.end(), '\\', '/');
  return path;
}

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
                 options.progress_fd, &texts_) {}

  // Walks with `tracks` as the previous and new tracks; the records and counts go to `result`.
  template <class Result>
  void run(Tracks& tracks, Result& result) {
    tracks_ = &tracks;
    keep_carried_ = static_cast<bool>(options_.every_record_if);
    if (keep_carried_) tracks.keep_carried_keys();
    base::out_line("🔍 Incremental scan of " + root_ + " ...");
    walk();
    readers_.finish();
    result.findings = findings();
    if (keep_carried_ && options_.every_record_if(result.findings)) {
      read_carried();
      result.every_record = true;
    }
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
    WalkSource* listing = options_.walk;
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
      tracks_->directory_begins();
      note_gaps(*dir);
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
    ++found_;
    // A backslash in a name acts as a separator in the key. Most keys are the path itself, and
    // an unchanged file's is not copied at all.
    const bool from_backslash = real_rel.find('\\') != std::string::npos;
    std::string separated;
    if (from_backslash) {
      separated = real_rel;
      std::replace(separated.begin(), separated.end(), '\\', '/');
    }
    const std::string& key = from_backslash ? separated : real_rel;

    const typename Tracks::Previous prev = tracks_->find(key);
    if (prev != nullptr && !options_.reread_all && tracks_->unchanged(prev, size, mtime)) {
      const std::uint32_t ref = tracks_->carry(key, from_backslash, prev);
      if (keep_carried_) {
        if (from_backslash) carried_rels_.emplace(carried_.size(), real_rel);
        carried_.push_back(Carried{static_cast<std::uint32_t>(records_.size()), ref, size, mtime});
      }
      return;
    }

    std::string id;
    if (prev != nullptr) id = tracks_->track_id(prev);
    if (id.empty()) id = make_track_id(user_id_, key);
    tracks_->add(key, from_backslash, size, mtime, id, records_.size());
    add_record(records_, readers_, real_rel, std::string(key), from_backslash, size, mtime,
               std::move(id));
    if (prev != nullptr) {
      ++changed_count_;
    } else {
      ++new_count_;
    }
  }

  // A record for the file, queued for its tags.
  void add_record(std::vector<TrackRecord>& records, TagReaders& readers,
                  const std::string& real_rel, std::string key, bool from_backslash,
                  std::int64_t size, std::int64_t mtime, std::string id) {
    if (lean_ && !from_backslash) {
      TrackRecord r;
      r.rel_path = texts_.make(key);
      r.file_size = size;
      r.mtime = mtime;
      r.track_id = std::move(id);
      records.push_back(std::move(r));
      readers.add(full_path(real_rel));
    } else {
      records.push_back(make_record(real_rel, std::move(key), size, mtime, std::move(id)));
      readers.add();
    }
  }

  void note_gaps(const WalkDirectory& dir) {
    if (dir.complete && !dir.empty && dir.unknown.empty()) return;
    std::string key = as_key(dir.rel);
    if (!dir.complete) {
      if (dir.rel.empty()) root_unlistable_ = true;
      gaps_.unlisted.insert(key);
    }
    if (dir.empty) gaps_.empty.insert(key);
    for (const std::string& name : dir.unknown) {
      gaps_.unknown.insert(key.empty() ? as_key(name) : key + '/' + as_key(name));
    }
  }

  ScanFindings findings() {
    ScanFindings f;
    f.loaded = tracks_->loaded();
    f.found = found_;
    f.root_unlistable = root_unlistable_;
    tracks_->each_left([&](std::string_view key) {
      ++f.left;
      if (WalkGaps::below(gaps_.unlisted, key) || gaps_.unknown.contains(key)) return;
      ++f.gone;
      if (WalkGaps::below(gaps_.empty, key)) f.emptied_folder = true;
    });
    return f;
  }

  // The records of the carried files too: read now, and merged with the others in walk order.
  void read_carried() {
    const RecordCache* cache = options_.record_cache ? options_.record_cache() : nullptr;
    // Files the cache knows take its tags, a share of them on each CPU (a whole submission waits
    // for them); the others are read. `unread[k]` is where the k-th read record goes in `extra`.
    std::vector<TrackRecord> extra(carried_.size());
    std::vector<std::size_t> unread;
    if (cache != nullptr) {
      fill_from_cache(*cache, extra, unread);
    } else {
      unread.resize(carried_.size());
      std::iota(unread.begin(), unread.end(), std::size_t{0});
    }
    std::vector<TrackRecord> read;
    if (!unread.empty()) {
      TagReaders readers(read, options_.workers > 0 ? options_.workers : base::usable_cpus(),
                         options_.progress_fd, &texts_);
      std::string key;
      std::string id;
      for (std::size_t k = 0; k < unread.size(); ++k) {
        if (k % STOP_CHECK_ENTRIES == 0) {
          if (options_.check_stop) options_.check_stop();
          readers.take_finished();
        }
        const std::size_t i = unread[k];
        const Carried& c = carried_[i];
        carried_key_and_id(c.ref, key, id);
        const auto real = carried_rels_.find(i);
        const bool from_backslash = real != carried_rels_.end();
        add_record(read, readers, from_backslash ? real->second : key, key, from_backslash, c.size,
                   c.mtime, id);
      }
      readers.finish();
    }
    for (std::size_t k = 0; k < unread.size(); ++k) extra[unread[k]] = std::move(read[k]);
    std::vector<TrackRecord>().swap(read);
    if (records_.empty()) {  // nothing new or changed: the carried records are all of them
      records_ = std::move(extra);
      tracks_->records_moved({});
      return;
    }
    std::vector<TrackRecord> all;
    all.reserve(records_.size() + extra.size());
    std::vector<std::uint32_t> moved_to(records_.size());
    std::size_t r = 0;
    const auto take_records_before = [&](std::size_t end) {
      for (; r < end; ++r) {
        moved_to[r] = static_cast<std::uint32_t>(all.size());
        all.push_back(std::move(records_[r]));
      }
    };
    for (std::size_t i = 0; i < carried_.size(); ++i) {
      take_records_before(carried_[i].before);
      all.push_back(std::move(extra[i]));
    }
    take_records_before(records_.size());
    records_ = std::move(all);
    tracks_->records_moved(moved_to);
  }

  // `ref` is a Carried's.
  void carried_key_and_id(std::uint32_t ref, std::string& key, std::string& id) const {
    tracks_->carried_key_into(key, ref);
    tracks_->carried_id_into(id, ref);
    if (id.empty()) id = make_track_id(user_id_, key);
  }

  // extra[i] for each carried file i the cache knows; the others' numbers, in order, to
  // `unread`. Nothing here changes the scan: each share reads the tracks and the cache, and cuts
  // its texts from a pool of its own (the scan's own for the first share).
  void fill_from_cache(const RecordCache& cache, std::vector<TrackRecord>& extra,
                       std::vector<std::size_t>& unread) {
    constexpr std::size_t MIN_SHARE = 4096;
    const std::size_t n = carried_.size();
    const std::size_t shares = base::shares_for(n, MIN_SHARE);
    std::vector<std::vector<std::size_t>> missed(shares);
    std::vector<TextPool> pools(shares - 1);
    base::in_shares(shares, [&](std::size_t share) {
      fill_share(cache, extra, n * share / shares, n * (share + 1) / shares,
                 share == 0 ? texts_ : pools[share - 1], missed[share], share == 0);
    });
    for (const std::vector<std::size_t>& m : missed) {
      unread.insert(unread.end(), m.begin(), m.end());
    }
  }

  void fill_share(const RecordCache& cache, std::vector<TrackRecord>& extra, std::size_t begin,
                  std::size_t end, TextPool& texts, std::vector<std::size_t>& missed,
                  bool checks_stop) const {
    RecordCache::Cursor cursor;
    // The cache holds the records in walk order: an album's files follow one another, and share
    // one artist and one album text as the tag readers' records do.
    RecordText artist;
    RecordText album;
    const auto shared = [&texts](RecordText& last, std::string_view text) {
      if (last.view() != text) last = texts.make(text);
      return last;
    };
    std::string key;
    std::string id;
    for (std::size_t i = begin; i < end; ++i) {
      if (checks_stop && (i - begin) % STOP_CHECK_ENTRIES == 0 && options_.check_stop) {
        options_.check_stop();
      }
      const Carried& c = carried_[i];
      carried_key_and_id(c.ref, key, id);
      const CachedTags* tags = cache.find(key, c.size, c.mtime, cursor);
      if (tags == nullptr) {
        missed.push_back(i);
        continue;
      }
      const auto real = carried_rels_.find(i);
      const bool from_backslash = real != carried_rels_.end();
      TrackRecord& r = extra[i];
      if (lean_ && !from_backslash) {
        r.rel_path = texts.make(key);
        r.file_size = c.size;
        r.mtime = c.mtime;
        r.track_id = TrackId(id);
      } else {
        r = make_record(from_backslash ? real->second : key, key, c.size, c.mtime, id);
      }
      r.title = texts.make(tags->title);
      r.artist = shared(artist, tags->artist);
      r.album = shared(album, tags->album);
      r.duration_sec = tags->duration_sec;
    }
  }

  // A tag the file lacks: the title is the file name's stem, artist and album are "Unknown".
  static void apply_fallbacks(TrackRecord& r) {
    if (r.title.empty()) {
      const std::string_view path = r.path.empty() ? r.rel_path.view() : r.path.view();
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

  TextPool texts_;  // the records' keys and tags are cut from it
  std::vector<TrackRecord> records_;  // new and changed files, in walk order
  TagReaders readers_;                // fills in records_ behind the walk
  int new_count_ = 0;
  int changed_count_ = 0;
  std::size_t found_ = 0;
  bool root_unlistable_ = false;
  WalkGaps gaps_;

  // An unchanged file, kept when every_record_if may ask for every record: it comes before
  // records_[before] in walk order.
  struct Carried {
    std::uint32_t before;
    std::uint32_t ref;  // for Tracks::carried_key and carried_id
    std::int64_t size;
    std::int64_t mtime;
  };
  bool keep_carried_ = false;
  std::vector<Carried> carried_;
  std::unordered_map<std::size_t, std::string> carried_rels_;  // real paths unlike their keys
};

ScanResult scan(const std::string& user_id, const std::string& folder_path,
                const std::string& base_url, const std::string& auth_query, const Json& previous,
                Json* movable, const ScanOptions& options) {
  ScanResult result;
  JsonTracks tracks(user_id, previous, movable);
  Scan<JsonTracks>(user_id, folder_path, base_url, auth_query, options).run(tracks, result);
  result.state = tracks.finish();
  result.left = tracks.take_left();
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
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx;
  if (SHA1_Init(&ctx) != 1 || SHA1_Update(&ctx, bytes.data(), bytes.size()) != 1 ||
      SHA1_Final(digest, &ctx) != 1) {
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
  // A number asked for starts whenever there is work for it; the default grows past one per
  // CPU only once a listing waits on the device.
  return std::make_unique<LibraryWalk>(
      file_server::absolute_folder_path(folder_path), options.valid_extensions,
      options.walk_helpers.value_or(LibraryWalk::default_helpers()), options.entering_directory,
      options.walk_lookahead, options.walk_helpers ? 0 : LibraryWalk::quick_helpers());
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
  IndexedTracks tracks(walk.records(), result.state, options.directory_starts);
  walk.run(tracks, result);
  result.left = tracks.take_left();
  result.directory_starts = tracks.take_directory_starts();
  return result;
}

void keep_left_tracks(ScanResult& result) {
  Json* tracks = result.state.as_object().find("tracks");
  if (tracks == nullptr || !tracks->is_object()) return;
  JsonObject& object = tracks->as_object();
  for (auto& [key, entry] : result.left) object.set(std::move(key), std::move(entry));
  result.left.clear();
}

void keep_left_tracks(IndexedScanResult& result) {
  for (const std::uint32_t position : result.left) {
    result.state.tracks.push_back(IndexedState::CARRIED | position);
  }
  result.left.clear();
}

}  // namespace agent
