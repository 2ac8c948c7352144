#include "agent/pass.h"

#include <cstdio>
#include <ctime>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include "agent/file_io.h"
#include "agent/scan/library_scan.h"
#include "agent/scan/record_cache.h"
#include "agent/state_file.h"
#include "agent/state_splice.h"
#include "agent/submission.h"
#include "base/output.h"
#include "file_server/folder_path.h"
#include "json/json.h"

namespace agent {
namespace {

// The pass's steps take either form of the loaded state: the index over the file's text (see
// StateIndex), or the generic document for a file that cannot be indexed. What differs between
// the two is in the overloads below; the steps themselves are pass_over's, written once.

// Step 6: the only place the library version is ever set. The new version, when `version`
// calls for one.
std::optional<Json> initial_library_version(const Json* version) {
  if (version != nullptr && version->truthy()) return std::nullopt;
  const long long now = static_cast<long long>(std::time(nullptr));
  base::out_line("🆕 Initial library_version set to " + std::to_string(now));
  return std::optional<Json>(std::in_place, now);
}

void fix_library_version(Json& state) {
  if (auto version = initial_library_version(state.find("library_version"))) {
    state.as_object().set("library_version", std::move(*version));
  }
}

void fix_library_version(StateIndex& state) {
  if (auto version = initial_library_version(state.library_version())) {
    state.set_library_version(std::move(*version));
  }
}

// A `tracks` member that is not an object holds no tracks, as far as the scan is concerned too.
bool has_no_tracks(const Json& state) {
  const Json* tracks = state.find("tracks");
  return tracks == nullptr || !tracks->is_object() || tracks->as_object().empty();
}

bool has_no_tracks(const StateIndex& state) { return state.size() == 0; }

std::size_t track_count(const Json& state) {
  const Json* tracks = state.find("tracks");
  return tracks != nullptr && tracks->is_object() ? tracks->as_object().size() : 0;
}

std::size_t track_count(const IndexedState& state) { return state.tracks.size(); }

Json library_version_of(const Json& state) {
  const Json* version = state.find("library_version");
  return version != nullptr ? *version : Json();
}

const Json& library_version_of(const IndexedState& state) { return state.library_version; }

// The records of a scan over an index leave their paths and stream URLs to these links.
const RecordLinks* links_of(const ScanResult&) { return nullptr; }
const RecordLinks* links_of(const IndexedScanResult& scan) { return &scan.links; }

// Sent: the generic state's text is about to be built beside the state, and the records are done
// with. The indexed state is written piece by piece from the records, never held whole.
void save_new_state(ScanResult& scan, const std::string& state_file, LibraryTree* /*tree*/) {
  std::vector<TrackRecord>().swap(scan.records);
  save_state_to(scan.state, state_file);
}

// The tree learns where the file now holds each directory's entries, so that the next pass
// over some directories need not read or write the others'. Only while every track lies among
// its own directory's, in walk order.
void save_new_state(IndexedScanResult& scan, const std::string& state_file, LibraryTree* tree) {
  const bool note = tree != nullptr && !scan.directory_starts.empty();
  std::vector<StateRun> runs;
  save_state_to(scan.state, scan.records, state_file, note ? &scan.directory_starts : nullptr,
                note ? &runs : nullptr);
  if (!note) return;
  struct stat st {};
  if (::stat(state_file.c_str(), &st) != 0) return;
  tree->note_state(st, tracks_start_of(scan.state), runs);
}

void note_unchanged_state(const ScanResult&, LibraryTree*) {}

// Nothing is looked up in the old state once the scan is over: a large one's slots go before
// the rest of the pass makes its runs, its submission and its new file.
void drop_lookup(ScanResult&) {}
void drop_lookup(IndexedScanResult& scan) { scan.state.previous.drop_lookup(); }

// A pass that saved nothing leaves the file it read; when that holds every track in walk order,
// each directory's as one run, the tree learns where, and where the entries are that the walk
// did not find (files gone while removals are not sent): they lie between those runs, for a
// pass that copies from the file to read too, as a whole pass would.
void note_unchanged_state(const IndexedScanResult& scan, LibraryTree* tree) {
  if (tree == nullptr || scan.directory_starts.empty()) return;
  const StateIndex& file = scan.state.previous;
  const std::vector<std::uint32_t>& tracks = scan.state.tracks;
  if (tracks.empty() || file.file_status().st_size <= 0) return;
  const auto position = [&tracks](std::size_t t) { return tracks[t] & ~IndexedState::CARRIED; };
  for (std::size_t t = 0; t < tracks.size(); ++t) {
    if ((tracks[t] & IndexedState::CARRIED) == 0) return;
    if (t > 0 && position(t) <= position(t - 1)) return;
  }
  const StateIndex::Entry& first = file.at(0);
  std::string key;
  append_json_string(key, file.key(first));
  const std::uint64_t start = first.value_offset - key.size() - 2;  // the key, then ": "
  const std::uint64_t end = file.end_of(file.at(static_cast<std::uint32_t>(file.size() - 1)));
  if (end + TRACKS_CLOSING.size() != static_cast<std::uint64_t>(file.file_status().st_size)) return;
  // The entries from `from` to `to` of the file, both included.
  const auto run_of = [&](std::uint32_t from, std::uint32_t to) {
    const std::uint64_t offset =
        from == 0 ? start : file.end_of(file.at(from - 1)) + ENTRY_SEPARATOR.size();
    return StateRun{static_cast<std::uint32_t>(offset),
                    static_cast<std::uint32_t>(file.end_of(file.at(to)) - offset), to - from + 1};
  };
  const std::vector<std::uint32_t>& starts = scan.directory_starts;
  std::vector<StateRun> runs(starts.size());
  for (std::size_t j = 0; j < starts.size(); ++j) {
    const std::size_t begin = starts[j];
    const std::size_t stop = j + 1 < starts.size() ? starts[j + 1] : tracks.size();
    if (begin == stop) continue;
    if (position(stop - 1) - position(begin) != stop - 1 - begin) return;  // a gap inside it
    runs[j] = run_of(position(begin), position(stop - 1));
  }
  std::vector<StateRun> orphans;
  std::uint32_t next = 0;  // the first entry not yet in a run
  for (std::size_t t = 0; t <= tracks.size(); ++t) {
    const std::uint32_t at =
        t < tracks.size() ? position(t) : static_cast<std::uint32_t>(file.size());
    if (at > next) orphans.push_back(run_of(next, at - 1));
    next = at + 1;
  }
  tree->note_state(file.file_status(), static_cast<std::uint32_t>(start), runs, std::move(orphans));
}

void print_counts(int new_count, int changed_count) {
  base::out_line("📁 New tracks: " + std::to_string(new_count));
  base::out_line("🛠  Changed tracks: " + std::to_string(changed_count));
}

void print_base_url_change(const std::string& from, const std::string& to) {
  base::out_line("🔁 Base URL changed from " + from + " to " + to +
                 ": submitting the whole library again");
}

// After an accepted submission; true when the file now holds `base_url`.
bool remember_base_url(const PassOptions& options, const std::string& base_url, bool whole) {
  if (options.base_url_file.empty()) return false;
  if (!whole && options.remembered_base_url != base_url) return false;
  replace_file_atomically(options.base_url_file, options.base_url_file + ".tmp", base_url + "\n");
  return true;
}

// The number as a plain run of digits, the words plural even for 1, as every count line.
void print_hold(std::size_t removals, std::size_t tracks, const std::string& reason) {
  base::out_line("🛡️ Holding back " + std::to_string(removals) + " removals of " +
                 std::to_string(tracks) + " tracks: " + reason +
                 ". Run thin_agent --resync, or send SIGUSR1 to a serving agent, to submit them.");
}

// The record cache at `path`, or nullopt when there is none or it cannot be used (then the tags
// are read again; one line on standard error says why, unless the file is simply missing).
std::optional<RecordCache> load_record_cache(const std::string& path) {
  try {
    std::optional<base::FileBytes> text = read_file_bytes_if_exists(path, Symlinks::Refuse);
    if (!text) return std::nullopt;
    return RecordCache::parse(std::move(*text));
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "thin_agent: the record cache %s is ignored: %s\n", path.c_str(),
                 e.what());
    std::fflush(stderr);
    return std::nullopt;
  }
}

// After a submission that carried every file: their tags, for the next whole submission. The
// file is written while the service reads the submission, and put in place once it has taken
// it. A cache that cannot be written costs only time later, so it fails nothing.
class RecordCacheSave {
 public:
  RecordCacheSave(const std::vector<TrackRecord>& records, std::string path)
      : records_(records), path_(std::move(path)) {
    try {
      writer_ = std::jthread([this] { prepare(); });
    } catch (const std::system_error&) {
      // No thread to be had: written when the submission is taken.
    }
  }
  ~RecordCacheSave() = default;  // the thread joined first; a file not put in place goes
  RecordCacheSave(const RecordCacheSave&) = delete;
  RecordCacheSave& operator=(const RecordCacheSave&) = delete;

