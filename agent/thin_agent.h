// One pass of the agent: run() holds the pass's steps; each step's work lives in its own file.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "agent/http_post.h"
#include "json/json.h"
#include "agent/scan/library_scan.h"
#include "agent/settings.h"
#include "agent/state_file.h"
#include "agent/submission.h"
#include "agent/token_file.h"

namespace agent {

struct ServeHooks;

// How a pass went, for the status a service manager shows.
struct PassResult {
  enum Outcome { NothingToSend, Sent } outcome = NothingToSend;
  std::size_t new_count = 0;
  std::size_t changed_count = 0;
  std::size_t tracks = 0;  // in the state after the pass
};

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

// One whole pass, or with AGENT_KEEP_SERVING the first pass and everything after it until a
// stop (`hooks`, when given, hear of the serving agent's life); returns the exit status.
// Failures propagate to the caller.
int run(const PostOptions& post = {}, const ServeHooks* hooks = nullptr);

// What the program does: run(), then one line "thin_agent: {description}" on standard error for
// a failure, output flushed. Returns the exit status; the caller ends the process with it.
int run_reporting_failure(const PostOptions& post = {}, const ServeHooks* hooks = nullptr);

}  // namespace agent
