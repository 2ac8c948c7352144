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
#include "base/in_shares.h"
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
  const std::size_t shares = base::shares_for(n, MIN_SHARE);
  if (shares <= 1) return records_size(records, links, 0, n);
  std::vector<std::uint64_t> sizes(shares, 0);
  // Shares are consecutive and each stops at its first failure: the earliest failing share's is
  // the failure of the first record that cannot be written, as one pass in order would throw.
  base::in_shares(shares, [&](std::size_t k) {
    sizes[k] = records_size(records, links, n * k / shares, n * (k + 1) / shares);
  });
  std::uint64_t size = 0;
  for (const std::uint64_t share : sizes) size += share;
  return size;
}

std::string status_error(const HttpAnswer& answer) {
  const char* kind = answer.status < 500 ? "Client Error" : "Server Error";
  return std::to_string(answer.status) + " " + kind + " for url: " + answer.final_url;
}

}  // namespace

// Writes the body's text on threads of its own, a few segments of records ahead of what is being
// sent, so that writing overlaps sending (and the service's reading) instead of preceding every
// slice of it. One thread writes the text of a large body more slowly than curl sends it, so
// several write consecutive segments, each handed to the reader in order as it is done.
class SubmissionBody::WriterAhead {
 public:
  WriterAhead(const SubmissionBody& body, std::size_t writers)
      : body_(body),
        segments_((body.records_.size() + SEGMENT_RECORDS - 1) / SEGMENT_RECORDS),
        slots_(std::min(SEGMENTS_AHEAD, std::max<std::size_t>(segments_, 1))) {
    writers = std::max<std::size_t>(1, std::min(writers, slots_.size()));
    threads_.reserve(writers);
    for (std::size_t k = 0; k < writers; ++k) {
      try {
        threads_.emplace_back([this](const std::stop_token& stop) { write(stop); });
      } catch (const std::system_error&) {
        if (threads_.empty()) throw;  // not one thread to be had
        break;                        // the ones running write every segment between them
      }
    }
  }
  ~WriterAhead() {
    for (std::jthread& t : threads_) t.request_stop();
    threads_.clear();  // joined, before anything the threads use goes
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
  // About 270 KB of text a segment; at most SEGMENTS_AHEAD of them are written and not yet sent.
  static constexpr std::size_t SEGMENT_RECORDS = 512;
  static constexpr std::size_t SEGMENTS_AHEAD = 8;

  struct Slot {
    std::string text;
    bool written = false;
    std::exception_ptr failure;
  };

  // Takes the next segment once it is written, handing the used one's memory back for reuse;
  // false after the last.
  bool next_block() {
    std::unique_lock lock(mutex_);
    if (block_.capacity() > 0) {
      block_.clear();
      spare_.push_back(std::move(block_));
      block_ = std::string();
    }
    offset_ = 0;
    if (sent_ == segments_) return false;
    Slot& slot = slots_[sent_ % slots_.size()];
    written_.wait(lock, [&] { return slot.written; });
    if (slot.failure) std::rethrow_exception(slot.failure);
    block_ = std::move(slot.text);
    slot = Slot();
    ++sent_;
    room_.notify_all();
    return true;
  }

  void write(const std::stop_token& stop) {
    std::string text;
    while (true) {
      std::size_t segment = 0;
      {
        std::unique_lock lock(mutex_);
        room_.wait(lock, stop, [&] {
          return claimed_ == segments_ || claimed_ < sent_ + slots_.size();
        });
        if (stop.stop_requested() || claimed_ == segments_) return;
        segment = claimed_++;
        if (!spare_.empty()) {
          text = std::move(spare_.back());
          spare_.pop_back();
        }
      }
      std::exception_ptr failure;
      try {
        write_segment(segment, text);
      } catch (...) {
        failure = std::current_exception();
      }
      {
        const std::lock_guard lock(mutex_);
        Slot& slot = slots_[segment % slots_.size()];
        slot.text = std::move(text);
        slot.failure = failure;
        slot.written = true;
      }
      written_.notify_one();
      text = std::string();
    }
  }

  void write_segment(std::size_t segment, std::string& text) const {
    const std::vector<TrackRecord>& records = body_.records_;
    const std::size_t begin = segment * SEGMENT_RECORDS;
    const std::size_t end = std::min(records.size(), begin + SEGMENT_RECORDS);
    text.clear();
    if (segment == 0) text = body_.head_;
    for (std::size_t i = begin; i < end; ++i) {
      if (i > 0) text += ", ";
      append_track_record_json(text, records[i], body_.links_);
    }
    if (end == records.size()) text += body_.tail_;
  }

  const SubmissionBody& body_;
  const std::size_t segments_;
  std::string block_;  // the one being sent, from offset_; the reader's own
  std::size_t offset_ = 0;

  std::mutex mutex_;  // guards what follows
  std::vector<Slot> slots_;          // segment s is written into slot s % size
  std::size_t claimed_ = 0;          // segments a writer has taken
  std::size_t sent_ = 0;             // segments the reader has taken
  std::vector<std::string> spare_;   // sent, their memory kept for the next
  std::condition_variable_any room_;
  std::condition_variable written_;

  std::vector<std::jthread> threads_;  // last: started once everything above is in place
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
    if (!ahead_) {
      ahead_ = std::make_unique<WriterAhead>(
          *this, std::min<std::size_t>(WRITERS_AHEAD, base::usable_cpus() - 1));
    }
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
