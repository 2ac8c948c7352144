// Tracks gone from the library, end to end: the real binary's one-pass runs against a receiver
// on 127.0.0.1, with AGENT_SEND_REMOVALS on, and --resync.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent/scan/audio_tags.h"
#include "json/json.h"
#include "testing/agent_run_fixture.h"

namespace agent {
namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

const std::string HOLD_TAIL =
    ". Run thin_agent --resync, or send SIGUSR1 to a serving agent, to submit them.";

class Removals : public AgentRun {
 protected:
  void SetUp() override {
    AgentRun::SetUp();
    env_["AGENT_SEND_REMOVALS"] = "on";
  }

  // Four tracks, two of them in one folder, submitted and saved.
  void first_run() {
    put("a.mp3");
    put("sub/b.mp3", "tone.mp3", 1600000001);
    put("sub/c.flac", "tone.flac", 1600000002);
    put("d.mp3", "tone.mp3", 1600000003);
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    ASSERT_EQ(submissions().size(), 1u);
  }

  // The audio files now in the library, as keys.
  std::set<std::string> library() const {
    std::set<std::string> keys;
    for (const auto& e : fs::recursive_directory_iterator(music_)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".mp3" || ext == ".flac")) {
        keys.insert(fs::relative(e.path(), music_).string());
      }
    }
    return keys;
  }
  std::set<std::string> view_keys() const {
    std::set<std::string> keys;
    for (const auto& [key, record] : service_view(submissions())) keys.insert(key);
    return keys;
  }
  std::vector<std::string> state_keys() const {
    std::vector<std::string> keys;
    const Json state = parse_json(read_file(state_file_));
    for (const auto& [key, entry] : state.find("tracks")->as_object()) keys.push_back(key);
    return keys;
  }
  // The lines of a run from the scan on.
  static std::vector<std::string> from_scan(const RunResult& r) {
    std::vector<std::string> lines;
    bool scanning = false;
    for (const std::string& l : r.lines) {
      scanning = scanning || l.starts_with("🔍 ");
      if (scanning) lines.push_back(l);
    }
    return lines;
  }
  std::string version() const {
    return write_compact_json(*parse_json(read_file(state_file_)).find("library_version"));
  }
  std::string post_line(std::size_t tracks, bool replace, const std::string& v) const {
    return "➡️ POST " + receiver_->url() + " with " + std::to_string(tracks) + " tracks (replace=" +
           (replace ? "True" : "False") + ", version=" + v + ")";
  }
  std::string scan_line() const { return "🔍 Incremental scan of " + music_.string() + " ..."; }
};

// A file deleted, renamed or moved out, or a whole folder gone: one submission of the whole
// library, after which the service holds exactly what the folder holds.
TEST_F(Removals, GoneTracksLeadToOneWholeLibrarySubmission) {
  const struct {
    const char* what;
    std::function<void(const fs::path& music, const fs::path& outside)> change;
    int new_tracks;
    int gone;
  } cases[] = {
      {"deleted", [](auto& m, auto&) { fs::remove(m / "a.mp3"); }, 0, 1},
      {"renamed", [](auto& m, auto&) { fs::rename(m / "a.mp3", m / "sub/a again.mp3"); }, 1, 1},
      {"moved out", [](auto& m, auto& o) { fs::rename(m / "sub/c.flac", o / "c.flac"); }, 0, 1},
      {"folder deleted", [](auto& m, auto&) { fs::remove_all(m / "sub"); }, 0, 2},
      {"no longer audio by name", [](auto& m, auto&) { fs::rename(m / "d.mp3", m / "d.mp3.bak"); }, 0, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music_);
    fs::remove(state_file_);
    start_receiver(200);
    const fs::path outside = root_ / "outside";
    fs::remove_all(outside);
    fs::create_directories(outside);
    first_run();
    const std::string v = version();
    c.change(music_, outside);
    const std::set<std::string> now = library();

    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::string> lines = from_scan(r);
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[0], scan_line());
    EXPECT_EQ(lines[1], "📁 New tracks: " + std::to_string(c.new_tracks));
    EXPECT_EQ(lines[2], "🛠  Changed tracks: 0");
    EXPECT_EQ(lines[3], "🗑️ " + std::to_string(c.gone) +
                            " tracks are gone since the last submission: submitting the whole "
                            "library again");
    EXPECT_EQ(lines[4], post_line(now.size(), true, v));
    EXPECT_EQ(lines[7], "💾 State saved to " + state_file_.string());

    ASSERT_EQ(submissions().size(), 2u);
    EXPECT_THAT(submissions()[1].shape_problems, ElementsAre());
    EXPECT_EQ(view_keys(), now);
    const std::vector<std::string> state = state_keys();
    EXPECT_EQ(std::set<std::string>(state.begin(), state.end()), now);
    // The track ids of the files that stayed are the ones the service knows.
    const auto first = parse_json(submissions()[0].body), second = parse_json(submissions()[1].body);
    for (const auto& rec : second.find("library")->as_array()) {
      for (const auto& old : first.find("library")->as_array()) {
        if (*old.find("rel_path") == *rec.find("rel_path")) {
          EXPECT_EQ(*old.find("track_id"), *rec.find("track_id"));
        }
      }
    }

    const RunResult again = run();
    EXPECT_EQ(from_scan(again).back(), "👌 No changes detected, nothing to send.") << again.out;
    EXPECT_EQ(submissions().size(), 2u);
  }
}

