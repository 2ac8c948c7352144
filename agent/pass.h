// One pass of the agent over its library: load the state, fix the library version, scan, print
// the counts, then submit and save, or say that nothing changed. A one-pass run makes one; a
// serving agent makes one each time its schedule asks.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/http_post.h"
#include "agent/scan/library_scan.h"
#include "agent/scan/library_tree.h"
#include "agent/settings.h"

namespace agent {

// How a pass went, for the status a service manager shows.
struct PassResult {
  enum Outcome { NothingToSend, Sent } outcome = NothingToSend;
  std::size_t new_count = 0;
  std::size_t changed_count = 0;
  std::size_t tracks = 0;  // in the state after the pass
  bool base_url_remembered = false;  // the base URL file now holds this pass's base URL
  // A submission of the whole library was due and held back (see hold_reason): whatever was
  // sent went as an ordinary one, and the base URL was not remembered.
  bool held = false;
  // Only the directories PassOptions::dirty named were listed, and only their entries in the
  // state file were read and written: the rest were copied from the old file as they stood (see
  // LibraryTree::knows_state).
  bool targeted = false;
};

struct PassOptions {
  PostOptions post;
  // Re-read every file and submit them all with `replace` true: the base URL changed.
  bool whole_library = false;
  // The same, asked for by the user (--resync, SIGUSR1): the "🔁 Resync" line first, and the
  // share of tracks it may remove is not limited.
  bool resync = false;
  // The scan's hooks (ScanOptions): a watch before each directory is listed, a stop check.
  std::function<void(std::string_view)> entering_directory;
  std::function<void()> check_stop;
  // Where the base URL the service holds for every track is remembered; empty: nowhere. It is
  // written after an accepted submission that carried the whole library, or one made at the
  // base URL it already holds; any other submission leaves it as it is, since the service then
  // holds the old address for the tracks it did not carry.
  std::string base_url_file;
  // What that file held before the pass; nullopt when it was missing, empty or unreadable.
  std::optional<std::string> remembered_base_url;
  // A serving agent's pass: a base URL other than the remembered one, or none remembered while
  // the state holds tracks, makes it submit the whole library again (its "🔁" line first).
  bool resubmit_when_base_url_changes = false;
  // What the last walk found, kept between the passes of a serving agent; null: nothing is
  // kept. A walk of the whole library fills it again.
  LibraryTree* tree = nullptr;
  // With a usable `tree` that knows the state file, and unless the pass reads every file again:
  // the directories to list, the rest copied from the state file. Null, or a pass that cannot
  // be sure of that copy: the whole library is walked.
  const DirtyDirectories* dirty = nullptr;
  // Where a pass that used `dirty` puts the directories it found gone, even when it fails.
  std::vector<std::string>* vanished = nullptr;
};

// Steps 5 to 11 of the run, the same for a state file that can be indexed and for one the
// generic reader loads. Failures propagate (a failed submission after its "❌" line).
PassResult pass(const Settings& s, const std::string& base_url, const std::string& auth_query,
                const PassOptions& options);

// Why a submission of the whole library that is not a first run must be held back, or nullopt
// when it may go, the first that applies: the folder is missing (or no directory, or cannot be
// listed), it holds no audio file while the loaded state holds tracks, a folder that held
// tracks lists no entries at all (an unmounted disk), or, unless `lift_limit`, it would remove
// more than `removal_limit` percent of the loaded tracks at once.
std::optional<std::string> hold_reason(const ScanFindings& findings, int removal_limit,
                                       bool lift_limit);

}  // namespace agent
