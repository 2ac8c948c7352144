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
  // The unedited document must pass first, or the failures below could come from something other
  // than the edit.
  EXPECT_THAT(receiver::check_submission_shape(parse_json(good)), ElementsAre());
  // Each pair is text to find and its replacement, breaking one rule at a time: 7 becomes 7.5, for
  // instance, so a number that isn't whole must be reported.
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
    // Every search text must stay verbatim in the good document: a miss gives npos, and replace
    // then throws std::out_of_range.
    doc.replace(doc.find(from), from.size(), to);
    EXPECT_THAT(receiver::check_submission_shape(parse_json(doc)), testing::Not(ElementsAre())) << doc;
  }
}

std::string checked_record(const std::string& title) {
  return R"({"title": )" + title +
         R"(, "artist": "a", "album": "b", "path": "/p", "rel_path": "p", )"
         R"("file_size": 1, "mtime": 2, "duration_sec": 0.25, "track_id": "0123456789abcdef", )"
         R"("stream_url": "http://h/p?token=x"})";
}

std::string checked_submission(const std::string& records) {
  return R"({"user_id": "u", "library": [)" + records +
         R"(], "library_version": 7, "replace": false})";
}

// Three records, one with brackets, braces and an escaped quote in a text.
std::string three_records() {
  return checked_record(R"("one")") + ", " + checked_record(R"("t\"w]}, {o")") + ", " +
         checked_record(R"("\u0074hree \\")");
}

std::vector<std::string> good_submissions() {
  return {
      checked_submission(three_records()),
      checked_submission(""),
      checked_submission(checked_record(R"("x")")),
      " \n{\"user_id\":\"u\",\t\"library\" : [\r\n" + checked_record(R"("y")") +
          "\n],\"library_version\":7,\"replace\":true}\n",
      R"({"\u0075ser_id": "u", "library": [], "library_version": -3, "replace": true})",
  };
}

// Every one-byte change, cut and addition at the end of `base`.
std::vector<std::string> changed_bodies(const std::string& base) {
  std::vector<std::string> changed;
  for (std::size_t i = 0; i <= base.size(); ++i) {
    changed.push_back(base.substr(0, i));
    changed.push_back(base.substr(0, i) + base.substr(std::min(i + 1, base.size())));
    for (const char c : std::string_view("\"\\[]{},: x1\n\0", 14)) {
      std::string b = base;
      if (i < base.size()) {
        b[i] = c;
      } else {
        b += c;  // text after the document
      }
      changed.push_back(b);
    }
  }
  return changed;
}

bool same_found(const receiver::RecordByRecord& a, const receiver::RecordByRecord& b) {
  if (a.tracks != b.tracks || a.first.size() != b.first.size()) return false;
  for (std::size_t i = 0; i < a.first.size(); ++i) {
    if (!(a.first[i] == b.first[i])) return false;
  }
  return true;
}

// Submissions are checked a record at a time: a large one is too big to hold as one document.
// Wherever that check passes a body, the whole document must parse, hold no problem, and have
// the same records; where it cannot tell, it must say so and leave the body to the whole
// document's check.
TEST(LoopbackReceiver, CheckByRecordPassesOnlyWhatTheWholeDocumentPasses) {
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
  for (const std::string& body : good_submissions()) {
    receiver::RecordByRecord found;
    ASSERT_TRUE(receiver::check_submission_by_record(body, 2, found)) << body;
    EXPECT_TRUE(agrees(body, found)) << body;
  }
  // Passed only where the whole check passes.
  std::size_t passed = 0;
  for (const std::string& body : changed_bodies(checked_submission(three_records()))) {
    receiver::RecordByRecord found;
    if (!receiver::check_submission_by_record(body, 2, found)) continue;
    ++passed;
    try {
      EXPECT_TRUE(agrees(body, found)) << body;
    } catch (const agent::JsonError& e) {
      ADD_FAILURE() << "passed a body the whole reader refuses (" << e.what() << "): " << body;
    }
  }
  EXPECT_GT(passed, 0u);  // changes inside a text or of space keep a body good
}