  // Once the service has taken the submission.
  void commit() {
    if (writer_.joinable()) {
      writer_.join();
    } else {
      prepare();
    }
    try {
      if (failure_) std::rethrow_exception(failure_);
      file_->commit();
    } catch (const std::exception& e) {
      std::fflush(stdout);
      std::fprintf(stderr, "thin_agent: the record cache %s could not be written: %s\n",
                   path_.c_str(), e.what());
      std::fflush(stderr);
    }
  }

 private:
  void prepare() {
    try {
      remove_leftover_temporaries(path_);  // a run killed while the service read its submission
      file_.emplace(path_, [this](const std::function<void(std::string_view)>& write) {
        write_record_cache(records_, write);
      });
    } catch (...) {
      failure_ = std::current_exception();
    }
  }

  const std::vector<TrackRecord>& records_;
  const std::string path_;
  std::optional<PreparedPrivateFile> file_;
  std::exception_ptr failure_;
  std::jthread writer_;  // last: started once everything above is in place
};

// Steps 6 to 11 over the loaded state (a StateIndex or a Json document), which the scan takes
// over: carried entries are moved, not copied (half the peak memory of a large library).
template <class State>
PassResult pass_over(State&& state, const Settings& s, const std::string& base_url,
                     const std::string& auth_query, const PassOptions& options,
                     const ScanOptions& scan_options) {
  // Taken now, before the scan takes the loaded state over: a first run replaces, as always.
  const bool first_run = has_no_tracks(state);
  bool whole_library = options.whole_library;
  // Nothing remembered (a state that one-pass runs wrote, or a file removed by hand) while the
  // service holds tracks: their stream URLs may name any address, so they are all sent again.
  if (options.resubmit_when_base_url_changes && !options.remembered_base_url && !first_run) {
    print_base_url_change("(unknown)", base_url);
    whole_library = true;
  }
  if (options.resync) {
    base::out_line("🔁 Resync: reading every file again and submitting the whole library");
  }
  fix_library_version(state);                                               // 6
  const bool reread = whole_library || options.resync;
  // Whether the whole library goes, and if not why, is known only once the walk is over; the
  // scan asks then, so that the unchanged files' tags are read only when it does go.
  std::optional<std::string> held;
  const auto decide = [&](const ScanFindings& f) {
    const bool whole_wanted = reread || (s.send_removals && f.gone > 0);
    if (first_run || !whole_wanted) return false;
    held = hold_reason(f, s.removal_limit, options.resync);
    return !held;
  };
  ScanOptions removal_options = scan_options;
  removal_options.reread_all = reread;
  std::optional<RecordCache> cache;
  if (s.send_removals && !reread && !first_run) {
    removal_options.every_record_if = decide;
    removal_options.record_cache = [&cache, &s]() -> const RecordCache* {
      cache = load_record_cache(s.record_cache_file);
      return cache ? &*cache : nullptr;
    };
  }
  auto scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                      std::move(state), removal_options);   // 7
  cache.reset();  // what the scan did not take from it is not needed again
  drop_lookup(scan);
  if (!removal_options.every_record_if) decide(scan.findings);
  const ScanFindings& found = scan.findings;
  const bool replace = first_run || ((reread || scan.every_record) && !held);  // 9
  // What the service holds and the walk did not find stays in the state unless this
  // submission replaces it all: the next pass asks about it again.
  const bool keeps_left = !replace && (s.send_removals || held) && !scan.left.empty();
  if (keeps_left) keep_left_tracks(scan);
  PassResult result;
  result.new_count = static_cast<std::size_t>(scan.new_count);
  result.changed_count = static_cast<std::size_t>(scan.changed_count);
  result.tracks = track_count(scan.state);
  result.held = held.has_value();
  print_counts(scan.new_count, scan.changed_count);                         // 8
  if (held) print_hold(found.left, found.loaded, *held);
  if (scan.records.empty() && !replace) {                                   // 10
    base::out_line("👌 No changes detected, nothing to send.");
    if (!keeps_left) note_unchanged_state(scan, options.tree);
    return result;
  }
  if (replace && !first_run && found.left > 0 && (s.send_removals || options.resync)) {
    base::out_line("🗑️ " + std::to_string(found.left) +
                   " tracks are gone since the last submission: submitting the whole library again");
  }
  std::optional<RecordCacheSave> cache_save;
  if (s.send_removals && replace) cache_save.emplace(scan.records, s.record_cache_file);
  send_submission(s.server_url, s.user_id, scan.records, library_version_of(scan.state), replace,
                  options.post, links_of(scan));                            // 11
  if (cache_save) cache_save->commit();
  // Tracks kept after the walked ones lie in no directory's run.
  save_new_state(scan, s.state_file, keeps_left ? nullptr : options.tree);
  // A held pass sent only part of what was due: the service does not hold this address for
  // every track.
  if (!held) result.base_url_remembered = remember_base_url(options, base_url, replace);
  result.outcome = PassResult::Sent;
  return result;
}

