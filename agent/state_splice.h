// The state file of a serving agent's last pass, taken as the runs of entries its tree knows it
// to hold (see LibraryTree::knows_state): a pass that lists only some directories reads only
// their entries, and writes the new file from the rest as the bytes they are, so that its cost
// follows what changed rather than the size of the library.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/scan/library_scan.h"
#include "agent/scan/library_tree.h"
#include "agent/scan/state_index.h"
#include "base/unique_fd.h"

namespace agent {

class SplicedState {
 public:
  // The state file at `path`, open, when `tree` knows that very file (the same file, size and
  // times) and its text before the first entry is as the writer writes it; nullopt otherwise,
  // also when it cannot be opened: the pass then reads the whole file as ever.
  static std::optional<SplicedState> open(const std::string& path, const LibraryTree& tree);

  // The index over the file's head and the entries of `splice.loaded`: what a scan of the
  // directories listed again compares them with. nullopt when that text cannot be indexed.
  // Throws std::runtime_error ("the state file was written to by something else during the
  // pass") when the file gives fewer bytes, std::system_error when a read fails (see
  // read_state_exactly).
  std::optional<StateIndex> index_loaded(const StateSplice& splice) const;

  // The new state file's bytes, handed to `write` in pieces: the head of `scan`'s state, then
  // in walk order each item of `splice`, a run copied from this file or the entries the scan
  // made for a listed directory (`scan.directory_starts` gives where each begins). Returns each
  // item's run in the new file. Throws as index_loaded does, and when the file is not what it
  // was when opened, before the first read and after the last.
  std::vector<StateRun> write_new(const StateSplice& splice, const IndexedScanResult& scan,
                                  const std::function<void(std::string_view)>& write) const;

  // Entries the runs `splice` copies hold.
  static std::size_t copied_entries(const StateSplice& splice);

 private:
  SplicedState() = default;
  void read(char* to, std::size_t size, std::uint64_t offset) const;
  void check_unchanged() const;

  std::string path_;
  base::UniqueFd fd_;
  struct stat status_ {};
  std::string head_;  // the file's text before the tracks' opening brace
};

// Where the first key of the state file written for `state` begins.
std::uint32_t tracks_start_of(const IndexedState& state);

}  // namespace agent