// The check made as a body arrives says what the check of the held body says, and finds the
// same records, whatever pieces the body comes in: whole, a byte at a time, or cut anywhere.
TEST(LoopbackReceiver, CheckAsTheBodyArrivesSaysWhatTheHeldBodysCheckSays) {
  std::vector<std::string> bodies = good_submissions();
  const std::vector<std::string> changed = changed_bodies(checked_submission(three_records()));
  bodies.insert(bodies.end(), changed.begin(), changed.end());
  const std::string tail = R"("library_version": 7, "replace": false})";
  bodies.push_back(R"({"user_id": "u", "library": [], "library": [], )" + tail);
  bodies.push_back(R"({"user_id": ["u"], "library": [], )" + tail);
  bodies.push_back(R"({"user_id": "u", "library": [1], )" + tail);
  const std::string one = checked_record(R"("x")");
  for (const std::string& records : {one + ",", ", " + one, one + " " + one, one + ",," + one}) {
    bodies.push_back(checked_submission(records));  // commas out of place
  }
  std::size_t passed = 0;
  for (const std::string& body : bodies) {
    receiver::RecordByRecord held;
    const bool expected = receiver::check_submission_by_record(body, 2, held);
    passed += expected ? 1 : 0;
    const std::size_t pieces[] = {body.size() + 1, 1, 7, 50};
    for (const std::size_t piece : pieces) {
      receiver::RecordStream stream(2);
      for (std::size_t at = 0; at < body.size(); at += piece) {
        stream.feed(std::string_view(body).substr(at, piece));
      }
      receiver::RecordByRecord found;
      ASSERT_EQ(stream.finish(found), expected) << "pieces of " << piece << ": " << body;
      EXPECT_EQ(stream.size(), body.size());
      if (expected) {
        EXPECT_TRUE(same_found(found, held)) << body;
      }
    }
  }
  EXPECT_GT(passed, 10u);
}

// A body larger than the batches checked on threads of their own, and than the batches allowed
// in flight: every record counted, and one broken record anywhere fails it.
TEST(LoopbackReceiver, CheckAsTheBodyArrivesCountsEveryBatchAndFindsABrokenRecordInAny) {
  std::string records;
  const std::size_t count = 80000;  // about 20 MB
  std::vector<std::size_t> starts;
  // Among plain titles, some that the quick search for a record's end leaves to the reading
  // byte by byte (an escaped quote, a bracket, an escaped backslash) and one it takes (a brace
  // in a text, beside a \u escape), wherever the pieces fed and the chunks handed on cut them.
  const std::string titles[] = {R"("t\"w]}, {o")", R"("\u0074hree \\")", R"("caf\u00e9 }")"};
  for (std::size_t i = 0; i < count; ++i) {
    if (i > 0) records += ", ";
    starts.push_back(records.size());
    records += checked_record(i % 7 == 0 ? titles[i / 7 % 3] : "\"" + std::to_string(i) + "\"");
  }
  for (const std::size_t broken : {count, std::size_t{3}, count / 2, count - 1}) {
    std::string body = checked_submission(records);
    const std::size_t offset = body.find('[') + 1;
    if (broken < count) body.replace(offset + starts[broken] + 1, 7, "\"titel\"");
    receiver::RecordStream stream(2);
    for (std::size_t at = 0; at < body.size(); at += 65536) {
      stream.feed(std::string_view(body).substr(at, 65536));
    }
    receiver::RecordByRecord found;
    ASSERT_EQ(stream.finish(found), broken == count) << "broken record " << broken;
    if (broken == count) {
      EXPECT_EQ(found.tracks, count);
      ASSERT_EQ(found.first.size(), 2u);
      EXPECT_EQ(found.first[1], parse_json(checked_record("\"1\"")));
    }
  }
  // A body cut short (the agent gone mid-way): the stream goes unfinished, and its threads with it.
  const std::string body = checked_submission(records);
  receiver::RecordStream cut(2);
  cut.feed(std::string_view(body).substr(0, body.size() / 2));
}

TEST(LoopbackReceiver, FetchesGoToLoopbackWhateverTheHost) {
  // Port, path and query survive, while user info goes with the host; the colons inside [fe80::1]
  // must not be taken for the port's.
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
