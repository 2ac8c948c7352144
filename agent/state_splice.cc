#include "agent/state_splice.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <utility>

namespace agent {
namespace {

constexpr const char* WRITTEN_TO = "the state file was written to by something else during the pass";

// A head longer than this is no head the writer wrote for a user id.
constexpr std::size_t MAX_HEAD = 1 << 16;
// Copied runs go through a buffer of this size; pieces of the scan's own entries are handed on
// once they are about as large.
constexpr std::size_t PIECE = 1 << 20;

bool same_version(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
         a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
         a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

}  // namespace

std::uint32_t tracks_start_of(const IndexedState& state) {
  std::string head;
  append_state_head(head, state.user_id, state.library_version);
  return static_cast<std::uint32_t>(head.size() + TRACKS_OPENING.size());
}

std::optional<SplicedState> SplicedState::open(const std::string& path, const LibraryTree& tree) {
  SplicedState state;
  state.path_ = path;
  state.fd_ = base::UniqueFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!state.fd_) return std::nullopt;
  if (::fstat(state.fd_.get(), &state.status_) != 0 || !S_ISREG(state.status_.st_mode) ||
      !tree.knows_state(state.status_)) {
    return std::nullopt;
  }
  const std::uint32_t start = tree.state_tracks_start();
  if (start < TRACKS_OPENING.size() || start > MAX_HEAD ||
      static_cast<std::uint64_t>(start) > static_cast<std::uint64_t>(state.status_.st_size)) {
    return std::nullopt;
  }
  std::string head(start, '\0');
  try {
    state.read(head.data(), head.size(), 0);
  } catch (const std::exception&) {
    return std::nullopt;  // the whole read meets it again and says what it is
  }
  if (!std::string_view(head).ends_with(TRACKS_OPENING)) return std::nullopt;
  head.resize(start - TRACKS_OPENING.size());
  state.head_ = std::move(head);
  return state;
}

void SplicedState::read(char* to, std::size_t size, std::uint64_t offset) const {
  try {
    read_state_exactly(fd_.get(), to, size, offset);
  } catch (const std::system_error& error) {
    throw std::system_error(error.code(), "read " + path_);  // as a whole save says it
  }
}

void SplicedState::check_unchanged() const {
  struct stat now {};
  if (::fstat(fd_.get(), &now) != 0 || !same_version(now, status_)) {
    throw std::runtime_error(WRITTEN_TO);
  }
}

std::optional<StateIndex> SplicedState::index_loaded(const StateSplice& splice) const {
  check_unchanged();
  std::size_t size = head_.size() + 16;
  for (const StateRun& run : splice.loaded) size += run.length + ENTRY_SEPARATOR.size();
  std::string text;
  text.reserve(size);
  text += head_;
  if (splice.loaded.empty()) {
    text += "{}\n}";
  } else {
    bool first = true;
    for (const StateRun& run : splice.loaded) {
      text += first ? TRACKS_OPENING : ENTRY_SEPARATOR;
      first = false;
      const std::size_t at = text.size();
      text.resize(at + run.length);
      read(text.data() + at, run.length, run.offset);
    }
    text += TRACKS_CLOSING;
  }
  check_unchanged();
  return StateIndex::build(std::move(text));
}

std::size_t SplicedState::copied_entries(const StateSplice& splice) {
  std::size_t n = 0;
  for (const StateSplice::Item& item : splice.items) {
    if (!item.listed) n += item.run.entries;
  }
  return n;
}

std::vector<StateRun> SplicedState::write_new(
    const StateSplice& splice, const IndexedScanResult& scan,
    const std::function<void(std::string_view)>& write) const {
  std::vector<StateRun> runs(splice.items.size());
  std::string out;
  out.reserve(PIECE + 4096);
  std::uint64_t flushed = 0;
  const auto position = [&] { return flushed + out.size(); };
  const auto hand_on = [&] {
    write(out);
    flushed += out.size();
    out.clear();
  };
  // Runs next to each other in the old file, with the separator between them, and next to each
  // other in the new one too, are copied as one piece.
  std::uint64_t copy_from = 0;
  std::uint64_t copy_to = 0;
  std::unique_ptr<char[]> buffer;
  const auto copy = [&] {
    if (copy_to == copy_from) return;
    hand_on();
    if (!buffer) buffer.reset(new char[PIECE]);
    for (std::uint64_t at = copy_from; at < copy_to;) {
      const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(PIECE, copy_to - at));
      read(buffer.get(), n, at);
      write(std::string_view(buffer.get(), n));
      flushed += n;
      at += n;
    }
    copy_from = copy_to = 0;
  };

  check_unchanged();
  append_state_head(out, scan.state.user_id, scan.state.library_version);
  bool first = true;
  const auto separate = [&] {
    out += first ? TRACKS_OPENING : ENTRY_SEPARATOR;
    first = false;
  };
  std::size_t listed = 0;
  const std::vector<std::uint32_t>& starts = scan.directory_starts;
  const std::vector<std::uint32_t>& tracks = scan.state.tracks;
  for (std::size_t i = 0; i < splice.items.size(); ++i) {
    const StateSplice::Item& item = splice.items[i];
    if (!item.listed) {
      const StateRun& run = item.run;
      if (copy_to > copy_from && run.offset == copy_to + ENTRY_SEPARATOR.size()) {
        const std::uint64_t lands_at = position() + (copy_to - copy_from) + ENTRY_SEPARATOR.size();
        runs[i] = {static_cast<std::uint32_t>(lands_at), run.length, run.entries};
        copy_to = static_cast<std::uint64_t>(run.offset) + run.length;
        continue;
      }
      copy();
      separate();
      runs[i] = {static_cast<std::uint32_t>(position()), run.length, run.entries};
      copy_from = run.offset;
      copy_to = static_cast<std::uint64_t>(run.offset) + run.length;
      continue;
    }
    copy();
    const std::size_t begin = starts.at(listed);
    const std::size_t end = listed + 1 < starts.size() ? starts[listed + 1] : tracks.size();
    ++listed;
    if (begin == end) continue;
    std::uint64_t offset = 0;
    for (std::size_t t = begin; t < end; ++t) {
      separate();
      if (t == begin) offset = position();
      append_state_entry(out, scan.state, scan.records, tracks[t]);
      if (out.size() >= PIECE) hand_on();
    }
    runs[i] = {static_cast<std::uint32_t>(offset), static_cast<std::uint32_t>(position() - offset),
               static_cast<std::uint32_t>(end - begin)};
  }
  copy();
  if (first) {
    out += "{}\n}";
  } else {
    out += TRACKS_CLOSING;
  }
  // After the last read of the old file and before the new one takes its place, as a whole
  // save checks: a rewrite at the same size would otherwise leave a mix of two versions.
  check_unchanged();
  hand_on();
  return runs;
}

}  // namespace agent