// The directories a splicing walk handed out, for the scan.
class ListedDirectories : public WalkSource {
 public:
  explicit ListedDirectories(const std::vector<WalkDirectory>& dirs) : dirs_(dirs) {}
  const WalkDirectory* next() override { return next_ < dirs_.size() ? &dirs_[next_++] : nullptr; }

 private:
  const std::vector<WalkDirectory>& dirs_;
  std::size_t next_ = 0;
};

// Handed out however the pass ends: the watches of what is gone go either way.
struct HandVanished {
  TargetedWalk& walk;
  std::vector<std::string>* out;
  ~HandVanished() {
    if (out == nullptr) return;
    std::vector<std::string>& gone = walk.vanished();
    out->insert(out->end(), std::make_move_iterator(gone.begin()),
                std::make_move_iterator(gone.end()));
    gone.clear();
  }
};

// Whether a pass may list only what the dirty set names and copy the rest of the state file as
// the runs its tree knows: a tree that holds a whole walk, changes a walk of some folders sees,
// and a pass that does not submit the whole library, over a state that holds tracks.
bool may_target(const PassOptions& options, bool reread) {
  return !reread && options.tree != nullptr && options.dirty != nullptr && !options.dirty->full &&
         options.tree->usable() && options.tree->state_entries() > 0 &&
         !(options.resubmit_when_base_url_changes && !options.remembered_base_url);
}

