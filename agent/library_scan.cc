#include "agent/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <deque>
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

// "1234/10000 files, 850 files/s, 10 s left", redrawn in place on a terminal. While the walk
// still finds files, the count to read grows and no time left is shown.
class ProgressLine {
 public:
  explicit ProgressLine(int fd)
      : fd_(fd >= 0 && ::isatty(fd) == 1 ? fd : -1), start_(Clock::now()) {}
  ~ProgressLine() { clear(); }

  void draw(std::size_t done, std::size_t total, bool total_known) {
    if (fd_ < 0) return;
    const Clock::time_point now = Clock::now();
    if (shown_ && now - last_ < std::chrono::milliseconds(100)) return;
    last_ = now;
    const double secs = std::chrono::duration<double>(now - start_).count();
    std::string line = "\r\033[K🔍 Reading tags: " + std::to_string(done) + "/" +
                       std::to_string(total) + " files";
    if (done > 0 && secs > 0) {
      const double rate = static_cast<double>(done) / secs;
      line += ", " + std::to_string(static_cast<long long>(rate)) + " files/s";
      if (total_known) {
        line += ", " +
                std::to_string(static_cast<long long>(static_cast<double>(total - done) / rate)) +
                " s left";
      }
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
  Clock::time_point start_;
  Clock::time_point last_;
  bool shown_ = false;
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

// Reads the tags of new and changed files on a bounded pool of threads, fed by the walk as it
// goes, so that reading overlaps walking. Only the walking thread touches the records: readers
// get a copy of the path and hand back what they read, which the walking thread applies in walk
// order, printing the error lines in that order. At most WINDOW reads are in flight, so the
// memory for them stays small whatever the size of the library.
class TagReaders {
 public:
  TagReaders(std::vector<TrackRecord>& records, unsigned workers, int progress_fd)
      : records_(records), workers_(workers), progress_(progress_fd) {}
  TagReaders(const TagReaders&) = delete;
  TagReaders& operator=(const TagReaders&) = delete;

  // Queues the last record for reading; waits while the window is full.
  void add() {
    std::string path = records_.back().path;
    while (in_flight() >= WINDOW) take_finished(true);
    {
      const std::lock_guard lock(mutex_);
      jobs_.push_back(Job{std::move(path), {}, false});
    }
    if (pool_.empty()) {  // threads only for a scan that has something to read
      for (unsigned w = 0; w < workers_; ++w) {
        pool_.emplace_back([this](const std::stop_token& stop) { work(stop); });
      }
    }
    work_ready_.notify_one();
  }

  // Between directories: applies whatever has been read so far.
  void take_finished() { take_finished(false); }

  // After the walk: waits for every read and applies it.
  void finish() {
    {
      const std::lock_guard lock(mutex_);
      walk_over_ = true;
    }
    work_ready_.notify_all();
    while (in_flight() > 0) take_finished(true);
    for (std::jthread& t : pool_) t.join();
    progress_.clear();
  }

 private:
  static constexpr std::size_t WINDOW = 1024;

  struct Job {
    std::string path;
    AudioFileInfo info;
    bool done;
  };

  std::size_t in_flight() {
    const std::lock_guard lock(mutex_);
    return jobs_.size();
  }

  void work(const std::stop_token& stop) {
    try {
      for (;;) {
        Job* job = nullptr;
        {
          std::unique_lock lock(mutex_);
          work_ready_.wait(lock, stop, [&] { return next_ < jobs_.size() || walk_over_; });
          if (stop.stop_requested() || next_ == jobs_.size()) return;
          job = &jobs_[next_++];  // deque elements stay put while others come and go
        }
        AudioFileInfo info = read_audio_file(job->path);
        bool first = false;
        {
          const std::lock_guard lock(mutex_);
          job->info = std::move(info);
          job->done = true;
          first = job == &jobs_.front();
        }
        if (first) front_done_.notify_one();  // the walking thread only ever waits for that one
      }
    } catch (...) {  // handed to the walking thread, which rethrows it
      {
        const std::lock_guard lock(mutex_);
        if (!failure_) failure_ = std::current_exception();
      }
      front_done_.notify_one();
    }
  }

  // Takes the finished reads off the front (optionally waiting a little for the first one),
  // applies them to their records and prints their error lines.
  void take_finished(bool wait) {
    taken_.clear();
    {
      std::unique_lock lock(mutex_);
      if (wait) {
        front_done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
          return failure_ || (!jobs_.empty() && jobs_.front().done);
        });
      }
      if (failure_) std::rethrow_exception(failure_);
      while (!jobs_.empty() && jobs_.front().done) {
        taken_.push_back(std::move(jobs_.front()));
        jobs_.pop_front();
        --next_;
      }
    }
    for (Job& job : taken_) {
      TrackRecord& r = records_[applied_++];
      std::string error;
      apply_tags(r, std::move(job.info), error);
      if (error.empty()) continue;
      progress_.clear();
      out_line("Error reading tags from " + r.path + ": " + error);
    }
    if (!records_.empty()) progress_.draw(applied_, records_.size(), walk_over_);
  }

  std::vector<TrackRecord>& records_;
  const unsigned workers_;
  ProgressLine progress_;
  std::size_t applied_ = 0;  // records with their tags, a prefix of records_
  std::vector<Job> taken_;   // reused between calls

  std::mutex mutex_;  // guards what follows
  std::deque<Job> jobs_;  // reads in flight, oldest first; records_[applied_ + k] is jobs_[k]'s
  std::size_t next_ = 0;  // first job no reader has taken
  bool walk_over_ = false;
  std::exception_ptr failure_;
  std::condition_variable_any work_ready_;
  std::condition_variable front_done_;

  std::vector<std::jthread> pool_;  // last: stopped and joined before anything above goes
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
        movable_(movable),
        readers_(records_, options.workers > 0 ? options.workers : default_workers(),
                 options.progress_fd) {
    const Json* tracks = previous.find("tracks");
    if (tracks != nullptr && tracks->is_object()) {
      previous_tracks_ = &tracks->as_object();
      tracks_.reserve(previous_tracks_->size());
    }
  }

  ScanResult run() {
    out_line("🔍 Incremental scan of " + root_ + " ...");
    walk();
    readers_.finish();
    ScanResult result;
    result.records = std::move(records_);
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
      readers_.take_finished();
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
    tracks_.set(key, Json(std::move(entry)));
    records_.push_back(make_record(real_rel, std::move(key), size, mtime, std::move(id)));
    readers_.add();
    if (prev != nullptr) {
      ++changed_count_;
    } else {
      ++new_count_;
    }
  }

  // Everything of a record but what the tag reader gives.
  TrackRecord make_record(const std::string& real_rel, std::string key, std::int64_t size,
                          std::int64_t mtime, std::string track_id) const {
    TrackRecord r;
    r.path = full_path(real_rel);
    // The URL names the file's real path, so a backslash in a name is sent as %5C and the
    // server returns that very file rather than one in a folder of that name.
    r.stream_url = base_url_ + "/" + file_server::url_path_encode(real_rel) + "?" + auth_query_;
    r.rel_path = std::move(key);
    r.file_size = size;
    r.mtime = mtime;
    r.track_id = std::move(track_id);
    return r;
  }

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
  std::vector<TrackRecord> records_;  // new and changed files, in walk order
  TagReaders readers_;                // fills in records_ behind the walk
  int new_count_ = 0;
  int changed_count_ = 0;
};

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
