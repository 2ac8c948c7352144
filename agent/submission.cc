#include "agent/submission.h"

#include <algorithm>
#include <cstring>
#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/cpus.h"
#include "base/output.h"
#include "base/utf8.h"
#include "agent/settings.h"

namespace agent {
namespace {

// How the ➡️ line shows a value, as a Python f-string would: True/False, nan, inf, raw text.
std::string display_value(const Json& v) {
  switch (v.kind()) {
    case Json::Kind::Null: return "None";
    case Json::Kind::Bool: return v.as_bool() ? "True" : "False";
    case Json::Kind::String: return v.as_string();
    case Json::Kind::Double: {
      std::string out;
      append_json_number(out, v.as_double(), true);
      if (out == "NaN") return "nan";
      if (out == "Infinity") return "inf";
      if (out == "-Infinity") return "-inf";
      return out;
    }
    default:
      // As the body carries it (a NaN inside shown, though the body then cannot be written).
      return write_shown_json(v);
  }
}

// The bytes of records [begin, end) as the body writes them, separators after the first record
// of the body included. Throws what writing the first record that cannot be written throws.
std::uint64_t records_size(const std::vector<TrackRecord>& records, const RecordLinks* links,
                           std::size_t begin, std::size_t end) {
  std::uint64_t size = 0;
  std::string piece;
  for (std::size_t i = begin; i < end; ++i) {
    piece.clear();
    append_track_record_json(piece, records[i], links);
    size += piece.size() + (i > 0 ? 2 : 0);  // ", "
  }
  return size;
}

// Counting the bytes is a whole extra writing of the body before its first byte can go, on the
// critical path between the scan and the service's answer; records are independent, so every
// CPU takes a share of them. Below a few thousand records the threads would cost more than they
// save.
std::uint64_t records_size(const std::vector<TrackRecord>& records, const RecordLinks* links) {
  constexpr std::size_t MIN_SHARE = 2048;
  const std::size_t n = records.size();
  const std::size_t shares =
      std::min<std::size_t>(base::usable_cpus(), std::max<std::size_t>(1, n / MIN_SHARE));
  if (shares <= 1) return records_size(records, links, 0, n);
  std::vector<std::uint64_t> sizes(shares, 0);
  std::vector<std::exception_ptr> failures(shares);
  const auto count = [&](std::size_t k) {
    try {
      sizes[k] = records_size(records, links, n * k / shares, n * (k + 1) / shares);
    } catch (...) {
      failures[k] = std::current_exception();
    }
  };
  {
    std::vector<std::jthread> helpers;
    helpers.reserve(shares - 1);
    for (std::size_t k = 1; k < shares; ++k) {
      try {
        helpers.emplace_back(count, k);
      } catch (const std::system_error&) {
        count(k);  // no thread to be had: this one counts that share too
      }
    }
    count(0);
  }
  // Shares are consecutive and each stops at its first failure: the earliest failing share's is
  // the failure of the first record that cannot be written, as one pass in order would throw.
  std::uint64_t size = 0;
  for (std::size_t k = 0; k < shares; ++k) {
    if (failures[k]) std::rethrow_exception(failures[k]);
    size += sizes[k];
  }
  return size;
}

std::string status_error(const HttpAnswer& answer) {
  const char* kind = answer.status < 500 ? "Client Error" : "Server Error";
  return std::to_string(answer.status) + " " + kind + " for url: " + answer.final_url;
}

}  // namespace

// Writes the body's text in blocks on a thread of its own, a few blocks ahead of what is being
// sent, so that writing overlaps sending (and the service's reading) instead of preceding every
// slice of it.
class SubmissionBody::WriterAhead {
 public:
  explicit WriterAhead(const SubmissionBody& body)
      : body_(body), thread_([this](const std::stop_token& stop) { write(stop); }) {}
  ~WriterAhead() {
    thread_.request_stop();
    thread_.join();  // before anything the thread uses goes
  }
  WriterAhead(const WriterAhead&) = delete;
  WriterAhead& operator=(const WriterAhead&) = delete;

  std::size_t read(char* out, std::size_t max) {
    std::size_t n = 0;
    while (n < max) {
      if (offset_ == block_.size() && !next_block()) break;
      const std::size_t k = std::min(max - n, block_.size() - offset_);
      std::memcpy(out + n, block_.data() + offset_, k);
      offset_ += k;
      n += k;
    }
    return n;
  }

 private:
  static constexpr std::size_t BLOCK = 128 * 1024;
  static constexpr std::size_t BLOCKS_AHEAD = 4;  // 512 KiB at most waiting to be sent

  // Takes the next written block, handing the used one back for reuse; false at the end.
  bool next_block() {
    std::unique_lock lock(mutex_);
    if (block_.capacity() > 0) {
      block_.clear();
      spare_.push_back(std::move(block_));
      block_ = std::string();
    }
    offset_ = 0;
    room_.notify_one();
    written_.wait(lock, [&] { return !ready_.empty() || over_ || failure_; });
    if (failure_) std::rethrow_exception(failure_);
    if (ready_.empty()) return false;
    block_ = std::move(ready_.front());
    ready_.pop_front();
    room_.notify_one();
    return true;
  }

