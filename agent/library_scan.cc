#include "agent/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <exception>
#include <iterator>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>

#include "agent/audio_tags.h"
#include "agent/output.h"
#include "file_server/unique_fd.h"
#include "file_server/url_path.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// A size or time read back from the state file equals ours when the numbers are equal, as
// 5 and 5.0 are. Anything that is not a number (a bool, a string) is not a trustworthy record
// of the file, so it never matches and the file is read again.
bool same_number(const Json* value, std::int64_t n) {
  if (value == nullptr) return false;
  switch (value->kind()) {
    case Json::Kind::Int:
      return value->as_int() == n;
    case Json::Kind::Double: {
      const double d = value->as_double();
      // 2^63 itself is out of range; every double below it converts exactly.
      if (!(d >= -9223372036854775808.0 && d < 9223372036854775808.0) || std::trunc(d) != d) {
        return false;
      }
      return static_cast<std::int64_t>(d) == n;
    }
    default:
      return false;  // UInt holds only values above INT64_MAX
  }
}

// Stored in whole seconds truncated toward zero, also before 1970 (where tv_sec rounds down).
std::int64_t mtime_seconds(const struct stat& st) {
  std::int64_t s = st.st_mtim.tv_sec;
  if (s < 0 && st.st_mtim.tv_nsec > 0) ++s;
  return s;
}

unsigned default_workers() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    const int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  const unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// A file found by the walk whose tags must be read.
struct ToRead {
  std::string real_rel;  // path below the root as the file system spells it
  std::int64_t file_size;
  std::int64_t mtime;
  std::string track_id;
};

// "1234/10000 files, 850 files/s, 10 s left", redrawn in place on a terminal.
class ProgressLine {
 public:
  ProgressLine(int fd, std::size_t total)
      : fd_(fd >= 0 && ::isatty(fd) == 1 ? fd : -1), total_(total), start_(Clock::now()) {}
  ~ProgressLine() { clear(); }

  void draw(std::size_t done) {
    if (fd_ < 0) return;
    const double secs = std::chrono::duration<double>(Clock::now() - start_).count();
    std::string line = "\r\033[K🔍 Reading tags: " + std::to_string(done) + "/" +
                       std::to_string(total_) + " files";
    if (done > 0 && secs > 0) {
      const double rate = static_cast<double>(done) / secs;
      line += ", " + std::to_string(static_cast<long long>(rate)) + " files/s, " +
              std::to_string(static_cast<long long>(static_cast<double>(total_ - done) / rate)) +
              " s left";
    }
    write_all(line);
    shown_ = true;
  }
  // Before a line goes to standard output, so the two do not share a terminal row.
  void clear() {
    if (fd_ < 0 || !shown_) return;
    write_all("\r\033[K");
    shown_ = false;
  }

