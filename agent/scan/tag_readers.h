// Tag reading for the scan: new and changed files are read on a bounded pool of threads while
// the walk goes on, and the results come back in walk order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/scan/audio_tags.h"
#include "agent/scan/track_record.h"

namespace agent {

class ProgressLine;

// For tests: every read waits this long first, so that a scan of a few thousand small files is
// still under way when a test stops it; zero (the default) removes the wait.
void set_tag_read_pause_for_tests(std::chrono::microseconds pause);

// Reads the tags of new and changed files on a bounded pool of threads, fed by the walk as it
// goes, so that reading overlaps walking. Only the walking thread touches the records: readers
// get a copy of the path and hand back what they read, which the walking thread applies in walk
// order (title, artist, album as read, empty when absent, and duration), printing the "Error reading tags
// from ..." lines in that order. At most WINDOW reads are in flight, so the memory for them stays
// small whatever the size of the library. A failure of a reader thread is rethrown on the
// walking thread.
class TagReaders {
 public:
  // `records` is the walk's list; `progress_fd` as in ScanOptions. The tags' texts come from
  // `texts` when it is not null: it is the walking thread's too, and must outlive the readers.
  TagReaders(std::vector<TrackRecord>& records, unsigned workers, int progress_fd,
             TextPool* texts = nullptr);
  ~TagReaders();
  TagReaders(const TagReaders&) = delete;
  TagReaders& operator=(const TagReaders&) = delete;

  // Queues the last record of the list for reading; waits while the window is full.
  void add();
  // The same for a record that leaves its path empty: the file at `path`.
  void add(std::string path);
  // Between directories: applies whatever has been read so far.
  void take_finished() { take_finished(Wait::None); }
  // After the walk: waits for every read and applies it.
  void finish();

 private:
  static constexpr std::size_t WINDOW = 1024;
  // The most reads a reader takes at one turn of the lock (see work), and how many must wait
  // before an idle reader is woken for them. Readers keep up with the walk, so a reader is woken
  // for nearly every batch, at a cost to the walking thread: with 16, a first run over 1,000,000
  // files spent a fifth of that thread's time waking them and took 7.5 s, 6.4 s with 64 (100,000
  // files: 0.76 s and 0.65 s; 10,000 files and a 1% change: the same).
  static constexpr std::size_t MAX_BATCH = 64;

  struct Job {
    std::string path;
    AudioFileInfo info;
    bool done;
  };

  enum class Wait { None, HalfWindow, All };

  // The tags as read, empty ones included: what stands in for a missing tag is the scan's
  // policy.
  void apply_tags(TrackRecord& r, AudioFileInfo info, std::string& error);
  // Puts the files added since the last call on the readers' queue.
  void hand_over();
  void work(const std::stop_token& stop);
  void take_finished(Wait wait);

  // A text of a tag as the records hold it.
  RecordText text_of(const std::string& text) const;
  void set_shared(RecordText& field, RecordText& previous, const std::string& text) const;

  std::vector<TrackRecord>& records_;
  const unsigned workers_;
  TextPool* const texts_;
  std::unique_ptr<ProgressLine> progress_;
  std::size_t applied_ = 0;  // records with their tags, a prefix of records_
  std::vector<Job> taken_;   // reused between calls
  std::vector<std::string> unhanded_;  // added, not yet on jobs_: after all of jobs_ in order
  std::size_t in_flight_ = 0;          // added and not yet applied
  RecordText last_artist_;   // the last record's, for the next one to share
  RecordText last_album_;

  std::mutex mutex_;  // guards what follows
  std::deque<Job> jobs_;  // reads in flight, oldest first; records_[applied_ + k] is jobs_[k]'s
  std::size_t next_ = 0;  // first job no reader has taken
  std::size_t done_ = 0;  // jobs read and not yet taken off
  unsigned idle_ = 0;     // readers waiting for work
  bool walk_over_ = false;
  std::exception_ptr failure_;
  std::condition_variable_any work_ready_;
  std::condition_variable batch_done_;

  std::vector<std::jthread> pool_;  // last: stopped and joined before anything above goes
};

}  // namespace agent