  void write(const std::stop_token& stop) {
    try {
      std::string block;
      block.reserve(BLOCK + BLOCK / 4);
      block = body_.head_;
      const std::vector<TrackRecord>& records = body_.records_;
      for (std::size_t i = 0; i < records.size(); ++i) {
        if (i > 0) block += ", ";
        append_track_record_json(block, records[i], body_.links_);
        if (block.size() >= BLOCK && !hand_over(block, stop)) return;
      }
      block += body_.tail_;
      if (!hand_over(block, stop)) return;
      const std::lock_guard lock(mutex_);
      over_ = true;
    } catch (...) {
      const std::lock_guard lock(mutex_);
      failure_ = std::current_exception();
    }
    written_.notify_one();
  }

  // Queues `block` once there is room and gives back an empty one; false when told to stop.
  bool hand_over(std::string& block, const std::stop_token& stop) {
    std::unique_lock lock(mutex_);
    if (!room_.wait(lock, stop, [&] { return ready_.size() < BLOCKS_AHEAD; })) return false;
    ready_.push_back(std::move(block));
    if (!spare_.empty()) {
      block = std::move(spare_.back());
      spare_.pop_back();
    } else {
      block = std::string();
      block.reserve(BLOCK + BLOCK / 4);
    }
    block.clear();
    written_.notify_one();
    return true;
  }

  const SubmissionBody& body_;
  std::string block_;       // the one being sent, from offset_; the reader's own
  std::size_t offset_ = 0;

  std::mutex mutex_;  // guards what follows
  std::deque<std::string> ready_;   // written, not yet sent, oldest first
  std::vector<std::string> spare_;  // sent, their memory kept for the next
  bool over_ = false;               // the tail is in ready_ or sent
  std::exception_ptr failure_;
  std::condition_variable_any room_;
  std::condition_variable written_;

  std::jthread thread_;  // last: started once everything above is in place
};

SubmissionBody::SubmissionBody(const std::string& user_id,
                               const std::vector<TrackRecord>& records,
                               const Json& library_version, bool replace,
                               const RecordLinks* links)
    : records_(records), links_(links) {
  // The version first, so that a non-finite one fails before the large part is written.
  const std::string version = write_compact_json(library_version);
  head_ = "{\"user_id\": ";
  append_json_string(head_, user_id);
  head_ += ", \"library\": [";
  tail_ = "], \"library_version\": " + version + ", \"replace\": " +
          (replace ? "true" : "false") + "}";
  size_ = head_.size() + tail_.size() + records_size(records_, links_);
  // A thread only where there is enough to write for it to pay off and a CPU to run it on.
  write_ahead_ = records_.size() >= WRITE_AHEAD_RECORDS && base::usable_cpus() > 1;
  rewind();
}

SubmissionBody::~SubmissionBody() = default;

std::size_t SubmissionBody::read(char* out, std::size_t max) {
  if (write_ahead_) {
    if (!ahead_) ahead_ = std::make_unique<WriterAhead>(*this);
    return ahead_->read(out, max);
  }
  std::size_t n = 0;
  while (n < max) {
    if (offset_ == piece_.size() && !next_piece()) break;
    const std::size_t k = std::min(max - n, piece_.size() - offset_);
    std::memcpy(out + n, piece_.data() + offset_, k);
    offset_ += k;
    n += k;
  }
  return n;
}

void SubmissionBody::rewind() {
  ahead_.reset();
  piece_ = head_;
  offset_ = 0;
  next_record_ = 0;
  tail_sent_ = false;
}

void SubmissionBody::write_record(std::size_t i) {
  piece_.clear();
  if (i > 0) piece_ += ", ";
  append_track_record_json(piece_, records_[i], links_);
}

bool SubmissionBody::next_piece() {
  if (next_record_ < records_.size()) {
    write_record(next_record_++);
  } else if (!tail_sent_) {
    piece_ = tail_;
    tail_sent_ = true;
  } else {
    return false;  // the tail stays used up
  }
  offset_ = 0;
  return true;
}

std::string submission_body(const std::string& user_id, const std::vector<TrackRecord>& records,
                            const Json& library_version, bool replace) {
  SubmissionBody source(user_id, records, library_version, replace);
  std::string body(source.size(), '\0');
  body.resize(source.read(body.data(), body.size()));
  return body;
}

void send_submission(const std::string& url, const std::string& user_id,
                     const std::vector<TrackRecord>& records, const Json& library_version,
                     bool replace, const PostOptions& post, const RecordLinks* links) {
  base::out_line("➡️ POST " + url + " with " + std::to_string(records.size()) + " tracks (replace=" +
           (replace ? "True" : "False") + ", version=" + display_value(library_version) + ")");
  try {
    SubmissionBody body(user_id, records, library_version, replace, links);
    const HttpAnswer answer = http_post_json(url, body, post);
    base::out_line("✅ Server response: " + std::to_string(answer.status));
    base::out_line("   Body: " + base::utf8_prefix(answer.body_start, BODY_TEXT_CODE_POINTS));
    if (answer.status >= 400 && answer.status <= 599) throw HttpPostError(status_error(answer));
  } catch (const HttpPostCancelled&) {
    throw;  // a stop, not a failure
  } catch (const std::exception& e) {
    base::out_line(std::string("❌ Error sending to server: ") + e.what());
    throw;
  }
}

void send_to_server(const std::string& user_id, const std::vector<TrackRecord>& records,
                    const Json& library_version, bool replace, const PostOptions& post) {
  send_submission(read_settings().server_url, user_id, records, library_version, replace, post);
}

}  // namespace agent