 private:
  void write_all(std::string_view s) {
    while (!s.empty()) {
      const ssize_t n = ::write(fd_, s.data(), s.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a progress line is not worth failing the scan for
      s.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  int fd_;
  std::size_t total_;
  Clock::time_point start_;
  bool shown_ = false;
};

class Scan {
 public:
  Scan(const std::string& user_id, const std::string& folder_path, const std::string& base_url,
       const std::string& auth_query, const Json& previous, Json* movable,
       const ScanOptions& options)
      : user_id_(user_id),
        base_url_(base_url),
        auth_query_(auth_query),
        options_(options),
        root_(absolute_folder_path(folder_path)),
        previous_(previous),
        movable_(movable) {
    const Json* tracks = previous.find("tracks");
    if (tracks != nullptr && tracks->is_object()) {
      previous_tracks_ = &tracks->as_object();
      tracks_.reserve(previous_tracks_->size());
    }
  }

  ScanResult run() {
    out_line("🔍 Incremental scan of " + root_ + " ...");
    walk();
    ScanResult result;
    result.records = build_records();
    read_all_tags(result.records);
    result.new_count = new_count_;
    result.changed_count = changed_count_;
    result.state = finish_state();
    return result;
  }

 private:
  std::string full_path(std::string_view rel) const {
    std::string p = root_;
    if (p.back() != '/') p += '/';
    p += rel;
    return p;
  }

  // Pre-order, depth first: a directory's files in listing order, then its subdirectories in
  // listing order, each walked completely before the next.
  void walk() {
    std::vector<std::string> pending{std::string()};
    std::vector<std::string> subdirs;
    while (!pending.empty()) {
      const std::string dir_rel = std::move(pending.back());
      pending.pop_back();
      subdirs.clear();
      list_directory(dir_rel, subdirs);
      std::move(subdirs.rbegin(), subdirs.rend(), std::back_inserter(pending));
    }
  }

  void list_directory(const std::string& dir_rel, std::vector<std::string>& subdirs) {
    // The root may itself be a link; below it, a directory replaced by a link since it was
    // listed is not followed.
    const int flags = O_RDONLY | O_DIRECTORY | O_CLOEXEC | (dir_rel.empty() ? 0 : O_NOFOLLOW);
    file_server::UniqueFd fd(::open(full_path(dir_rel).c_str(), flags));
    if (!fd) return;  // cannot be listed: skipped, with everything below it
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(fd.get()), ::closedir);
    if (!dir) return;
    const int dfd = fd.release();  // now owned by `dir`
    std::string rel = dir_rel;
    if (!rel.empty()) rel += '/';
    const std::size_t base_len = rel.size();
    while (const dirent* e = ::readdir(dir.get())) {
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      unsigned char type = e->d_type;
      struct stat st {};
      if (type == DT_UNKNOWN) {
        if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        type = S_ISDIR(st.st_mode)   ? DT_DIR
               : S_ISLNK(st.st_mode) ? DT_LNK
               : S_ISREG(st.st_mode) ? DT_REG
                                     : DT_UNKNOWN;
      }
      if (type == DT_DIR) {
        rel.resize(base_len);
        rel += name;
        subdirs.push_back(rel);
        continue;
      }
      // Fifos, sockets and devices are not audio files, and opening a fifo would hang the run.
      if (type != DT_REG && type != DT_LNK) continue;
      if (!has_valid_extension(name)) continue;
      // Following links: a link to a file is a file, a link to a directory is neither entered
      // nor a file, and a dangling link is skipped like a file that vanished.
      if (::fstatat(dfd, e->d_name, &st, 0) != 0) {
        if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == EACCES ||
            errno == ENAMETOOLONG) {
          continue;
        }
        throw std::system_error(errno, std::generic_category(), "stat " + full_path(rel));
      }
      if (!S_ISREG(st.st_mode)) continue;
      rel.resize(base_len);
      rel += name;
      handle_file(rel, st.st_size, mtime_seconds(st));
    }
  }

  bool has_valid_extension(std::string_view name) const {
    return std::any_of(options_.valid_extensions.begin(), options_.valid_extensions.end(),
                       [name](const std::string& ext) { return lowered_ends_with(name, ext); });
  }

  void handle_file(const std::string& real_rel, std::int64_t size, std::int64_t mtime) {
    // A backslash in a name acts as a separator in the key.
    std::string key = real_rel;
    std::replace(key.begin(), key.end(), '\\', '/');

    const Json* prev = nullptr;
    if (previous_tracks_ != nullptr) {
      prev = previous_tracks_->find(key);
      if (prev != nullptr && (!prev->is_object() || prev->as_object().empty())) prev = nullptr;
    }
    if (prev != nullptr && same_number(prev->find("file_size"), size) &&
        same_number(prev->find("mtime"), mtime)) {
      // Carried as read; the copy or move happens once the walk is over (see finish_state), so
      // that a second file with the same key still sees the entry.
      tracks_.set(std::move(key), Json(static_cast<std::int64_t>(carried_.size())));
      carried_.push_back(prev);
      return;
    }

    const Json* old_id = prev != nullptr ? prev->find("track_id") : nullptr;
    std::string id = old_id != nullptr && old_id->is_string() && !old_id->as_string().empty()
                         ? old_id->as_string()
                         : make_track_id(user_id_, key);
    JsonObject entry;
    entry.reserve(3);  // one of these per file: no spare capacity
    entry.set("file_size", Json(size));
    entry.set("mtime", Json(mtime));
    entry.set("track_id", Json(id));
    tracks_.set(std::move(key), Json(std::move(entry)));
    to_read_.push_back(ToRead{real_rel, size, mtime, std::move(id)});
    if (prev != nullptr) {
      ++changed_count_;
    } else {
      ++new_count_;
    }
  }

  // Everything of a record but what the tag reader gives.
  std::vector<TrackRecord> build_records() {
    std::vector<TrackRecord> records(to_read_.size());
    for (std::size_t i = 0; i < to_read_.size(); ++i) {
      ToRead& item = to_read_[i];
      TrackRecord& r = records[i];
      r.path = full_path(item.real_rel);
      // The URL names the file's real path, so a backslash in a name is sent as %5C and the
      // server returns that very file rather than one in a folder of that name.
      r.stream_url =
          base_url_ + "/" + file_server::url_path_encode(item.real_rel) + "?" + auth_query_;
      r.rel_path = std::move(item.real_rel);
      std::replace(r.rel_path.begin(), r.rel_path.end(), '\\', '/');
      r.file_size = item.file_size;
      r.mtime = item.mtime;
      r.track_id = std::move(item.track_id);
    }
    std::vector<ToRead>().swap(to_read_);
    return records;
  }

  void read_all_tags(std::vector<TrackRecord>& records);

  Json finish_state() {
    // tracks_ is ours and not const; its members are only reachable through const iterators,
    // and a second lookup per key would cost more than the whole copy.
    for (const auto& member : tracks_) {
      Json& slot = const_cast<Json&>(member.second);
      if (!slot.is_integer()) continue;
      const Json* source = carried_[static_cast<std::size_t>(slot.as_int())];
      // Each previous entry belongs to one key, and the new map holds each key once, so a
      // source is taken at most once and moving it is safe. When movable_ is set, `source`
      // points into the caller's non-const document.
      slot = movable_ != nullptr ? std::move(*const_cast<Json*>(source)) : *source;
    }
    JsonObject state;
    state.set("user_id", Json(user_id_));
    const Json* version = previous_.find("library_version");
    if (version == nullptr) {
      state.set("library_version", Json());
    } else if (movable_ != nullptr) {
      state.set("library_version", std::move(*const_cast<Json*>(version)));
    } else {
      state.set("library_version", *version);
    }
    state.set("tracks", Json(std::move(tracks_)));
    return Json(std::move(state));
  }

  const std::string& user_id_;
  const std::string& base_url_;
  const std::string& auth_query_;
  const ScanOptions& options_;
  const std::string root_;
  const Json& previous_;
  Json* movable_;  // the caller handed `previous` over; null when it is only read
  const JsonObject* previous_tracks_ = nullptr;

  JsonObject tracks_;                 // new tracks; carried entries hold an index first
  std::vector<const Json*> carried_;  // previous entries of unchanged files
  std::vector<ToRead> to_read_;       // new and changed files in walk order
  int new_count_ = 0;
  int changed_count_ = 0;
};

void apply_tags(TrackRecord& r, AudioFileInfo info, std::string& error) {
  const std::string_view name = std::string_view(r.path).substr(r.path.rfind('/') + 1);
  if (info.outcome == AudioFileInfo::Outcome::Error) error = std::move(info.error);
  AudioTags& t = info.tags;
  r.title = t.title.empty() ? file_name_stem(name) : std::move(t.title);
  r.artist = t.artist.empty() ? "Unknown" : std::move(t.artist);
  r.album = t.album.empty() ? "Unknown" : std::move(t.album);
  if (info.outcome == AudioFileInfo::Outcome::Read) r.duration_sec = t.duration_sec;
}

// Reads on a bounded pool; the calling thread prints the error lines strictly in walk order as
// the finished prefix grows, and redraws the progress line.
void Scan::read_all_tags(std::vector<TrackRecord>& records) {
  const std::size_t n = records.size();
  if (n == 0) return;
  const unsigned workers = static_cast<unsigned>(
      std::min<std::size_t>(options_.workers > 0 ? options_.workers : default_workers(), n));

  std::vector<std::string> errors(n);
  std::vector<unsigned char> done(n, 0);
  std::size_t finished = 0;
  std::exception_ptr failure;
  std::mutex mutex;
  std::condition_variable changed;
  std::atomic<std::size_t> next{0};

  const auto work = [&](const std::stop_token& stop) {
    try {
      while (!stop.stop_requested()) {
        const std::size_t i = next.fetch_add(1);
        if (i >= n) break;
        apply_tags(records[i], read_audio_file(records[i].path), errors[i]);
        bool last = false;
        {
          const std::lock_guard lock(mutex);
          done[i] = 1;
          last = ++finished == n;
        }
        // The printer polls, so a wake-up per file would only cost system calls.
        if (last) changed.notify_one();
      }
    } catch (...) {  // handed to the calling thread, which rethrows it
      {
        const std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
      changed.notify_one();
    }
  };

  ProgressLine progress(options_.progress_fd, n);
  std::size_t printed = 0;
  {
    std::vector<std::jthread> pool;  // joined on every way out of this block
    pool.reserve(workers);
    for (unsigned w = 0; w < workers; ++w) pool.emplace_back(work);
    while (printed < n) {
      std::size_t ready = printed;
      std::size_t finished_now = 0;
      {
        std::unique_lock lock(mutex);
        changed.wait_for(lock, std::chrono::milliseconds(100),
                         [&] { return finished == n || failure; });
        if (failure) break;
        while (ready < n && done[ready] != 0) ++ready;
        finished_now = finished;
      }
      for (; printed < ready; ++printed) {
        if (errors[printed].empty()) continue;
        progress.clear();
        out_line("Error reading tags from " + records[printed].path + ": " + errors[printed]);
      }
      progress.draw(finished_now);
    }
    for (auto& t : pool) t.request_stop();
  }
  if (failure) std::rethrow_exception(failure);
}

ScanResult scan(const std::string& user_id, const std::string& folder_path,
                const std::string& base_url, const std::string& auth_query, const Json& previous,
                Json* movable, const ScanOptions& options) {
  return Scan(user_id, folder_path, base_url, auth_query, previous, movable, options).run();
}

}  // namespace

std::string make_track_id(std::string_view user_id, std::string_view rel_path) {
  std::string text;
  text.reserve(user_id.size() + 1 + rel_path.size());
  text += user_id;
  text += ':';
  text += rel_path;
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    const Utf8Sequence seq = utf8_sequence_at(text, i);
    if (seq.valid) bytes.append(text, i, seq.length);  // bytes of no valid sequence are left out
    i += seq.length;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &digest_len, EVP_sha1(), nullptr) != 1) {
    throw std::runtime_error("SHA-1 digest failed");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string id(16, '0');
  for (std::size_t k = 0; k < 8; ++k) {
    id[2 * k] = HEX[digest[k] >> 4];
    id[2 * k + 1] = HEX[digest[k] & 0x0F];
  }
  return id;
}