// Off, as before: a deleted file changes nothing at the service, and the output is the same as
// with it on when nothing is gone.
TEST_F(Removals, OffOrNothingGoneChangesNothing) {
  env_["AGENT_SEND_REMOVALS"] = "off";
  first_run();
  const std::string state = read_file(state_file_);
  const RunResult off_same = run();
  env_["AGENT_SEND_REMOVALS"] = "on";
  const RunResult on_same = run();
  EXPECT_EQ(off_same.out, on_same.out);
  EXPECT_EQ(read_file(state_file_), state);

  env_["AGENT_SEND_REMOVALS"] = "off";
  fs::remove(music_ / "a.mp3");
  put("e.mp3", "tone.mp3", 1600000009);
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(from_scan(r), ElementsAre(scan_line(), "📁 New tracks: 1", "🛠  Changed tracks: 0",
                                        post_line(1, false, version()), testing::_, testing::_,
                                        "💾 State saved to " + state_file_.string()));
  const std::vector<std::string> keys = state_keys();
  EXPECT_EQ(std::set<std::string>(keys.begin(), keys.end()),
            (std::set<std::string>{"sub/b.mp3", "sub/c.flac", "d.mp3", "e.mp3"}));
  EXPECT_EQ(view_keys().count("a.mp3"), 1u) << "a ghost, as before";
}

