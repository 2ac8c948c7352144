// The state file: the document of the last accepted submission, read at the start of a run and
// replaced atomically once the service has accepted the next one.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"
#include "agent/scan/state_index.h"

namespace agent {

// The document in STATE_FILE; a fresh one (user id, null library_version, no tracks) when the
// file is missing or holds another JSON value than an object, or, after printing
// "⚠️  Could not read state file, starting fresh: {error}", when it cannot be read or parsed.
// Reads the settings from the environment at this call; a run passes its own settings to
// load_state_from instead.
Json load_state();
// The same for any path; load_state() is a call of it.
Json load_state_from(const std::string& state_file, const std::string& user_id);
Json fresh_state(const std::string& user_id);

// What a pass loads: the index over the file's text when it can be indexed (an empty one when
// there is no file), else the document load_state_from gives, with the same messages.
struct LoadedState {
  std::optional<StateIndex> index;
  Json doc;  // when there is no index
};
LoadedState load_state_for_pass(const std::string& state_file, const std::string& user_id);

// Writes `doc` to STATE_FILE through STATE_FILE + ".tmp" (fsync, rename, directory fsync),
// then prints "💾 State saved to {STATE_FILE}". Throws std::system_error on failure, with
// the old file intact.
// save_state reads the settings from the environment at this call; a run calls save_state_to.
void save_state(const Json& doc);
void save_state_to(const Json& doc, const std::string& state_file);
// The same for the new state of a scan over an index; written piece by piece, never held whole.
// With `run_starts`, `runs` gets where each run of tracks lies in the file (see
// write_indexed_state).
void save_state_to(const IndexedState& state, const std::vector<TrackRecord>& records,
                   const std::string& state_file,
                   const std::vector<std::uint32_t>* run_starts = nullptr,
                   std::vector<StateRun>* runs = nullptr);
// The same for a state file whose bytes `produce` hands to its argument in pieces.
void save_state_pieces_to(
    const std::string& state_file,
    const std::function<void(const std::function<void(std::string_view)>&)>& produce);

// The remembered base URL (BASE_URL_FILE_NAME in the home): the content of `path` without its
// trailing blanks, or nullopt when the file is missing, unreadable, a symbolic link or empty
// (then it is not known).
std::optional<std::string> read_remembered_base_url(const std::string& path);

}  // namespace agent