std::string file_name_stem(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return std::string(name);
  const std::size_t first = name.find_first_not_of('.');
  if (first == std::string_view::npos || first > dot) return std::string(name);
  return std::string(name.substr(0, dot));
}

std::string absolute_folder_path(std::string_view folder_path) {
  std::string joined;
  if (folder_path.empty() || folder_path.front() != '/') {
    std::array<char, PATH_MAX> buf{};
    if (::getcwd(buf.data(), buf.size()) == nullptr) {
      throw std::system_error(errno, std::generic_category(), "getcwd");
    }
    joined = buf.data();
    joined += '/';
  }
  joined += folder_path;

  std::vector<std::string_view> parts;
  std::string_view rest = joined;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  if (parts.empty()) return "/";
  std::string out;
  for (const std::string_view part : parts) {
    out += '/';
    out += part;
  }
  return out;
}

Json track_record_json(const TrackRecord& r) {
  JsonObject o;
  o.set("title", Json(r.title));
  o.set("artist", Json(r.artist));
  o.set("album", Json(r.album));
  o.set("path", Json(r.path));
  o.set("rel_path", Json(r.rel_path));
  o.set("file_size", Json(r.file_size));
  o.set("mtime", Json(r.mtime));
  o.set("duration_sec", r.duration_sec ? Json(*r.duration_sec) : Json());
  o.set("track_id", Json(r.track_id));
  o.set("stream_url", Json(r.stream_url));
  return Json(std::move(o));
}

ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   const Json& previous, const ScanOptions& options) {
  return scan(user_id, folder_path, base_url, auth_query, previous, nullptr, options);
}

ScanResult scan_folder_incremental(const std::string& user_id, const std::string& folder_path,
                                   const std::string& base_url, const std::string& auth_query,
                                   Json&& previous, const ScanOptions& options) {
  return scan(user_id, folder_path, base_url, auth_query, previous, &previous, options);
}

}  // namespace agent