// Each reason to hold removals back, with its line right after the counts; new files still go
// as an ordinary submission, and the held tracks stay in the state after the walked ones, in
// their loaded order.
TEST_F(Removals, EachHoldReasonKeepsTheTracksAndStillSendsAdditions) {
  const struct {
    const char* what;
    std::function<void(const fs::path& music)> change;
    const char* limit;
    int k;
    std::string reason;
    std::vector<std::string> walked;  // in walk order, before the held ones
    std::vector<std::string> held;
  } cases[] = {
      {"the library folder emptied",
       [](auto& m) {
         fs::remove_all(m);
         fs::create_directories(m);
       },
       "50", 4, "the library folder holds no audio file", {},
       {"a.mp3", "sub/b.mp3", "sub/c.flac", "d.mp3"}},
      {"a folder emptied",
       [](auto& m) {
         fs::remove(m / "sub/b.mp3");
         fs::remove(m / "sub/c.flac");
       },
       "50", 2, "a folder that held tracks is empty", {"a.mp3", "d.mp3", "new.mp3"},
       {"sub/b.mp3", "sub/c.flac"}},
      {"three of four gone",
       [](auto& m) {
         fs::remove(m / "a.mp3");
         fs::remove_all(m / "sub");
       },
       "50", 3, "more than 50% at once", {"d.mp3", "new.mp3"}, {"a.mp3", "sub/b.mp3", "sub/c.flac"}},
      {"one gone, a limit of 0", [](auto& m) { fs::remove(m / "sub/c.flac"); }, "0", 1,
       "more than 0% at once", {"a.mp3", "d.mp3", "new.mp3", "sub/b.mp3"}, {"sub/c.flac"}},
  };
  const auto hold_line = [](int k, std::size_t m, const std::string& reason) {
    return "🛡️ Holding back " + std::to_string(k) + " removals of " + std::to_string(m) +
           " tracks: " + reason + HOLD_TAIL;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(music_);
    fs::remove(state_file_);
    start_receiver(200);
    env_["AGENT_REMOVAL_LIMIT"] = c.limit;
    first_run();
    const std::string v = version();
    c.change(music_);
    const bool additions = !c.walked.empty();
    if (additions) put("new.mp3", "tone.mp3", 1600000100);

    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::vector<std::string> lines = from_scan(r);
    ASSERT_GE(lines.size(), 5u) << r.out;
    EXPECT_EQ(lines[1], std::string("📁 New tracks: ") + (additions ? "1" : "0"));
    EXPECT_EQ(lines[3], hold_line(c.k, 4, c.reason));
    if (!additions) {
      EXPECT_EQ(lines.size(), 5u) << r.out;
      EXPECT_EQ(lines[4], "👌 No changes detected, nothing to send.");
      EXPECT_EQ(submissions().size(), 1u);
      EXPECT_EQ(view_keys().size(), 4u);
      continue;
    }
    ASSERT_EQ(lines.size(), 8u) << r.out;
    EXPECT_EQ(lines[4], post_line(1, false, v));
    ASSERT_EQ(submissions().size(), 2u);
    EXPECT_THAT(rel_paths(parse_json(submissions()[1].body)), ElementsAre("new.mp3"));
    std::vector<std::string> walked = state_keys();
    ASSERT_EQ(walked.size(), c.walked.size() + c.held.size());
    const std::vector<std::string> held(walked.end() - static_cast<long>(c.held.size()), walked.end());
    walked.resize(c.walked.size());
    EXPECT_THAT(held, ElementsAreArray(c.held)) << "in loaded order, after the walked keys";
    EXPECT_EQ(std::set<std::string>(walked.begin(), walked.end()),
              std::set<std::string>(c.walked.begin(), c.walked.end()));

    // Nothing is lost: the next pass asks again, and a resync lifts only the percentage limit.
    const RunResult again = run();
    const std::size_t m = c.walked.size() + c.held.size();
    EXPECT_EQ(from_scan(again).at(3), hold_line(c.k, m, c.reason)) << again.out;
    RunChild resync;
    resync.args = {"--resync"};
    const RunResult forced = run(resync);
    ASSERT_EQ(forced.status, 0) << forced.err;
    const bool lifted = c.reason.find('%') != std::string::npos;
    if (lifted) {
      EXPECT_EQ(view_keys(), library()) << forced.out;
      EXPECT_EQ(state_keys().size(), library().size());
    } else {
      EXPECT_EQ(from_scan(forced).at(3), hold_line(c.k, m, c.reason)) << forced.out;
    }
  }
}

// A tag edited in place with the file's size and time kept is never seen by a pass; a resync
// reads every file again and submits the whole library.
TEST_F(Removals, ResyncPicksUpATagEditThatKeptSizeAndTime) {
  env_["AGENT_SEND_REMOVALS"] = "";
  const fs::path a = put("a.mp3");
  put("b.mp3", "tone.mp3", 1600000001);
  write_audio_tags(a.string(), std::string("Before"), std::string("Artist"), std::nullopt);
  set_mtime(a, 1600000000);
  const auto size = fs::file_size(a);
  ASSERT_EQ(run().status, 0);
  write_audio_tags(a.string(), std::string("Edited"), std::string("Artist"), std::nullopt);
  set_mtime(a, 1600000000);
  ASSERT_EQ(fs::file_size(a), size) << "the edit must keep the size";
  const RunResult plain = run();
  EXPECT_EQ(from_scan(plain).back(), "👌 No changes detected, nothing to send.");
  const std::string v = version();

  RunChild resync;
  resync.args = {"--resync"};
  const RunResult r = run(resync);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  ASSERT_GE(r.lines.size(), 4u);
  EXPECT_EQ(r.lines[2], "🔁 Resync: reading every file again and submitting the whole library");
  EXPECT_EQ(r.lines[3], scan_line());
  EXPECT_THAT(from_scan(r), testing::Contains(post_line(2, true, v)));
  ASSERT_EQ(submissions().size(), 2u);
  const Json body = last_body();
  EXPECT_TRUE(body.find("replace")->as_bool());
  for (const auto& rec : body.find("library")->as_array()) {
    if (rec.find("rel_path")->as_string() == "a.mp3") {
      EXPECT_EQ(rec.find("title")->as_string(), "Edited");
    }
  }
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"),
            r.lines[1].substr(r.lines[1].find("http")) + "\n")
      << "the service holds this base URL for every track now";
}