// Every key the listed directories' files make is found among the loaded entries.
bool finds_every_loaded_entry(const std::vector<WalkDirectory>& dirs, const StateIndex& loaded) {
  std::size_t found = 0;
  std::string key;
  for (const WalkDirectory& d : dirs) {
    for (const WalkFile& f : d.files) {
      key = d.rel.empty() ? f.name : d.rel + '/' + f.name;
      if (loaded.find(key) != nullptr) ++found;
    }
  }
  return found == loaded.size();
}

// A targeted pass that reads, compares and writes only the entries of the directories it lists
// again, and copies the others' from the old state file as they stand: what it prints, sends and
// saves is what the same pass over the whole state would. nullopt, before anything is printed,
// when it cannot be sure of that (a key made from a backslash, tracks that would be left out
// while removals are sent, a state file not as the tree knows it); the pass then walks the whole
// library.
std::optional<PassResult> spliced_pass(const Settings& s, const std::string& base_url,
                                       const std::string& auth_query, const PassOptions& options,
                                       const ScanOptions& scan_options) {
  std::optional<SplicedState> old = SplicedState::open(s.state_file, *options.tree);
  if (!old) return std::nullopt;
  StateSplice splice;
  std::vector<WalkDirectory> dirs;
  {
    TargetedWalk walk(file_server::absolute_folder_path(s.library_path), s.valid_extensions,
                      options.entering_directory, *options.tree, *options.dirty, splice);
    HandVanished hand_vanished{walk, options.vanished};
    for (;;) {
      if (options.check_stop) options.check_stop();
      const WalkDirectory* dir = nullptr;
      try {
        dir = walk.next();
      } catch (const std::exception&) {
        return std::nullopt;  // the whole walk meets it again where it stands in walk order
      }
      if (dir == nullptr) break;
      dirs.push_back(*dir);
    }
  }
  for (const WalkDirectory& d : dirs) {
    if (d.rel.find('\\') != std::string::npos) return std::nullopt;
    for (const WalkFile& f : d.files) {
      if (f.name.find('\\') != std::string::npos) return std::nullopt;
    }
  }
  std::optional<StateIndex> loaded = old->index_loaded(splice);
  if (!loaded) return std::nullopt;
  if (s.send_removals && !finds_every_loaded_entry(dirs, *loaded)) return std::nullopt;

  fix_library_version(*loaded);                                             // 6
  ScanOptions listed_options = scan_options;
  ListedDirectories listed(dirs);
  listed_options.walk = &listed;
  auto scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                      std::move(*loaded), listed_options);  // 7
  PassResult result;
  result.targeted = true;
  result.new_count = static_cast<std::size_t>(scan.new_count);
  result.changed_count = static_cast<std::size_t>(scan.changed_count);
  result.tracks = SplicedState::copied_entries(splice) + scan.state.tracks.size();
  print_counts(scan.new_count, scan.changed_count);                         // 8
  if (scan.records.empty()) {                                               // 10
    base::out_line("👌 No changes detected, nothing to send.");
    return result;
  }
  send_submission(s.server_url, s.user_id, scan.records, scan.state.library_version, false,
                  options.post, &scan.links);                               // 11
  std::vector<StateRun> runs;
  save_state_pieces_to(s.state_file, [&](const std::function<void(std::string_view)>& write) {
    runs = old->write_new(splice, scan, write);
  });
  struct stat st {};
  if (::stat(s.state_file.c_str(), &st) == 0) {
    options.tree->note_spliced_state(st, tracks_start_of(scan.state), splice, runs);
  } else {
    options.tree->forget_state();
  }
  result.base_url_remembered = remember_base_url(options, base_url, false);
  result.outcome = PassResult::Sent;
  return result;
}

}  // namespace

