// Listing pages of folders, made as they are sent: one sorted copy of a folder's entries is
// shared by every answer that lists it at the same time, and each answer reads its page from
// that copy piece by piece, so a folder of a million entries costs its names once, not a page
// per connection.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace file_server {

// What tells one state of a folder from another: a change of its entries sets its
// modification time; a folder put in its place has another inode; the change time catches a
// modification time set back by hand.
struct FolderStamp {
  dev_t device = 0;
  ino_t inode = 0;
  timespec modified{};
  timespec changed{};
  bool operator==(const FolderStamp& other) const noexcept;
};

// A folder's entries as read once: sorted without regard to case (ties by bytes, so the order
// is fixed), each with whether it is a folder. Never changes once made, so any number of
// answers may read it at once. Memory: the names' bytes plus 16 bytes an entry (up to about
// twice that for a moment while it is read).
class FolderCopy {
 public:
  std::size_t entry_count() const noexcept { return entries_.size(); }
  std::string_view name(std::size_t i) const noexcept {
    return {names_.data() + entries_[i].name_at, entries_[i].name_size};
  }
  bool is_folder(std::size_t i) const noexcept { return entries_[i].is_folder; }
  // The length of entry i's line of the page, and the line itself written to `out` (room for
  // that length); returns the end of what was written.
  std::size_t line_size(std::size_t i) const noexcept;
  char* write_line(std::size_t i, char* out) const noexcept;
  // The page lines of all entries together, and of the longest one.
  std::uint64_t lines_size() const noexcept { return lines_size_; }
  std::size_t longest_line() const noexcept { return longest_line_; }
  // "?" and the access query, escaped for the attribute it goes in.
  const std::string& link_query() const noexcept { return link_query_; }
  const FolderStamp& stamp() const noexcept { return stamp_; }
  std::size_t memory_bytes() const noexcept;

  // The folder open at `fd` (taken over, closed here), whose status is `stamp`. Null with errno
  // set when it cannot be listed; throws std::bad_alloc.
  static std::shared_ptr<const FolderCopy> read(int fd, const FolderStamp& stamp,
                                                std::string link_query);

 private:
  FolderCopy() = default;

  struct Entry {
    std::uint64_t name_at;  // in names_
    std::uint32_t name_size;
    bool is_folder;
  };
  std::string names_;  // every name, one after the other
  std::vector<Entry> entries_;
  std::uint64_t lines_size_ = 0;
  std::size_t longest_line_ = 0;
  std::string link_query_;
  FolderStamp stamp_;
};

// The copies of the folders being listed, by path. A folder is read again when its stamp
// differs from the one its copy was read at; several requests for a folder that has no
// current copy wait for the one of them that reads it, and a request for another folder waits
// for neither. The lock shared by all folders is never held across a file-system call or a
// sort, so a folder on a stalled disk holds up only its own requests.
//
// A copy that no answer holds is let go: only weak references are kept, but for the last
// RECENT_COPIES copies read of at most SMALL_COPY_BYTES each (at most 1 MiB in all), kept so
// that a folder browsed page after page is not read again for each click.
class FolderCopies {
 public:
  static constexpr std::size_t RECENT_COPIES = 16;
  static constexpr std::size_t SMALL_COPY_BYTES = 64 * 1024;

  // `auth_query` goes into every link of every page.
  explicit FolderCopies(std::string_view auth_query);
  FolderCopies(const FolderCopies&) = delete;
  FolderCopies& operator=(const FolderCopies&) = delete;

  // The copy of the folder at `path` as it is now. Null with errno set when it cannot be
  // opened or listed (EMFILE, ENFILE or ENOMEM when out of resources); throws std::bad_alloc.
  std::shared_ptr<const FolderCopy> get(const std::string& path);

 private:
  struct Reading;  // one read under way, which later requests for the same state wait for
  struct Slot {
    std::weak_ptr<const FolderCopy> copy;
    std::shared_ptr<Reading> reading;
  };
  std::shared_ptr<const FolderCopy> read_for_all(int fd, const FolderStamp& stamp,
                                                 const std::string& path,
                                                 const std::shared_ptr<Reading>& reading);
  void finish(const std::string& path, const std::shared_ptr<Reading>& reading,
              const std::shared_ptr<const FolderCopy>& copy, int error, bool settled) noexcept;
  void forget_unused_slots();

  const std::string link_query_;
  std::mutex mutex_;
  std::unordered_map<std::string, Slot> slots_;          // guarded by mutex_
  std::size_t slots_after_sweep_ = 0;                     // guarded by mutex_
  std::array<std::shared_ptr<const FolderCopy>, RECENT_COPIES> recent_;  // guarded by mutex_
  std::size_t next_recent_ = 0;                           // guarded by mutex_
};

// One answer's listing page, read from a shared copy as the connection sends it; used by one
// connection at a time. Holds the page's head, one line of it and its place: a few KiB
// whatever the folder's size.
class ListingBody {
 public:
  // The page of `folder`, titled with "/" + `rel_path` + "/" ("/" for the top); throws
  // std::bad_alloc.
  ListingBody(std::shared_ptr<const FolderCopy> folder, std::string_view rel_path);

  std::uint64_t size() const noexcept;  // the page's length in bytes
  // Writes up to `max` bytes of the page from byte `pos` (pos only grows, starting at 0) into
  // `buf`; returns how many; 0 only at the end. Never blocks, never throws. A `pos` below
  // the last one starts again from the top.
  std::size_t read(std::uint64_t pos, char* buf, std::size_t max) noexcept;

 private:
  std::size_t piece_size(std::size_t piece) const noexcept;
  void next_piece() noexcept;

  std::shared_ptr<const FolderCopy> folder_;
  std::string head_;
  std::unique_ptr<char[]> line_;  // an entry's line that did not fit whole where it was asked
  // The page is its head (piece 0), one line per entry, then its tail.
  std::size_t piece_ = 0;
  std::size_t piece_sent_ = 0;
  bool line_ready_ = false;  // line_ holds the line of piece_
  std::uint64_t at_ = 0;     // where in the page the next read goes on
};

}  // namespace file_server
