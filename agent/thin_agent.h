// One pass of the agent: settings, the run sequence, the state file and the submission.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_post.h"
#include "agent/json.h"
#include "agent/library_scan.h"

namespace agent {

// Where an unconfigured agent would post: a host under the reserved ".invalid" domain, which
// never resolves, so file paths and live stream URLs go nowhere until SERVER_URL is set.
constexpr const char* DEFAULT_SERVER_URL = "https://streaming-service.invalid/streamer/api/submit-scan";
constexpr const char* STATE_FILE_NAME = ".orvane_agent_state.json";
constexpr const char* TOKEN_FILE_NAME = ".orvane_agent_token";
constexpr const char* BASE_URL_FILE_NAME = ".orvane_agent_base_url";

struct Settings {
  std::string server_url;                     // SERVER_URL
  std::string user_id;                        // USER_ID
  std::string library_path;                   // LIBRARY_PATH, as given
  int agent_port = 8765;                      // AGENT_PORT
  std::vector<std::string> valid_extensions;  // VALID_AUDIO_EXTENSIONS split at ","
  std::string state_file;                     // STATE_FILE: "~/.orvane_agent_state.json" expanded
  std::string token_file;                     // "~/.orvane_agent_token" expanded
  bool keep_serving = false;                  // AGENT_KEEP_SERVING
  std::chrono::seconds rescan{3600};          // AGENT_RESCAN_SECONDS
  std::chrono::seconds settle{10};            // AGENT_SETTLE_SECONDS
  std::string base_url_file;                  // "~/.orvane_agent_base_url" expanded
};

// Reads the settings from the environment. Throws std::runtime_error naming the first bad
// setting and its value (AGENT_PORT: a whole number from 1 to 65535; AGENT_KEEP_SERVING: an
// on/off word; AGENT_RESCAN_SECONDS: 1 to 604800; AGENT_SETTLE_SECONDS: 0 to 3600; blanks
// around a value allowed, an empty one taking the default), or when no home directory can be
// found.
Settings read_settings();

// The settings of this process, read at the first call (after .env has been loaded) and
// fixed from then on.
const Settings& settings();

// $HOME when set and not empty, else the password database's entry for this user.
std::string home_directory();

// AGENT_PORT's value as a port; throws std::runtime_error naming the setting and the value.
int parse_port(const std::string& text);

// The document in STATE_FILE; a fresh one (user id, null library_version, no tracks) when the
// file is missing or holds another JSON value than an object, or, after printing
// "⚠️  Could not read state file, starting fresh: {error}", when it cannot be read or parsed.
Json load_state();
// The same for any path; load_state() is a one-line call of it.
Json load_state_from(const std::string& state_file, const std::string& user_id);
Json fresh_state(const std::string& user_id);

// Writes `doc` to STATE_FILE through STATE_FILE + ".tmp" (fsync, rename, directory fsync),
// then prints "💾 State saved to {STATE_FILE}". Throws std::system_error on failure, with
// the old file intact.
void save_state(const Json& doc);
void save_state_to(const Json& doc, const std::string& state_file);

// The access token in `token_file`, created (mode 0600) with a fresh random token when the
// file does not exist. Throws std::runtime_error when the file exists but cannot be read, is
// a symbolic link or does not hold a token: a new token would cut off every stream URL
// submitted before.
std::string load_or_create_token(const std::string& token_file);

// The submission body as it is sent: the envelope's head, the records one at a time, its tail.
// Only one record's text is held at once, so a first run over a large library never holds the
// whole document beside its records (half as much memory again as everything else). Every
// record is written once up front to count the bytes, so a non-finite number throws JsonError
// from the constructor, before anything is sent. `records` must outlive it.
class SubmissionBody : public BodySource {
 public:
  SubmissionBody(const std::string& user_id, const std::vector<TrackRecord>& records,
                 const Json& library_version, bool replace);
  std::uint64_t size() const override { return size_; }
  std::size_t read(char* out, std::size_t max) override;
  void rewind() override;

 private:
  void write_record(std::size_t i);
  bool next_piece();

  const std::vector<TrackRecord>& records_;
  std::string head_;
  std::string tail_;
  std::uint64_t size_ = 0;
  std::string piece_;  // the bytes being sent, from offset_
  std::size_t offset_ = 0;
  std::size_t next_record_ = 0;
  bool tail_sent_ = false;
};

// The submission body on one line: {"user_id": ..., "library": [...], "library_version": ...,
// "replace": ...}: all of SubmissionBody's bytes in one string. Throws JsonError for a
// non-finite number.
std::string submission_body(const std::string& user_id, const std::vector<TrackRecord>& records,
                            const Json& library_version, bool replace);

// Prints the "➡️ POST" line, posts the submission to SERVER_URL, prints the status and the
// start of the body. On any failure (including a 4xx or 5xx status) prints
// "❌ Error sending to server: {error}" and throws.
void send_to_server(const std::string& user_id, const std::vector<TrackRecord>& records,
                    const Json& library_version, bool replace, const PostOptions& post = {});

enum class PassResult { NothingToSend, Sent };

struct PassOptions {
  PostOptions post;
  // Re-read every file and submit them all with `replace` true: the base URL changed.
  bool whole_library = false;
  // The scan's hooks (ScanOptions): a watch before each directory is listed, a stop check.
  std::function<void(std::string_view)> entering_directory;
  std::function<void()> check_stop;
  // Where the base URL of an accepted submission is remembered; empty: nowhere.
  std::string base_url_file;
};

// Steps 5 to 11 of the run: load the state, fix the library version, scan, print the counts,
// then submit and save, or say that nothing changed. Failures propagate (a failed submission
// after its "❌" line).
PassResult pass(const Settings& s, const std::string& base_url, const std::string& auth_query,
                const PassOptions& options);

// One whole pass, or in keep-serving mode the first pass and everything after it; returns the
// exit status. Failures propagate to the caller.
int run(const PostOptions& post = {});

// What the program does: run(), then one line "thin_agent: {description}" on standard error for
// a failure, output flushed. Returns the exit status; the caller ends the process with it.
int run_reporting_failure(const PostOptions& post = {});

}  // namespace agent
