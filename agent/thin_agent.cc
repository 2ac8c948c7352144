#include "agent/thin_agent.h"

#include <malloc.h>

#include <cstdio>
#include <ctime>
#include <exception>
#include <memory>
#include <optional>
#include <utility>

#include "agent/env_file.h"
#include "agent/file_io.h"
#include "agent/serve/keep_serving.h"
#include "base/output.h"
#include "agent/serve/serve_signals.h"
#include "agent/scan/tag_readers.h"
#include "agent/serve/service_notify.h"
#include "file_server/local_file_server.h"

namespace agent {
namespace {

// Step 6: the only place the library version is ever set. The new version, when `version`
// calls for one.
std::optional<Json> initial_library_version(const Json* version) {
  if (version != nullptr && version->truthy()) return std::nullopt;
  const long long now = static_cast<long long>(std::time(nullptr));
  base::out_line("🆕 Initial library_version set to " + std::to_string(now));
  return Json(now);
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

void print_counts(int new_count, int changed_count) {
  base::out_line("📁 New tracks: " + std::to_string(new_count));                  // 8
  base::out_line("🛠  Changed tracks: " + std::to_string(changed_count));
}

void remember_base_url(const PassOptions& options, const std::string& base_url) {
  if (!options.base_url_file.empty()) {
    replace_file_atomically(options.base_url_file, options.base_url_file + ".tmp", base_url + "\n");
  }
}

// Steps 5 to 11 over the state file's index (see StateIndex).
PassResult indexed_pass(const Settings& s, const std::string& base_url,
                        const std::string& auth_query, const PassOptions& options,
                        StateIndex&& state, const ScanOptions& scan_options) {
  fix_library_version(state);                                               // 6
  const bool replace = state.size() == 0 || options.whole_library;         // 9
  IndexedScanResult scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                                   std::move(state), scan_options);  // 7
  PassResult result;
  result.new_count = static_cast<std::size_t>(scan.new_count);
  result.changed_count = static_cast<std::size_t>(scan.changed_count);
  result.tracks = scan.state.tracks.size();
  print_counts(scan.new_count, scan.changed_count);                         // 8
  if (scan.records.empty() && !replace) {                                   // 10
    base::out_line("👌 No changes detected, nothing to send.");
    return result;
  }
  send_submission(s.server_url, s.user_id, scan.records, scan.state.library_version, replace,
                  options.post, &scan.links);                               // 11
  // Written piece by piece: the new state's text is never held beside the records.
  save_state_to(scan.state, scan.records, s.state_file);
  remember_base_url(options, base_url);
  result.outcome = PassResult::Sent;
  return result;
}

// A `tracks` member that is not an object holds no tracks, as far as the scan is concerned too.
bool has_no_tracks(const Json& state) {
  const Json* tracks = state.find("tracks");
  return tracks == nullptr || !tracks->is_object() || tracks->as_object().empty();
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
    return indexed_pass(s, base_url, auth_query, options, std::move(*loaded.index), scan_options);
  }
  // A state file that cannot be indexed: the generic document.
  Json state = std::move(loaded.doc);
  fix_library_version(state);                                               // 6
  // Step 9's flag is taken now: the scan takes the loaded document over, moving carried
  // entries instead of copying them (half the peak memory of a large library).
  const bool replace = has_no_tracks(state) || options.whole_library;      // 9
  ScanResult scan = scan_folder_incremental(s.user_id, s.library_path, base_url, auth_query,
                                            std::move(state), scan_options);  // 7
  PassResult result;
  result.new_count = static_cast<std::size_t>(scan.new_count);
  result.changed_count = static_cast<std::size_t>(scan.changed_count);
  const Json* tracks = scan.state.find("tracks");
  result.tracks = tracks != nullptr && tracks->is_object() ? tracks->as_object().size() : 0;
  print_counts(scan.new_count, scan.changed_count);                         // 8
  if (scan.records.empty() && !replace) {                                   // 10
    base::out_line("👌 No changes detected, nothing to send.");
    return result;
  }
  const Json* version = scan.state.find("library_version");                 // 11
  send_submission(s.server_url, s.user_id, scan.records,
                  version != nullptr ? *version : Json(), replace, options.post);
  // Sent: the records are done with, and the state's text is about to be built beside the state.
  std::vector<TrackRecord>().swap(scan.records);
  save_state_to(scan.state, s.state_file);
  remember_base_url(options, base_url);
  result.outcome = PassResult::Sent;
  return result;
}

int run(const PostOptions& post, const ServeHooks* hooks) {
  // Large buffers (the state file's text, the records' array) straight from the system and
  // back to it when freed. Left to itself, glibc raises this threshold after the first large
  // free, and the state text's doubling buffers then stay resident: 47 MB more at the save of
  // a 100,000-track first run.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  load_env_file(".env");                                                    // 1
  const Settings s = read_settings();  // once, after .env, and passed down from here
  // Before the first thread starts, so that every thread inherits the blocked signals.
  std::optional<ServeSignals> signals;
  if (s.keep_serving) {
    signals.emplace();
    // A process that lives on between passes keeps a few hundred KB in every malloc arena it
    // ever made, and glibc makes up to eight per CPU as the walk's and the tag readers' threads
    // come and go: 4 MB of the idle RSS at 100,000 tracks. One per CPU is as many as can be
    // busy at once.
    mallopt(M_ARENA_MAX, static_cast<int>(default_tag_readers()));
  }
  base::out_line("🎵 Serving & scanning: " + s.library_path);                    // 2
  std::string token = load_or_create_token(s.token_file);
  claim_home(s.token_file);  // before anything is served, read or written
  // Never destroyed: the process ends with the server still serving, so the service can fetch
  // until the very end, and no stop() waits for a transfer in progress.
  file_server::ServerOptions server_options;
  server_options.byte_ranges =
      s.byte_ranges ? file_server::ByteRanges::On : file_server::ByteRanges::Off;
  server_options.bind_address = s.bind_address;
  auto& server = *new file_server::LocalFileServer(s.library_path, s.agent_port, s.public_base_url,
                                                   std::move(token), std::move(server_options));
  server.start();                                                           // 3
  const std::string base_url = server.base_url();
  base::out_line("🔌 Local file server base_url: " + base_url);                   // 4
  if (signals) {
    const ServeHooks none;
    return keep_serving(s, server, *signals, post, hooks != nullptr ? *hooks : none);
  }
  service_notify::status(service_notify::one_pass_status(s.library_path));
  PassOptions options;
  options.post = post;
  pass(s, base_url, server.auth_query(), options);                          // 5 to 11
  return 0;
}

int run_reporting_failure(const PostOptions& post, const ServeHooks* hooks) {
  int status = 1;
  try {
    status = run(post, hooks);
  } catch (const std::exception& e) {
    std::fflush(stdout);
    std::fprintf(stderr, "thin_agent: %s\n", e.what());
  }
  std::fflush(stdout);
  std::fflush(stderr);
  return status;
}

}  // namespace agent
