// The submission: its body, streamed record by record, and the POST that sends it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "agent/http_post.h"
#include "json/json.h"
#include "agent/scan/track_record.h"

namespace agent {

// The submission body as it is sent: the envelope's head, the records one at a time, its tail.
// Only one record's text is held at once (a few segments of them while a large body is written
// ahead), so a first run over a large library never holds the whole document beside its records
// (half as much memory again as everything else). Every record is written once up front to
// count the bytes, so a non-finite number throws JsonError from the constructor, before
// anything is sent. `records` must outlive it.
class SubmissionBody : public BodySource {
 public:
  // `links`, when not null, makes the records' empty paths and stream URLs (see RecordLinks)
  // and must outlive it too.
  SubmissionBody(const std::string& user_id, const std::vector<TrackRecord>& records,
                 const Json& library_version, bool replace, const RecordLinks* links = nullptr);
  ~SubmissionBody() override;
  SubmissionBody(const SubmissionBody&) = delete;
  SubmissionBody& operator=(const SubmissionBody&) = delete;
  std::uint64_t size() const override { return size_; }
  std::size_t read(char* out, std::size_t max) override;
  void rewind() override;

 private:
  class WriterAhead;

  void write_record(std::size_t i);
  bool next_piece();

  const std::vector<TrackRecord>& records_;
  const RecordLinks* links_;
  std::string head_;
  std::string tail_;
  std::uint64_t size_ = 0;
  std::string piece_;  // the bytes being sent, from offset_
  std::size_t offset_ = 0;
  std::size_t next_record_ = 0;
  bool tail_sent_ = false;
  // With many records and more than one CPU, the text is written on threads of their own while
  // what they wrote before is sent; null otherwise, or before the first read.
  static constexpr std::size_t WRITE_AHEAD_RECORDS = 4096;
  static constexpr std::size_t WRITERS_AHEAD = 3;
  bool write_ahead_ = false;
  std::unique_ptr<WriterAhead> ahead_;
};

// The submission body on one line: {"user_id": ..., "library": [...], "library_version": ...,
// "replace": ...}: all of SubmissionBody's bytes in one string. Throws JsonError for a
// non-finite number.
std::string submission_body(const std::string& user_id, const std::vector<TrackRecord>& records,
                            const Json& library_version, bool replace);

// Prints the "➡️ POST" line, posts the submission to `url`, prints the status and the start of
// the body. On any failure (including a 4xx or 5xx status) prints
// "❌ Error sending to server: {error}" and throws; an exchange cancelled through
// PostOptions::cancelled throws HttpPostCancelled without that line, since it is no failure.
void send_submission(const std::string& url, const std::string& user_id,
                     const std::vector<TrackRecord>& records, const Json& library_version,
                     bool replace, const PostOptions& post = {},
                     const RecordLinks* links = nullptr);

// send_submission to SERVER_URL, read from the environment at this call; a run passes its own
// settings' URL to send_submission instead.
void send_to_server(const std::string& user_id, const std::vector<TrackRecord>& records,
                    const Json& library_version, bool replace, const PostOptions& post = {});

}  // namespace agent
