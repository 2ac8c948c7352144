#include "agent/submission.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "agent/scan/track_record.h"
#include "file_server/url_path.h"
#include "json/json.h"

namespace agent {
namespace {

TEST(SubmissionBody, IsOneCompactLineInMemberOrder) {
  TrackRecord rec;
  rec.title = "Tïtle";
  rec.artist = "A";
  rec.album = "B";
  rec.path = "/m/x.mp3";
  rec.rel_path = "x.mp3";
  rec.file_size = 3;
  rec.mtime = 4;
  rec.duration_sec = 1.5;
  rec.track_id = "0123456789abcdef";
  rec.stream_url = "http://h:1/x.mp3?token=t";
  const std::string one =
      "{\"title\": \"T\\u00eftle\", \"artist\": \"A\", \"album\": \"B\", \"path\": \"/m/x.mp3\", "
      "\"rel_path\": \"x.mp3\", \"file_size\": 3, \"mtime\": 4, \"duration_sec\": 1.5, "
      "\"track_id\": \"0123456789abcdef\", \"stream_url\": \"http://h:1/x.mp3?token=t\"}";
  EXPECT_EQ(submission_body("u", {rec, rec}, Json(7), false),
            "{\"user_id\": \"u\", \"library\": [" + one + ", " + one +
                "], \"library_version\": 7, \"replace\": false}");
  EXPECT_EQ(submission_body("u", {}, Json(7), true),
            "{\"user_id\": \"u\", \"library\": [], \"library_version\": 7, \"replace\": true}");
  rec.duration_sec = std::numeric_limits<double>::infinity();
  EXPECT_THROW(submission_body("u", {rec}, Json(7), true), JsonError);
}

// The body writes records straight from their fields; the record's Json form is what it must
// match, for every kind of value a field can hold.
TEST(SubmissionBody, WritesEachRecordAsItsJsonFormWould) {
  TrackRecord plain;
  plain.title = "T";
  plain.track_id = "0123456789abcdef";
  TrackRecord odd = plain;
  odd.title = "Caf\xc3\xa9 \"quoted\" \\ \n\x01";
  odd.artist = "\xf0\x9f\x8e\xb5";
  odd.album = "bad \xff\xc3 bytes";
  odd.path = "/m/Caf\xc3\xa9/\xff.mp3";
  odd.rel_path = "Caf\xc3\xa9/\xff.mp3";
  odd.file_size = std::numeric_limits<std::int64_t>::max();
  odd.mtime = -86399;
  odd.stream_url = "http://h:1/Caf%C3%A9/%FF.mp3?token=t";
  std::vector<TrackRecord> records{plain, odd};
  for (const double d : {0.0, 1e-05, 1.5, 123456789.25, 1e16}) {
    records.push_back(odd);
    records.back().duration_sec = d;
  }
  std::string expected;
  for (const TrackRecord& r : records) {
    expected += (expected.empty() ? "" : ", ") + write_compact_json(track_record_json(r));
  }
  const std::string body = submission_body("u", records, Json(7), false);
  const std::string head = "{\"user_id\": \"u\", \"library\": [";
  ASSERT_EQ(body.substr(0, head.size()), head);
  EXPECT_EQ(body.substr(head.size(), expected.size()), expected);
}

// curl takes the body in slices of its own choosing and rewinds it for a 307 or 308: any slice
// size, and a rewind from anywhere, must give the same bytes.
TEST(SubmissionBody, GivesTheSameBytesInAnySlicesAndAfterARewind) {
  std::vector<TrackRecord> records(3);
  for (std::size_t i = 0; i < records.size(); ++i) {
    records[i].title = "Song " + std::to_string(i);
    records[i].path = "/m/" + std::to_string(i) + ".mp3";
    records[i].track_id = "0123456789abcdef";
  }
  const std::string whole = submission_body("u", records, Json(7), false);
  for (const std::size_t slice : {std::size_t{1}, std::size_t{7}, std::size_t{65536}}) {
    SubmissionBody body("u", records, Json(7), false);
    ASSERT_EQ(body.size(), whole.size());
    std::string got(whole.size() / 2, '\0');  // half, then a rewind, then all of it
    got.resize(body.read(got.data(), got.size()));
    ASSERT_EQ(got, whole.substr(0, got.size()));
    body.rewind();
    got.clear();
    std::string buf(slice, '\0');
    while (const std::size_t n = body.read(buf.data(), buf.size())) got.append(buf, 0, n);
    EXPECT_EQ(got, whole) << "slices of " << slice;
    EXPECT_EQ(body.read(buf.data(), buf.size()), 0u);
  }
}

// A body of thousands of records is counted in shares, one per CPU: the size must be the bytes
// sent to the last one, with records that make their path and stream URL from the links or hold
// their own, and a record that cannot be written fails the body before anything is sent,
// wherever it lies.
TEST(SubmissionBody, CountsALargeBodyAsExactlyTheBytesItSends) {
  const RecordLinks links{"/m\xc3\xbcsic", "http://h:1", "token=t"};
  std::vector<TrackRecord> lean(9000);
  for (std::size_t i = 0; i < lean.size(); ++i) {
    TrackRecord& r = lean[i];
    // Texts of varying length and escaping, so that no two shares weigh the same.
    r.title = std::string(i % 37, 'x') + (i % 3 == 0 ? "\xc3\xa9 \"q\"" : "");
    r.artist = i % 5 == 0 ? "" : "A\n" + std::to_string(i);
    r.rel_path = "Caf\xc3\xa9 " + std::to_string(i % 97) + "/" + std::to_string(i) + " #.mp3";
    r.file_size = static_cast<std::int64_t>(i) * 1000;
    r.mtime = 1700000000 + static_cast<std::int64_t>(i);
    if (i % 4 != 0) r.duration_sec = 0.25 * static_cast<double>(i);
    r.track_id = "0123456789abcdef";
  }
  // The same records holding their own path and stream URL, as the generic scan makes them.
  std::vector<TrackRecord> whole = lean;
  for (TrackRecord& r : whole) {
    r.path = links.root + "/" + r.rel_path;
    r.stream_url = file_server::file_url(links.base_url, r.rel_path, links.auth_query);
  }
  const std::string expected = submission_body("u", whole, Json(7), true);
  struct Case {
    const char* name;
    const std::vector<TrackRecord>* records;
    const RecordLinks* links;
  };
  for (const Case& c : {Case{"own paths", &whole, nullptr}, Case{"from links", &lean, &links},
                        Case{"own paths, links unused", &whole, &links}}) {
    SubmissionBody body("u", *c.records, Json(7), true, c.links);
    std::string got;
    std::string buf(65536, '\0');
    while (const std::size_t n = body.read(buf.data(), buf.size())) got.append(buf, 0, n);
    EXPECT_EQ(body.size(), got.size()) << c.name;
    EXPECT_EQ(got, expected) << c.name;
    EXPECT_EQ(body.read(buf.data(), buf.size()), 0u) << c.name;
    // A redirect sends it again, from wherever the first sending stopped, in curl's slices.
    for (const std::size_t stop_at : {std::size_t{0}, expected.size() / 3, expected.size()}) {
      body.rewind();
      got.assign(stop_at, '\0');
      got.resize(body.read(got.data(), got.size()));
      body.rewind();
      got.clear();
      buf.assign(1000, '\0');
      while (const std::size_t n = body.read(buf.data(), buf.size())) got.append(buf, 0, n);
      EXPECT_EQ(got, expected) << c.name << ", again after " << stop_at << " bytes";
    }
  }
  for (const std::size_t bad : {std::size_t{0}, std::size_t{4500}, lean.size() - 1}) {
    std::vector<TrackRecord> records = lean;
    records[bad].duration_sec = std::numeric_limits<double>::quiet_NaN();
    if (bad == 0) records.back().duration_sec = std::numeric_limits<double>::infinity();
    EXPECT_THROW(SubmissionBody("u", records, Json(7), true, &links), JsonError)
        << "record " << bad;
  }
}

}  // namespace
}  // namespace agent
