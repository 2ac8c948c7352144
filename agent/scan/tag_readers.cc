#include "agent/scan/tag_readers.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <string_view>
#include <thread>
#include <utility>

#include "base/output.h"

namespace agent {
namespace {

using Clock = std::chrono::steady_clock;

// What set_tag_read_pause_for_tests asked for, in microseconds.
std::atomic<std::int64_t> g_read_pause_us{0};

}  // namespace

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

void set_tag_read_pause_for_tests(std::chrono::microseconds pause) {
  g_read_pause_us.store(pause.count(), std::memory_order_relaxed);
}

RecordText TagReaders::text_of(const std::string& text) const {
  return texts_ != nullptr ? texts_->make(text) : RecordText(text);
}

// `text`, sharing the block of the text the previous record was given when it is the same:
// files come in walk order, a folder's at a time, and an album's files share its folder.
void TagReaders::set_shared(RecordText& field, RecordText& previous,
                            const std::string& text) const {
  if (previous.view() != text) previous = text_of(text);
  field = previous;
}

void TagReaders::apply_tags(TrackRecord& r, AudioFileInfo info, std::string& error) {
  if (info.outcome == AudioFileInfo::Outcome::Error) error = std::move(info.error);
  const AudioTags& t = info.tags;
  r.title = text_of(t.title);
  set_shared(r.artist, last_artist_, t.artist);
  set_shared(r.album, last_album_, t.album);
  if (info.outcome == AudioFileInfo::Outcome::Read) r.duration_sec = t.duration_sec;
}

TagReaders::TagReaders(std::vector<TrackRecord>& records, unsigned workers, int progress_fd,
                       TextPool* texts)
    : records_(records),
      workers_(workers),
      texts_(texts),
      progress_(std::make_unique<ProgressLine>(progress_fd)) {}

TagReaders::~TagReaders() = default;

void TagReaders::add() { add(std::string(records_.back().path.view())); }

void TagReaders::add(std::string path) {
  while (in_flight_ >= WINDOW) take_finished(Wait::HalfWindow);
  ++in_flight_;
  // Handed to the readers a batch at a time, at one turn of the lock: taking it for each file
  // kept the walking thread waiting for the readers' turns at it.
  unhanded_.push_back(std::move(path));
  if (unhanded_.size() >= MAX_BATCH) hand_over();
  if (pool_.empty()) {  // threads only for a scan that has something to read
    for (unsigned w = 0; w < workers_; ++w) {
      pool_.emplace_back([this](const std::stop_token& stop) { work(stop); });
    }
  }
}

void TagReaders::hand_over() {
  if (unhanded_.empty()) return;
  bool wake = false;
  {
    const std::lock_guard lock(mutex_);
    for (std::string& path : unhanded_) jobs_.push_back(Job{std::move(path), {}, false});
    // A reader is woken for a batch, not for each file: readers are quicker than the walk
    // feeds them, so waking one per file cost a system call and a context switch for every file
    // and kept the lock in turns among them all (15 readers made a first run of 10,000 files
    // slower than one reader did). Busy readers find more when they come back for it.
    wake = idle_ > 0 && jobs_.size() - next_ >= MAX_BATCH;
  }
  unhanded_.clear();
  if (wake) work_ready_.notify_one();
}

void TagReaders::finish() {
  hand_over();  // before the readers hear that the walk is over, which ends those with nothing
  {
    const std::lock_guard lock(mutex_);
    walk_over_ = true;
  }
  work_ready_.notify_all();
  while (in_flight_ > 0) take_finished(Wait::All);
  for (std::jthread& t : pool_) t.join();
  progress_->clear();
}

void TagReaders::work(const std::stop_token& stop) {
  try {
    std::vector<Job*> batch;
    std::vector<AudioFileInfo> read;
    for (;;) {
      batch.clear();
      read.clear();
      {
        std::unique_lock lock(mutex_);
        ++idle_;
        work_ready_.wait(lock, stop, [&] { return next_ < jobs_.size() || walk_over_; });
        --idle_;
        if (stop.stop_requested() || next_ == jobs_.size()) return;
        // A batch at a turn of the lock, as it was woken for.
        const std::size_t n = std::min(jobs_.size() - next_, MAX_BATCH);
        for (std::size_t k = 0; k < n; ++k) {
          batch.push_back(&jobs_[next_++]);  // deque elements stay put while others come and go
        }
      }
      const std::int64_t pause = g_read_pause_us.load(std::memory_order_relaxed);
      for (Job* job : batch) {
        if (pause > 0) std::this_thread::sleep_for(std::chrono::microseconds(pause));
        read.push_back(read_audio_file(job->path));
      }
      bool wake = false;
      {
        const std::lock_guard lock(mutex_);
        for (std::size_t k = 0; k < batch.size(); ++k) {
          batch[k]->info = std::move(read[k]);
          batch[k]->done = true;
        }
        done_ += batch.size();
        wake = jobs_.front().done && (done_ >= WINDOW / 2 || done_ == jobs_.size());
      }
      // The walking thread waits for a batch, not for each file: waking it per file would
      // cost a context switch per file.
      if (wake) batch_done_.notify_one();
    }
  } catch (...) {  // handed to the walking thread, which rethrows it
    {
      const std::lock_guard lock(mutex_);
      if (!failure_) failure_ = std::current_exception();
    }
    batch_done_.notify_one();
  }
}

// Takes the finished reads off the front (after waiting, at most a moment so that the progress
// line keeps moving, for half a window or for all of them), applies them to their records and
// prints their error lines.
void TagReaders::take_finished(Wait wait) {
  hand_over();  // what is waited for must be the readers' to read
  taken_.clear();
  {
    std::unique_lock lock(mutex_);
    if (wait != Wait::None) {
      // What is queued gets read while this thread waits, however little of it there is.
      if (idle_ > 0 && next_ < jobs_.size()) work_ready_.notify_all();
      batch_done_.wait_for(lock, std::chrono::milliseconds(100), [&] {
        if (failure_) return true;
        if (jobs_.empty() || !jobs_.front().done) return false;
        return wait == Wait::All ? done_ == jobs_.size() : done_ >= WINDOW / 2;
      });
    }
    if (failure_) std::rethrow_exception(failure_);
    while (!jobs_.empty() && jobs_.front().done) {
      taken_.push_back(std::move(jobs_.front()));
      jobs_.pop_front();
      --next_;
      --done_;
    }
  }
  in_flight_ -= taken_.size();
  for (Job& job : taken_) {
    TrackRecord& r = records_[applied_++];
    std::string error;
    apply_tags(r, std::move(job.info), error);
    if (error.empty()) continue;
    progress_->clear();
    base::out_line("Error reading tags from " + job.path + ": " + error);
  }
  // Only this thread writes walk_over_.
  if (!records_.empty()) progress_->draw(applied_, records_.size(), walk_over_);
}

}  // namespace agent