// --resync is one pass also where the settings ask to keep serving, and a SIGUSR1 does not end
// a single pass.
TEST_F(Removals, ResyncIsOnePassEvenWhenKeepServingIsOn) {
  env_["AGENT_KEEP_SERVING"] = "on";
  put("a.mp3");
  RunChild resync;
  resync.args = {"--resync"};
  const RunResult r = run(resync);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(submissions().size(), 1u);
  EXPECT_TRUE(last_body().find("replace")->as_bool());
  EXPECT_EQ(read_file(home_ / ".orvane_agent_base_url"),
            r.lines[1].substr(r.lines[1].find("http")) + "\n")
      << "the serving agent started later compares with it";

  env_["AGENT_KEEP_SERVING"] = "off";
  receiver::ReceiverOptions slow;
  slow.hold = std::chrono::milliseconds(1500);
  start_receiver(std::move(slow));
  put("b.mp3", "tone.mp3", 1600000001);
  const pid_t pid = start({});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  ::kill(pid, SIGUSR1);
  const RunResult one = finish(pid);
  EXPECT_EQ(one.status, 0) << one.out << one.err;
}

// The tags of unchanged files in a whole-library submission come from the record cache the last
// one left, when it holds the file at its size and mtime; anything wrong with the cache means
// reading the files again. A tag edit that kept size and mtime shows which of the two was read.
TEST_F(Removals, TheRecordCacheSparesReadingUnchangedFilesAndIsNeverNeeded) {
  const fs::path cache = home_ / ".orvane_agent_record_cache";
  const fs::path a = put("a.mp3");
  put("b.mp3", "tone.mp3", 1600000001);
  put("c.mp3", "tone.mp3", 1600000002);
  write_audio_tags(a.string(), std::string("Before"), std::string("Artist"), std::nullopt);
  set_mtime(a, 1600000000);

  env_["AGENT_SEND_REMOVALS"] = "off";
  ASSERT_EQ(run().status, 0);
  EXPECT_FALSE(fs::exists(cache)) << "nothing of it without removals";
  fs::remove(state_file_);
  env_["AGENT_SEND_REMOVALS"] = "on";
  ASSERT_EQ(run().status, 0);
  ASSERT_TRUE(fs::exists(cache));
  EXPECT_EQ(fs::status(cache).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  const std::string written = read_file(cache);
  const std::string saved_state = read_file(state_file_);

  const auto size = fs::file_size(a);
  write_audio_tags(a.string(), std::string("Edited"), std::string("Artist"), std::nullopt);
  set_mtime(a, 1600000000);
  ASSERT_EQ(fs::file_size(a), size) << "the edit must keep the size";

  const std::string ignored = "thin_agent: the record cache " + cache.string() + " is ignored: ";
  const struct {
    const char* what;
    std::function<void()> make;
    const char* title_of_a;
    std::string err;
  } cases[] = {
      {"as the last whole submission left it", [&] { write_file(cache, written); }, "Before", ""},
      {"missing", [&] { fs::remove(cache); }, "Edited", ""},
      {"of another version",
       [&] { write_file(cache, "thin_agent record cache 0\n" + written.substr(written.find('\n') + 1)); },
       "Edited", ignored + "it is not a record cache of this version\n"},
      {"with a damaged line", [&] { write_file(cache, written + "a.mp3\t1\n"); }, "Edited",
       ignored + "a line has too few fields\n"},
  };
  std::string b_as_sent;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(state_file_, saved_state);
    c.make();
    fs::remove(music_ / "c.mp3");
    const RunResult r = run();
    put("c.mp3", "tone.mp3", 1600000002);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err, c.err);
    EXPECT_THAT(r.lines, testing::Contains("🗑️ 1 tracks are gone since the last submission: "
                                           "submitting the whole library again"));
    const Json body = last_body();
    ASSERT_TRUE(body.find("replace")->as_bool());
    const auto& library = body.find("library")->as_array();
    ASSERT_EQ(library.size(), 2u);
    EXPECT_EQ(library[0].find("title")->as_string(), c.title_of_a);
    // The unchanged file goes as the same bytes whether its tags were read or cached.
    if (b_as_sent.empty()) b_as_sent = write_compact_json(library[1]);
    EXPECT_EQ(write_compact_json(library[1]), b_as_sent);
    // What was sent is what the next whole submission finds in the cache.
    EXPECT_EQ(read_file(cache).find("c.mp3"), std::string::npos);
    EXPECT_NE(read_file(cache).find(std::string("a.mp3\t") + std::to_string(size)),
              std::string::npos);
  }
}

