#include "testing/loopback_receiver.h"

#include <curl/curl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/curl_handles.h"
#include "json/json.h"

namespace receiver {
namespace {

using agent::parse_json;
using testing::ElementsAre;
using testing::HasSubstr;

std::size_t keep_answer(char* data, std::size_t size, std::size_t count, void* out) {
  static_cast<std::string*>(out)->append(data, size * count);
  return size * count;
}

// POSTs `body` to the receiver; returns its answer's body.
std::string post(const LoopbackReceiver& r, const std::string& body) {
  const agent::CurlEasy h(curl_easy_init());
  const agent::CurlSlist headers(curl_slist_append(nullptr, "Content-Type: application/json"));
  std::string answer;
  curl_easy_setopt(h.get(), CURLOPT_URL, r.url().c_str());
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "*");
  curl_easy_setopt(h.get(), CURLOPT_HTTPHEADER, headers.get());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(h.get(), CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, keep_answer);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &answer);
  EXPECT_EQ(curl_easy_perform(h.get()), CURLE_OK);
  return answer;
}

// The end-to-end tests lean on the receiver's checks; these show that they can fail.
TEST(LoopbackReceiver, ShapeCheckFindsMisplacedMissingAndMistypedMembers) {
  const std::string record =
      R"({"title": "t", "artist": "a", "album": "b", "path": "/p", "rel_path": "p", "file_size": 1, )"
      R"("mtime": 2, "duration_sec": null, "track_id": "0123456789abcdef", "stream_url": "http://h/p?token=x"})";
  const std::string good = R"({"user_id": "u", "library": [)" + record + R"(], "library_version": 7, "replace": true})";
  EXPECT_THAT(receiver::check_submission_shape(parse_json(good)), ElementsAre());
  const std::pair<std::string, std::string> broken[] = {
      {R"("library_version": 7, "replace": true)", R"("replace": true, "library_version": 7)"},
      {R"(, "replace": true)", ""},
      {R"("library_version": 7)", R"("library_version": 7.5)"},
      {R"("track_id": "0123456789abcdef")", R"("track_id": "0123456789ABCDEF")"},
      {R"("stream_url": "http://h/p?token=x")", R"("stream_url": "http://h/p")"},
      {R"("duration_sec": null)", R"("duration_sec": "1.5")"},
      {R"(, "album": "b")", ""},
  };
  for (const auto& [from, to] : broken) {
    std::string doc = good;
    doc.replace(doc.find(from), from.size(), to);
    EXPECT_THAT(receiver::check_submission_shape(parse_json(doc)), testing::Not(ElementsAre())) << doc;
  }
}

// Submissions are checked a record at a time: a large one is too big to hold as one document.
// Wherever that check passes a body, the whole document must parse, hold no problem, and have
// the same records; where it cannot tell, it must say so and leave the body to the whole
// document's check.
TEST(LoopbackReceiver, CheckByRecordPassesOnlyWhatTheWholeDocumentPasses) {
  const auto record = [](const std::string& title) {
    return R"({"title": )" + title + R"(, "artist": "a", "album": "b", "path": "/p", "rel_path": "p", )"
           R"("file_size": 1, "mtime": 2, "duration_sec": 0.25, "track_id": "0123456789abcdef", )"
           R"("stream_url": "http://h/p?token=x"})";
  };
  const auto submission = [](const std::string& records) {
    return R"({"user_id": "u", "library": [)" + records + R"(], "library_version": 7, "replace": false})";
  };
  const std::string three = record(R"("one")") + ", " + record(R"("t\"w]}, {o")") + ", " +
                            record(R"("\u0074hree \\")");
  const std::string good[] = {
      submission(three),
      submission(""),
      submission(record(R"("x")")),
      " \n{\"user_id\":\"u\",\t\"library\" : [\r\n" + record(R"("y")") +
          "\n],\"library_version\":7,\"replace\":true}\n",
      R"({"\u0075ser_id": "u", "library": [], "library_version": -3, "replace": true})",
  };
  const auto agrees = [](const std::string& body, const receiver::RecordByRecord& found) {
    const agent::Json doc = parse_json(body);
    if (!receiver::check_submission_shape(doc).empty()) return false;
    const agent::JsonArray& records = doc.find("library")->as_array();
    if (found.tracks != records.size() ||
        found.first.size() != std::min<std::size_t>(2, records.size())) {
      return false;
    }
    for (std::size_t i = 0; i < found.first.size(); ++i) {
      if (!(found.first[i] == records[i])) return false;
    }
    return true;
  };
  for (const std::string& body : good) {
    receiver::RecordByRecord found;
    ASSERT_TRUE(receiver::check_submission_by_record(body, 2, found)) << body;
    EXPECT_TRUE(agrees(body, found)) << body;
  }
  // Every one-byte change, cut and addition at the end of a good body: passed only where the
  // whole check passes.
  const std::string base = submission(three);
  std::size_t passed = 0;
  for (std::size_t i = 0; i <= base.size(); ++i) {
    std::vector<std::string> changed = {base.substr(0, i),
                                        base.substr(0, i) + base.substr(std::min(i + 1, base.size()))};
    for (const char c : std::string_view("\"\\[]{},: x1\n\0", 14)) {
      std::string b = base;
      if (i < base.size()) {
        b[i] = c;
      } else {
        b += c;  // text after the document
      }
      changed.push_back(b);
    }
    for (const std::string& body : changed) {
      receiver::RecordByRecord found;
      if (!receiver::check_submission_by_record(body, 2, found)) continue;
      ++passed;
      try {
        EXPECT_TRUE(agrees(body, found)) << body;
      } catch (const agent::JsonError& e) {
        ADD_FAILURE() << "passed a body the whole reader refuses (" << e.what() << "): " << body;
      }
    }
  }
  EXPECT_GT(passed, 0u);  // changes inside a text or of space keep a body good
}

TEST(LoopbackReceiver, FetchesGoToLoopbackWhateverTheHost) {
  const std::pair<const char*, const char*> cases[] = {
      {"http://192.168.1.20:8765/a%20b.mp3?token=x", "http://127.0.0.1:8765/a%20b.mp3?token=x"},
      {"http://100.64.0.7:1/x", "http://127.0.0.1:1/x"},
      {"http://[fe80::1]:9/x", "http://127.0.0.1:9/x"},
      {"http://user@example.com/x?y", "http://127.0.0.1/x?y"},
      {"http://example.com:80", "http://127.0.0.1:80"},
  };
  for (const auto& [url, expected] : cases) EXPECT_EQ(receiver::on_loopback(url), expected);
}

// Each body is kept whole, in the order received, and seen by the callback, while the answer
// is made from what the receiver found in it: small and large bodies, one that is no JSON.
TEST(LoopbackReceiver, KeepsEveryBodyWholeAndAnswersWhatItFound) {
  const std::string record =
      R"({"title": "t", "artist": "a", "album": "b", "path": "/p", "rel_path": "p", "file_size": 1, )"
      R"("mtime": 2, "duration_sec": null, "track_id": "0123456789abcdef", "stream_url": "http://h/p?token=x"})";
  const auto submission = [&](std::size_t records) {
    std::string doc = R"({"user_id": "u", "library": [)";
    for (std::size_t i = 0; i < records; ++i) doc += (i > 0 ? ", " : "") + record;
    return doc + R"(], "library_version": 7, "replace": true})";
  };
  const struct {
    std::string body;
    const char* answer;
  } cases[] = {
      {submission(2), R"("received_tracks": 2)"},
      {"{not json", R"("received_tracks": 0)"},
      {submission(20000), R"("received_tracks": 20000)"},  // megabytes, in many pieces
      {submission(0), R"("received_tracks": 0, "fetched_stream_urls": 0, "problems": [])"},
  };
  ReceiverOptions options;
  options.fetch_count = 0;
  std::vector<std::string> seen;
  options.on_submission = [&](const Submission& s) { seen.push_back(s.body); };
  LoopbackReceiver r(std::move(options));
  r.start();
  for (const auto& c : cases) EXPECT_THAT(post(r, c.body), HasSubstr(c.answer)) << c.body.substr(0, 40);
  const std::vector<Submission> kept = r.submissions();
  ASSERT_EQ(kept.size(), std::size(cases));
  ASSERT_EQ(seen.size(), std::size(cases));
  for (std::size_t i = 0; i < kept.size(); ++i) {
    EXPECT_EQ(kept[i].body, cases[i].body) << i;
    EXPECT_EQ(seen[i], cases[i].body) << i;
    EXPECT_EQ(kept[i].status, 200) << i;
  }
  EXPECT_EQ(kept[2].tracks, 20000u);
  EXPECT_THAT(kept[1].shape_problems, ElementsAre(HasSubstr("not JSON")));
}

}  // namespace
}  // namespace receiver
