#include "agent/pass.h"

#include <ctime>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "agent/file_io.h"
#include "agent/scan/library_scan.h"
#include "agent/state_file.h"
#include "agent/submission.h"
#include "base/output.h"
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
void save_new_state(ScanResult& scan, const std::string& state_file) {
  std::vector<TrackRecord>().swap(scan.records);
  save_state_to(scan.state, state_file);
}

void save_new_state(IndexedScanResult& scan, const std::string& state_file) {
  save_state_to(scan.state, scan.records, state_file);
}

void print_counts(int new_count, int changed_count) {
  base::out_line("📁 New tracks: " + std::to_string(new_count));
  base::out_line("🛠  Changed tracks: " + std::to_string(changed_count));
}

void remember_base_url(const PassOptions& options, const std::string& base_url) {
  if (!options.base_url_file.empty()) {
    replace_file_atomically(options.base_url_file, options.base_url_file + ".tmp", base_url + "\n");
  }
}

// Steps 6 to 11 over the loaded state (a StateIndex or a Json document), which the scan takes
// over: carried entries are moved, not copied (half the peak memory of a large library).
template <class State>
PassResult pass_over(State&& state, const Settings& s, const std::string& base_url,
                     const std::string& auth_query, const PassOptions& options,
                     const ScanOptions& scan_options) {
  fix_library_version(state);                                               // 6
  // Step 9's flag is taken now, before the scan takes the loaded state over.
  const bool replace = has_no_tracks(state) || options.whole_library;      // 9
  auto scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                      std::move(state), scan_options);      // 7
  PassResult result;
  result.new_count = static_cast<std::size_t>(scan.new_count);
  result.changed_count = static_cast<std::size_t>(scan.changed_count);
  result.tracks = track_count(scan.state);
  print_counts(scan.new_count, scan.changed_count);                         // 8
  if (scan.records.empty() && !replace) {                                   // 10
    base::out_line("👌 No changes detected, nothing to send.");
    return result;
  }
  send_submission(s.server_url, s.user_id, scan.records, library_version_of(scan.state), replace,
                  options.post, links_of(scan));                            // 11
  save_new_state(scan, s.state_file);
  remember_base_url(options, base_url);
  result.outcome = PassResult::Sent;
  return result;
}

}  // namespace

PassResult pass(const Settings& s, const std::string& base_url, const std::string& auth_query,
                const PassOptions& options) {
  ScanOptions scan_options;
  scan_options.valid_extensions = s.valid_extensions;
  scan_options.reread_all = options.whole_library;
  scan_options.entering_directory = options.entering_directory;
  scan_options.check_stop = options.check_stop;
  // The library is listed while the state loads; the walk prints nothing, so every line of
  // loading still comes before the scan's first.
  const std::unique_ptr<LibraryWalk> walk = start_scan_walk(s.library_path, scan_options);
  scan_options.walk = walk.get();
  LoadedState loaded = load_state_for_pass(s.state_file, s.user_id);        // 5
  if (loaded.index) {
    return pass_over(std::move(*loaded.index), s, base_url, auth_query, options, scan_options);
  }
  return pass_over(std::move(loaded.doc), s, base_url, auth_query, options, scan_options);
}

}  // namespace agent