// Thousands of unchanged files take their tags from the cache in shares, one per CPU, with
// their texts cut on several threads: the whole submission must still be what reading every
// file again gives, record for record and in walk order.
TEST_F(Removals, AWholeSubmissionFromALargeCacheIsWhatReadingEveryFileGives) {
  constexpr int FILES = 9000;
  for (int i = 0; i < FILES; ++i) {
    put("Artist " + std::to_string(i / 700) + "/Album " + std::to_string(i / 12) + "/" +
            std::to_string(i) + (i % 3 == 0 ? " Caf\xc3\xa9.flac" : ".mp3"),
        i % 3 == 0 ? "tone.flac" : "tone.mp3", 1600000000 + i);
  }
  // Tags that differ from file to file, some shared by an album, one with an escape the cache
  // writes as two bytes.
  for (int i = 0; i < FILES; i += 97) {
    const fs::path file = music_ / ("Artist " + std::to_string(i / 700)) /
                          ("Album " + std::to_string(i / 12)) /
                          (std::to_string(i) + (i % 3 == 0 ? " Caf\xc3\xa9.flac" : ".mp3"));
    write_audio_tags(file.string(), "Song\t" + std::to_string(i), "Band " + std::to_string(i / 200),
                     std::nullopt);
    set_mtime(file, 1600000000 + i);
  }
  ASSERT_EQ(run().status, 0);
  fs::remove(music_ / "Artist 0" / "Album 0" / "1.mp3");

  const RunResult cached = run();
  ASSERT_EQ(cached.status, 0) << cached.out << cached.err;
  EXPECT_EQ(cached.err, "");
  const Json from_cache = last_body();
  ASSERT_TRUE(from_cache.find("replace")->as_bool());

  // The same library read afresh, as a first run reads it.
  fs::remove(state_file_);
  fs::remove(home_ / ".orvane_agent_record_cache");
  const RunResult read = run();
  ASSERT_EQ(read.status, 0) << read.out << read.err;
  const Json from_files = last_body();
  const auto& sent = from_cache.find("library")->as_array();
  const auto& expected = from_files.find("library")->as_array();
  ASSERT_EQ(sent.size(), static_cast<std::size_t>(FILES - 1));
  ASSERT_EQ(sent.size(), expected.size());
  for (std::size_t i = 0; i < sent.size(); ++i) {
    ASSERT_EQ(write_compact_json(sent[i]), write_compact_json(expected[i])) << "record " << i;
  }
}

// The record cache of a whole submission is written while the service reads it, and takes the
// old one's place only once the service has taken it: a refused submission leaves the old cache
// as it was and nothing beside it.
TEST_F(Removals, ARefusedWholeSubmissionLeavesTheRecordCacheAsItWas) {
  first_run();
  const fs::path cache = home_ / ".orvane_agent_record_cache";
  const std::string before = read_file(cache);
  fs::remove(music_ / "a.mp3");
  start_receiver(500);
  const RunResult r = run();
  EXPECT_NE(r.status, 0);
  EXPECT_EQ(read_file(cache), before);
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(home_)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".orvane_agent_record_cache")) left.push_back(name);
  }
  EXPECT_THAT(left, ElementsAre(".orvane_agent_record_cache"));
}

// A run killed while the service read its whole submission leaves the cache it was writing
// beside the old one: the next whole submission removes it, and nothing else there.
TEST_F(Removals, AWholeSubmissionRemovesWhatAKilledOneLeftOfItsRecordCache) {
  first_run();
  const std::string cache = (home_ / ".orvane_agent_record_cache").string();
  const std::vector<std::string> left = {cache + ".Ab12Cd", cache + ".zzzzzz"};
  const std::vector<std::string> kept = {cache + ".Ab12C", cache + ".Ab12Cd7", cache + ".Ab-2Cd",
                                         cache + "xAb12Cd", (home_ / "other.Ab12Cd").string()};
  for (const std::string& f : left) write_file(f, "thin_agent record cache 1\n");
  for (const std::string& f : kept) write_file(f, "not ours");
  fs::create_directory(cache + ".dir123");
  fs::remove(music_ / "a.mp3");
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  for (const std::string& f : left) EXPECT_FALSE(fs::exists(f)) << f;
  for (const std::string& f : kept) EXPECT_TRUE(fs::exists(f)) << f;
  EXPECT_TRUE(fs::is_directory(cache + ".dir123"));
  EXPECT_EQ(read_file(cache).find("a.mp3"), std::string::npos);
}

}  // namespace
}  // namespace agent
