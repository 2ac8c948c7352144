/*
 * Exercises two of the receiver's free functions on literal input without starting a receiver: the
 * shape check gets one good document and single edits of it, and the loopback rewrite gets URLs
 * paired with exact results.
 */
#include "testing/loopback_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "json/json.h"

namespace receiver {
namespace {

using agent::parse_json;
using testing::ElementsAre;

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

}  // namespace
}  // namespace receiver
