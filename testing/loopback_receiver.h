// A stand-in for the streaming service on 127.0.0.1: takes submissions, checks their shape,
// fetches the first stream URLs back while the agent waits for the answer (so the agent's
// file server is shown to answer), and answers with a short JSON summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "json/json.h"

namespace receiver {

struct Submission {
  std::string method;
  std::string path;
  std::string content_type;
  std::string user_agent;
  std::string body;                          // as received
  std::vector<std::string> shape_problems;   // empty when the document has the expected shape
  std::size_t tracks = 0;
  std::size_t fetched = 0;                   // stream URLs fetched back in full
  std::vector<std::string> fetch_problems;
  std::string summary;                       // lines for people, with no access token in them
  int status = 0;                            // the status it was answered with
};

// How the receiver answers a submission, once it has handled it.
enum class Answer {
  Summary,         // answer_status with the JSON summary
  RedirectToSelf,  // 307 to its own URL, every time: a redirect loop
  Redirect,        // redirect_status to moved_url(), which answers as Summary does
  CutShort,        // 200 announcing 1000 body bytes, then the connection closed after 10
  Huge,            // 200 with huge_body_bytes of "é" repeated
};

struct ReceiverOptions {
  int port = 0;                // 0: any free port
  int answer_status = 200;
  // Statuses for the first submissions, one each in order; the later ones get answer_status.
  std::vector<int> scripted_statuses;
  Answer answer = Answer::Summary;
  int redirect_status = 307;   // for Answer::Redirect
  std::size_t huge_body_bytes = std::size_t{256} << 20;
  std::size_t fetch_count = 3; // stream URLs fetched back per submission
  // How long to hold the answer once a submission is handled: the agent keeps serving while it
  // waits, which gives a load generator a window on its file server during a real run. The
  // receiver's end cuts a hold short.
  std::chrono::milliseconds hold{0};
  // PEM texts: speak HTTPS with this certificate instead of plain HTTP.
  std::string tls_cert_pem;
  std::string tls_key_pem;
  // Add a line per record to the summary: its key (rel_path) and title.
  bool list_records = false;
  // Called in the connection's thread once a submission has been handled.
  std::function<void(const Submission&)> on_submission;
};

// The problems of a submission document, as texts; empty when it has the members of a
// submission (user_id, library, library_version, replace, in this order) and every record the
// members of a track record, in order and of the right types.
std::vector<std::string> check_submission_shape(const agent::Json& doc);

// What check_submission_by_record found in a submission whose shape is right.
struct RecordByRecord {
  std::size_t tracks = 0;
  agent::JsonArray first;  // the first records, as many as were asked for
};

// The same check as check_submission_shape(parse_json(body)), a record at a time: true only
// when the body is a submission with nothing wrong in it, which the whole document's check
// would find without a problem, and then what it holds. False for anything else (broken JSON,
// a problem of shape, a second "library"): the whole document's reader and check then say
// what is wrong in their own words. A first run over a large library sends half a gigabyte,
// whose whole document takes five times that and most of the time the agent waits for its answer.
bool check_submission_by_record(std::string_view body, std::size_t first_count,
                                RecordByRecord& found);

// `url` with the value of every query parameter shown as "(hidden)": what the receiver prints
// and answers never holds an access token.
std::string without_query_values(const std::string& url);

// The same URL with its host replaced by 127.0.0.1: the agent's base URL may hold the
// machine's LAN address, and nothing may be sent there.
std::string on_loopback(const std::string& url);

class LoopbackReceiver {
 public:
  explicit LoopbackReceiver(ReceiverOptions options = {});
  ~LoopbackReceiver();
  LoopbackReceiver(const LoopbackReceiver&) = delete;
  LoopbackReceiver& operator=(const LoopbackReceiver&) = delete;

  // Binds 127.0.0.1 and serves in the background; throws std::runtime_error on failure.
  void start();
  int port() const noexcept { return port_; }
  std::string url() const;  // http(s)://127.0.0.1:{port}/streamer/api/submit-scan
  std::string moved_url() const;  // http(s)://127.0.0.1:{port}/streamer/api/moved
  std::vector<Submission> submissions() const;

 private:
  friend struct Dispatch;
  // Keeps the submission and returns a copy of it without the body, for the answer.
  Submission handle(Submission request);
  void hold_answer();

  ReceiverOptions options_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<Submission> submissions_;
  bool ending_ = false;
  std::condition_variable ending_changed_;
  struct Daemon;
  std::unique_ptr<Daemon> daemon_;
};

}  // namespace receiver
