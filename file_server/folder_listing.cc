#include "file_server/folder_listing.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <new>
#include <utility>

#include "base/ascii.h"
#include "base/unique_dir.h"
#include "base/unique_fd.h"
#include "file_server/url_path.h"

namespace file_server {
namespace {

using base::UniqueFd;

constexpr std::string_view LINE_START = "<li><a href=\"";
constexpr std::string_view LINE_MIDDLE = "\">";
constexpr std::string_view LINE_END = "</a></li>\n";
constexpr std::string_view PAGE_END = "</ul>\n<hr>\n</body>\n</html>\n";

// A folder whose entries changed this recently may change again without its modification
// time moving: file systems keep times in ticks (a few ms on a local disk, 2 s on FAT), so
// a copy read now could miss a change made within the same tick and never notice it. Such a
// copy serves only the requests that arrive while it is read.
constexpr std::int64_t SETTLE_NANOSECONDS = 2'000'000'000;

std::string_view escaped(char c) noexcept {
  switch (c) {
    case '&': return "&amp;";
    case '<': return "&lt;";
    case '>': return "&gt;";
    case '"': return "&quot;";
    case '\'': return "&#x27;";
  }
  return {};
}

std::size_t html_escaped_size(std::string_view s) noexcept {
  std::size_t size = 0;
  for (const char c : s) size += escaped(c).empty() ? 1 : escaped(c).size();
  return size;
}

char* put(std::string_view s, char* out) noexcept { return std::copy(s.begin(), s.end(), out); }

char* html_escape_to(std::string_view s, char* out) noexcept {
  for (const char c : s) {
    const std::string_view e = escaped(c);
    if (e.empty()) {
      *out++ = c;
    } else {
      out = put(e, out);
    }
  }
  return out;
}

std::string html_escape(std::string_view s) {
  std::string out(html_escaped_size(s), '\0');
  html_escape_to(s, out.data());
  return out;
}

// Lowered names in byte order, ties by the bytes themselves; as comparing the lowered strings
// would, without making them.
bool listed_before(std::string_view a, std::string_view b) noexcept {
  const std::size_t common = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < common; ++i) {
    const auto la = static_cast<unsigned char>(base::ascii_lower(a[i]));
    const auto lb = static_cast<unsigned char>(base::ascii_lower(b[i]));
    if (la != lb) return la < lb;
  }
  if (a.size() != b.size()) return a.size() < b.size();
  return a < b;
}

std::int64_t nanoseconds(const timespec& t) noexcept {
  return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool same_time(const timespec& a, const timespec& b) noexcept {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

FolderStamp stamp_of(const struct stat& st) noexcept {
  return {st.st_dev, st.st_ino, st.st_mtim, st.st_ctim};
}

}  // namespace

bool FolderStamp::operator==(const FolderStamp& other) const noexcept {
  return device == other.device && inode == other.inode && same_time(modified, other.modified) &&
         same_time(changed, other.changed);
}

// ---- one read of a folder ----

std::shared_ptr<const FolderCopy> FolderCopy::read(int fd, const FolderStamp& stamp,
                                                   std::string link_query) {
  UniqueFd owned(fd);
  const base::UniqueDir dir(::fdopendir(fd));
  if (!dir) return nullptr;
  owned.release();  // now closed with `dir`
  std::shared_ptr<FolderCopy> copy(new FolderCopy);
  copy->stamp_ = stamp;
  copy->link_query_ = std::move(link_query);
  while (const dirent* e = ::readdir(dir.get())) {
    const std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    bool is_folder = e->d_type == DT_DIR;
    if (e->d_type == DT_LNK || e->d_type == DT_UNKNOWN) {
      struct stat st;
      is_folder = ::fstatat(::dirfd(dir.get()), e->d_name, &st, 0) == 0 && S_ISDIR(st.st_mode);
    }
    copy->entries_.push_back(
        {copy->names_.size(), static_cast<std::uint32_t>(name.size()), is_folder});
    copy->names_.append(name);
  }
  const std::string_view names = copy->names_;
  std::sort(copy->entries_.begin(), copy->entries_.end(),
            [names](const Entry& a, const Entry& b) {
              return listed_before(names.substr(a.name_at, a.name_size),
                                   names.substr(b.name_at, b.name_size));
            });
  copy->names_.shrink_to_fit();
  copy->entries_.shrink_to_fit();
  for (std::size_t i = 0; i < copy->entries_.size(); ++i) {
    const std::size_t line = copy->line_size(i);
    copy->lines_size_ += line;
    copy->longest_line_ = std::max(copy->longest_line_, line);
  }
  return copy;
}

std::size_t FolderCopy::line_size(std::size_t i) const noexcept {
  const std::string_view n = name(i);
  const std::size_t slashes = entries_[i].is_folder ? 2 : 0;
  return LINE_START.size() + url_path_encoded_size(n) + link_query_.size() + LINE_MIDDLE.size() +
         html_escaped_size(n) + LINE_END.size() + slashes;
}

// Every link carries the access query: whoever sees the listing presented it already, and a
// link without it would only earn a 403 when followed.
char* FolderCopy::write_line(std::size_t i, char* out) const noexcept {
  const std::string_view n = name(i);
  out = put(LINE_START, out);
  out = url_path_encode_to(n, out);
  if (entries_[i].is_folder) *out++ = '/';
  out = put(link_query_, out);
  out = put(LINE_MIDDLE, out);
  out = html_escape_to(n, out);
  if (entries_[i].is_folder) *out++ = '/';
  return put(LINE_END, out);
}

std::size_t FolderCopy::memory_bytes() const noexcept {
  return sizeof *this + names_.capacity() + entries_.capacity() * sizeof(Entry) +
         link_query_.capacity();
}

// ---- the copies being listed ----

struct FolderCopies::Reading {
  explicit Reading(const FolderStamp& s) : stamp(s) {}
  const FolderStamp stamp;
  std::mutex mutex;
  std::condition_variable finished;
  bool done = false;                       // guarded by mutex
  std::shared_ptr<const FolderCopy> copy;  // guarded by mutex
  int error = 0;                           // guarded by mutex; when there is no copy
};

namespace {

// Appended, not `"?" + ...`: that form makes GCC 12 at -O3 warn of an overlapping copy that
// cannot happen (its -Wrestrict false positive on a literal plus a moved string).
std::string query_of(std::string_view auth_query) {
  std::string query = "?";
  query += html_escape(auth_query);
  return query;
}

}  // namespace

FolderCopies::FolderCopies(std::string_view auth_query) : link_query_(query_of(auth_query)) {}

std::shared_ptr<const FolderCopy> FolderCopies::get(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return nullptr;
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return nullptr;
  const FolderStamp stamp = stamp_of(st);
  std::shared_ptr<Reading> reading;
  bool reads = false;
  {
    const std::lock_guard lock(mutex_);
    if (slots_.size() > 2 * slots_after_sweep_ + 64) forget_unused_slots();
    Slot& slot = slots_[path];
    if (std::shared_ptr<const FolderCopy> copy = slot.copy.lock(); copy && copy->stamp() == stamp)
      return copy;
    // A read of an older state that is still going on is left to the requests that wait for
    // it; later requests wait for this one.
    reads = !slot.reading || !(slot.reading->stamp == stamp);
    if (reads) slot.reading = std::make_shared<Reading>(stamp);
    reading = slot.reading;
  }
  if (reads) return read_for_all(fd.release(), stamp, path, reading);
  fd.reset();
  std::unique_lock lock(reading->mutex);
  reading->finished.wait(lock, [&] { return reading->done; });
  if (!reading->copy) errno = reading->error;
  return reading->copy;
}

// Those that come while the folder is read share the copy: they get the folder as it was a
// moment before they came, as if they had come a moment sooner.
std::shared_ptr<const FolderCopy> FolderCopies::read_for_all(
    int fd, const FolderStamp& stamp, const std::string& path,
    const std::shared_ptr<Reading>& reading) {
  timespec began{};
  ::clock_gettime(CLOCK_REALTIME, &began);
  const bool settled = nanoseconds(began) - nanoseconds(stamp.modified) > SETTLE_NANOSECONDS;
  std::shared_ptr<const FolderCopy> copy;
  try {
    copy = FolderCopy::read(fd, stamp, link_query_);
  } catch (...) {
    finish(path, reading, nullptr, ENOMEM, false);
    throw;
  }
  const int error = copy ? 0 : errno;
  finish(path, reading, copy, error, settled);
  errno = error;
  return copy;
}

// Lets go of the requests waiting for `reading`, and keeps its copy for later ones when the
// folder had settled before it was read.
void FolderCopies::finish(const std::string& path, const std::shared_ptr<Reading>& reading,
                          const std::shared_ptr<const FolderCopy>& copy, int error,
                          bool settled) noexcept {
  std::shared_ptr<const FolderCopy> dropped;  // freed once the lock is given up
  {
    const std::lock_guard lock(mutex_);
    const auto it = slots_.find(path);
    if (it != slots_.end() && it->second.reading == reading) {
      it->second.reading.reset();
      if (copy && settled) it->second.copy = copy;
    }
    if (copy && settled && copy->memory_bytes() <= SMALL_COPY_BYTES) {
      dropped = std::exchange(recent_[next_recent_], copy);
      next_recent_ = (next_recent_ + 1) % RECENT_COPIES;
    }
  }
  {
    const std::lock_guard lock(reading->mutex);
    reading->copy = copy;
    reading->error = error;
    reading->done = true;
  }
  reading->finished.notify_all();
}

void FolderCopies::forget_unused_slots() {
  std::erase_if(slots_, [](const auto& entry) {
    return !entry.second.reading && entry.second.copy.expired();
  });
  slots_after_sweep_ = slots_.size();
}

// ---- one answer's page ----

ListingBody::ListingBody(std::shared_ptr<const FolderCopy> folder, std::string_view rel_path)
    : folder_(std::move(folder)) {
  std::string shown = "/";
  if (!rel_path.empty()) {
    shown += rel_path;
    shown += '/';
  }
  const std::string title = "Directory listing for " + html_escape(shown);
  head_ = "<!DOCTYPE html>\n<html>\n<head>\n<meta charset=\"utf-8\">\n<title>" + title +
          "</title>\n</head>\n<body>\n<h1>" + title + "</h1>\n<hr>\n<ul>\n";
  line_ = std::make_unique<char[]>(std::max<std::size_t>(folder_->longest_line(), 1));
}

std::uint64_t ListingBody::size() const noexcept {
  return head_.size() + folder_->lines_size() + PAGE_END.size();
}

std::size_t ListingBody::piece_size(std::size_t piece) const noexcept {
  if (piece == 0) return head_.size();
  if (piece <= folder_->entry_count()) return folder_->line_size(piece - 1);
  return PAGE_END.size();
}

void ListingBody::next_piece() noexcept {
  ++piece_;
  piece_sent_ = 0;
  line_ready_ = false;
}

std::size_t ListingBody::read(std::uint64_t pos, char* buf, std::size_t max) noexcept {
  const std::size_t pieces = folder_->entry_count() + 2;
  if (pos < at_) {
    piece_ = 0;
    piece_sent_ = 0;
    line_ready_ = false;
    at_ = 0;
  }
  while (at_ < pos && piece_ < pieces) {
    const std::size_t left = piece_size(piece_) - piece_sent_;
    if (pos - at_ >= left) {
      at_ += left;
      next_piece();
    } else {
      piece_sent_ += static_cast<std::size_t>(pos - at_);
      at_ = pos;
    }
  }
  std::size_t written = 0;
  while (written < max && piece_ < pieces) {
    const std::size_t size = piece_size(piece_);
    const char* from;
    if (piece_ == 0) {
      from = head_.data();
    } else if (piece_ == pieces - 1) {
      from = PAGE_END.data();
    } else if (piece_sent_ == 0 && size <= max - written) {
      folder_->write_line(piece_ - 1, buf + written);  // fits whole: no copy in between
      written += size;
      at_ += size;
      next_piece();
      continue;
    } else {
      if (!line_ready_) folder_->write_line(piece_ - 1, line_.get());
      line_ready_ = true;
      from = line_.get();
    }
    const std::size_t n = std::min(max - written, size - piece_sent_);
    std::memcpy(buf + written, from + piece_sent_, n);
    written += n;
    piece_sent_ += n;
    at_ += n;
    if (piece_sent_ == size) next_piece();
  }
  return written;
}

}  // namespace file_server