std::optional<std::string> hold_reason(const ScanFindings& f, int removal_limit,
                                       bool lift_limit) {
  if (f.root_unlistable) return "the library folder is missing";
  if (f.found == 0 && f.loaded > 0) return "the library folder holds no audio file";
  if (f.emptied_folder) return "a folder that held tracks is empty";
  if (!lift_limit && 100 * f.left > static_cast<std::size_t>(removal_limit) * f.loaded) {
    return "more than " + std::to_string(removal_limit) + "% at once";
  }
  return std::nullopt;
}

PassResult pass(const Settings& s, const std::string& base_url, const std::string& auth_query,
                const PassOptions& options) {
  PassOptions resolved = options;
  if (options.resubmit_when_base_url_changes && options.remembered_base_url &&
      *options.remembered_base_url != base_url) {
    print_base_url_change(*options.remembered_base_url, base_url);
    resolved.whole_library = true;
  }
  ScanOptions scan_options;
  scan_options.valid_extensions = s.valid_extensions;
  scan_options.reread_all = resolved.whole_library || options.resync;
  scan_options.entering_directory = options.entering_directory;
  scan_options.check_stop = options.check_stop;
  scan_options.directory_starts = options.tree != nullptr;
  if (options.tree != nullptr) scan_options.walk_lookahead = LibraryWalk::SERVING_LOOKAHEAD;
  if (may_target(options, scan_options.reread_all)) {
    if (std::optional<PassResult> spliced =
            spliced_pass(s, base_url, auth_query, resolved, scan_options)) {
      return *spliced;
    }
  }
  // The library is listed while the state loads; the walk prints nothing, so every line of
  // loading still comes before the scan's first.
  std::unique_ptr<LibraryWalk> walk = start_scan_walk(s.library_path, scan_options);
  std::unique_ptr<WalkSource> source;
  if (options.tree != nullptr) source = std::make_unique<RecordingWalk>(*walk, *options.tree);
  scan_options.walk = source ? source.get() : walk.get();
  LoadedState loaded = load_state_for_pass(s.state_file, s.user_id);        // 5
  return loaded.index
             ? pass_over(std::move(*loaded.index), s, base_url, auth_query, resolved, scan_options)
             : pass_over(std::move(loaded.doc), s, base_url, auth_query, resolved, scan_options);
}

}  // namespace agent
