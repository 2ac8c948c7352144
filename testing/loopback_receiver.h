// A stand-in for the streaming service on 127.0.0.1: takes submissions, checks their shape,
// fetches the first stream URLs back while the agent waits for the answer (so the agent's
// file server is shown to answer), and answers with a short JSON summary.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "json/json.h"

namespace receiver {

struct Submission {
  std::string method;
  std::string path;
  std::string content_type;
  std::string user_agent;
  std::string body;                          // as received, unless bodies are not kept
  std::uint64_t body_size = 0;               // kept or not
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
  // False: each body is checked as it arrives (RecordStream) and let go, and Submission::body
  // stays empty. A body with anything wrong in it is then one problem, not told in the whole
  // document's words. Not with list_records.
  bool keep_bodies = true;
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

// check_submission_by_record's check made as the body arrives: each record is checked once it is
// whole and then let go, so that only the envelope (its library's items left out) and the record
// being received are ever held. A stand-in that holds and then reads half a gigabyte makes the
// agent wait for it longer than the agent took to send it.
class RecordStream {
 public:
  explicit RecordStream(std::size_t first_count) : first_count_(first_count) {}
  ~RecordStream();
  RecordStream(const RecordStream&) = delete;
  RecordStream& operator=(const RecordStream&) = delete;
  void feed(std::string_view bytes);
  // Once the whole body is fed: what check_submission_by_record says of it, and what it found.
  bool finish(RecordByRecord& found);
  std::uint64_t size() const noexcept { return size_; }

 private:
  // Where the byte being read lies: in the envelope, or in an array the envelope holds (a
  // submission holds one, its library) before an item, in one, or after one. An envelope with
  // another array fails its own check, so any array's items may be checked as records.
  enum class Place { Envelope, BeforeItem, InItem, AfterItem };
  void hand_over();    // the pending bytes to the scanning thread, started with the first
  void scan_chunks();  // the scanning thread
  void scan(std::string_view bytes);
  void take_item(std::string_view item);
  void check_batch();   // checks the batch on a thread of its own
  void take_checked();  // waits for the oldest batch being checked

  // Checking a record (reading it as a document) is several times slower than an agent writes
  // one: a body of 50 MB is checked by eight threads in step with its arrival.
  static constexpr std::size_t BATCH_BYTES = 1 << 20;
  static constexpr std::size_t MAX_BATCHES_CHECKING = 8;

  static constexpr std::size_t CHUNK_BYTES = 1 << 20;
  static constexpr std::size_t MAX_CHUNKS_WAITING = 8;

  const std::size_t first_count_;
  std::uint64_t size_ = 0;
  std::string pending_;  // fed, not yet handed to the scanning thread

  std::mutex chunks_mutex_;  // guards chunks_, spare_chunks_ and fed_all_
  std::condition_variable chunks_changed_;
  std::deque<std::string> chunks_;  // handed over, not yet scanned
  std::vector<std::string> spare_chunks_;
  bool fed_all_ = false;
  std::thread scanner_;
  // What follows is the scanning thread's while it runs, then finish()'s.
  std::string envelope_;  // the body without the library's items and the commas between them
  std::string item_;      // the start of an item whose end is yet to come
  std::string batch_;     // items after the first ones, not yet being checked
  std::vector<std::size_t> batch_ends_;  // where each of them ends in batch_
  struct CheckedBatch {
    std::optional<std::size_t> tracks;  // how many it held; nullopt when one is broken
    std::string items;                  // its memory, for a batch to come
  };
  std::deque<std::future<CheckedBatch>> checking_;
  std::vector<std::string> spare_;
  RecordByRecord found_;
  Place place_ = Place::Envelope;
  bool broken_ = false;
  bool after_comma_ = false;  // BeforeItem: an item must follow
  bool in_string_ = false;
  bool escaped_ = false;
  std::size_t depth_ = 0;  // of the envelope, or of the item while InItem
};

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
  // `streamed`: what checked the body as it came, when it was not kept.
  Submission handle(Submission request, RecordStream* streamed = nullptr);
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
