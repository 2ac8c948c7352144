#include "agent/scan/state_index.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/scan/library_scan.h"
#include "agent/state_file.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;

const std::string USER = "u";
const std::string BASE = "http://127.0.0.1:8765";
const std::string AUTH = "k=v";
constexpr long long MTIME = 1700000000;
const std::string BAD_BYTE_NAME = "bad\xff.mp3";  // not UTF-8: "\udcff" in the state
const std::string LONG_DIR = std::string(200, 'd') + "/" + std::string(200, 'e');
const std::string LONG_NAME = std::string(240, 'n') + ".mp3";

// What one way of loading, scanning and writing gives for a state file.
struct Outcome {
  std::string printed;
  std::string state;  // the new state file's bytes
  std::vector<std::string> records;
  int new_count = 0;
  int changed_count = 0;
  bool replace = false;
  bool indexed = false;
  std::string findings;  // ScanFindings and every_record, as text
};

bool operator==(const Outcome& a, const Outcome& b) {
  return a.printed == b.printed && a.state == b.state && a.records == b.records &&
         a.new_count == b.new_count && a.changed_count == b.changed_count &&
         a.replace == b.replace && a.findings == b.findings;
}

std::string findings_text(const ScanFindings& f, bool every_record) {
  return "loaded " + std::to_string(f.loaded) + " found " + std::to_string(f.found) + " left " +
         std::to_string(f.left) + " gone " + std::to_string(f.gone) +
         (f.root_unlistable ? " root unlistable" : "") + (f.emptied_folder ? " emptied" : "") +
         (every_record ? " every record" : "");
}

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  os << "printed:\n" << o.printed << "state:\n" << o.state << "\ncounts " << o.new_count << "/"
     << o.changed_count << " replace " << o.replace << " " << o.findings << " records:\n";
  for (const std::string& r : o.records) os << r << "\n";
  return os;
}

class StateIndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directory(lib_);
    put("a.mp3", "aaa");                 // 3 bytes
    put("b/c.mp3", "ccccc");             // 5
    put("Caf\xc3\xa9 \xe2\x98\x95 \xf0\x9f\x8e\xb5.mp3", "e");  // 1: escapes and a pair
    put(BAD_BYTE_NAME, "ff");            // 2
    put("q\"uo\tte.mp3", "qq");          // 2: escaped as \" and \t
    put(LONG_DIR + "/" + LONG_NAME, "llll");  // 4
    put("ctl\x01" "del\x7f.mp3", "c");  // 1: \u0001 and \u007f
  }

  void put(const std::string& rel, const std::string& bytes) {
    const fs::path to = lib_ / rel;
    fs::create_directories(to.parent_path());
    std::ofstream(to, std::ios::binary) << bytes;
    const timespec times[2] = {{MTIME, 0}, {MTIME, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, to.c_str(), times, 0), 0);
  }

  void write_state(const std::string& text) {
    std::ofstream(state_, std::ios::binary | std::ios::trunc) << text;
  }

  static void set_version(Json& doc) {
    const Json* v = doc.find("library_version");
    if (v == nullptr || !v->truthy()) doc.as_object().set("library_version", Json(1234));
  }

  static std::vector<std::string> record_texts(const std::vector<TrackRecord>& records,
                                               const RecordLinks* links = nullptr) {
    std::vector<std::string> out;
    for (const TrackRecord& r : records) {
      out.emplace_back();
      append_track_record_json(out.back(), r, links);
    }
    return out;
  }

  // The generic way: the whole document, the scan over it, the generic writer.
  Outcome generic(ScanOptions options = {}) {
    options.progress_fd = -1;
    Outcome o;
    ::testing::internal::CaptureStdout();
    Json doc = load_state_from(state_.string(), USER);
    set_version(doc);
    const Json* tracks = doc.find("tracks");
    o.replace = tracks == nullptr || !tracks->is_object() || tracks->as_object().empty();
    ScanResult r = scan_folder_incremental(USER, lib_.string(), BASE, AUTH, std::move(doc), options);
    o.printed = ::testing::internal::GetCapturedStdout();
    o.findings = findings_text(r.findings, r.every_record);
    if (keep_left_) keep_left_tracks(r);
    o.state = write_state_json(r.state);
    o.records = record_texts(r.records);
    o.new_count = r.new_count;
    o.changed_count = r.changed_count;
    return o;
  }

  // The way a pass goes: the index when the file allows one.
  Outcome indexed(ScanOptions options = {}) {
    options.progress_fd = -1;
    Outcome o;
    ::testing::internal::CaptureStdout();
    LoadedState loaded = load_state_for_pass(state_.string(), USER);
    if (!loaded.index) {
      ::testing::internal::GetCapturedStdout();
      o = generic(options);
      return o;
    }
    o.indexed = true;
    StateIndex& index = *loaded.index;
    const Json* v = index.library_version();
    if (v == nullptr || !v->truthy()) index.set_library_version(Json(1234));
    o.replace = index.size() == 0;
    IndexedScanResult r =
        scan_folder_incremental(USER, lib_.string(), BASE, AUTH, std::move(index), options);
    o.printed = ::testing::internal::GetCapturedStdout();
    o.findings = findings_text(r.findings, r.every_record);
    if (keep_left_) keep_left_tracks(r);
    o.state = write_indexed_state(r.state, r.records);
    o.records = record_texts(r.records, &r.links);
    o.new_count = r.new_count;
    o.changed_count = r.changed_count;
    return o;
  }

  testing_support::TempDir temp_{"state_index_test"};
  const fs::path lib_ = temp_.path() / "lib";
  const fs::path state_ = temp_.path() / "state.json";
  bool keep_left_ = false;  // keep_left_tracks after the scan
};

// Entries for the library's files as the writer writes them, with `extra` members added to
// the first one, in the writer's own form.
std::string canonical(const std::string& version = "1700000001", const std::string& extra = "") {
  return "{\n  \"user_id\": \"old-user\",\n  \"library_version\": " + version +
         ",\n  \"tracks\": {\n"
         "    \"a.mp3\": {\n      \"file_size\": 3,\n      \"mtime\": 1700000000,\n"
         "      \"track_id\": \"00000000000000aa\"" + extra + "\n    },\n"
         "    \"gone.mp3\": {\n      \"file_size\": 1,\n      \"mtime\": 1,\n"
         "      \"track_id\": \"00000000000000ff\"\n    },\n"
         "    \"b/c.mp3\": {\n      \"file_size\": 6,\n      \"mtime\": 1700000000,\n"
         "      \"track_id\": \"00000000000000cc\"\n    },\n"
         "    \"Caf\\u00e9 \\u2615 \\ud83c\\udfb5.mp3\": {\n      \"mtime\": 1700000000,\n"
         "      \"file_size\": 1\n    },\n"
         "    \"bad\\udcff.mp3\": {\n      \"file_size\": 2,\n      \"mtime\": 1700000000,\n"
         "      \"track_id\": \"\\u00e9x\"\n    },\n"
         "    \"q\\\"uo\\tte.mp3\": {\n      \"file_size\": 2,\n      \"mtime\": 1700000000,\n"
         "      \"track_id\": \"00000000000000dd\"\n    },\n"
         "    \"ctl\\u0001del\\u007f.mp3\": {\n      \"file_size\": 1,\n      \"mtime\": 1700000000,\n"
         "      \"track_id\": \"00000000000000ee\"\n    }\n"
         "  }\n}";
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at == std::string::npos) return "(pattern not found: " + from + ")";
  return text.replace(at, from.size(), to);
}

std::string replaced_all(std::string text, const std::string& from, const std::string& to) {
  for (std::size_t at = 0; (at = text.find(from, at)) != std::string::npos; at += to.size()) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Each state file goes through load, scan and write both ways, and everything that reaches
// the outside (lines, the new state's bytes, records, counts, the replace flag) must agree.
// `indexed` says which way the pass takes, so that the fast way is shown to be taken where it
// should be.
TEST_F(StateIndexTest, OddStateFilesGiveTheGenericOutcomeByteForByte) {
  struct Case {
    const char* what;
    std::string text;  // empty: no state file
    bool indexed;
  };
  const std::string base = canonical();
  const std::string long_key = LONG_DIR + "/" + LONG_NAME;
  const std::string long_entry = ",\n    \"" + long_key +
                                 "\": {\n      \"file_size\": 4,\n      \"mtime\": 1700000000,\n"
                                 "      \"track_id\": \"000000000000001f\"\n    }\n  }\n}";
  const std::vector<Case> cases = {
      {"no state file", "", true},
      {"the writer's own form", base, true},
      {"a very long key", replaced(base, "\n  }\n}", long_entry), true},
      {"a key longer than an index entry holds",
       replaced(base, "\"gone.mp3\"", "\"" + std::string(StateIndex::MAX_KEY_LENGTH + 1, 'g') + "\""),
       false},
      {"an entry longer than an index entry holds",
       canonical("1700000001", ",\n      \"note\": \"" +
                                   std::string(StateIndex::MAX_VALUE_LENGTH, 'n') + "\""),
       false},
      {"a track id longer than an index entry holds",
       replaced(base, "\"00000000000000aa\"",
                "\"" + std::string(StateIndex::MAX_ID_LENGTH + 1, 'a') + "\""),
       false},
      {"extra members of an entry, in their order",
       canonical("1700000001", ",\n      \"rating\": 5,\n      \"note\": \"x\\u00e9\",\n"
                               "      \"seen\": null,\n      \"fav\": true"),
       true},
      {"top-level extra members", replaced(base, "{\n  \"user_id\"",
                                           "{\n  \"zz\": \"first\",\n  \"n\": -3,\n  \"user_id\""),
       true},
      {"library_version null", canonical("null"), true},
      {"library_version 0", canonical("0"), true},
      {"library_version text", canonical("\"v1\""), true},
      {"library_version false", canonical("false"), true},
      {"no library_version", replaced(base, "  \"library_version\": 1700000001,\n", ""), true},
      {"no tracks", "{\n  \"user_id\": \"u\",\n  \"library_version\": 5\n}", true},
      {"empty tracks", "{\n  \"user_id\": \"u\",\n  \"library_version\": 5,\n  \"tracks\": {}\n}",
       true},
      {"an empty entry", replaced(base, "\"gone.mp3\": {\n      \"file_size\": 1,\n      \"mtime\": 1,\n"
                                        "      \"track_id\": \"00000000000000ff\"\n    }",
                                  "\"gone.mp3\": {}"), true},
      {"an empty entry of a file that is there",
       replaced(base, "\"a.mp3\": {\n      \"file_size\": 3,\n      \"mtime\": 1700000000,\n"
                      "      \"track_id\": \"00000000000000aa\"\n    }",
                "\"a.mp3\": {}"), true},
      {"an empty track id", replaced(base, "\"00000000000000aa\"", "\"\""), true},
      {"a track id that is a number", replaced(base, "\"00000000000000aa\"", "12"), true},
      {"file_size as text", replaced(base, "\"file_size\": 3", "\"file_size\": \"3\""), true},
      {"file_size as bool", replaced(base, "\"file_size\": 3", "\"file_size\": true"), true},
      {"file_size 3.0", replaced(base, "\"file_size\": 3", "\"file_size\": 3.0"), false},
      {"mtime as 1.7e9", replaced(base, "\"mtime\": 1700000000", "\"mtime\": 1.7e9"), false},
      {"mtime -0", replaced(base, "\"mtime\": 1700000000", "\"mtime\": -0"), false},
      {"a leading zero", replaced(base, "\"file_size\": 3", "\"file_size\": 03"), false},
      {"file_size above 64 bits",
       replaced(base, "\"file_size\": 3", "\"file_size\": 99999999999999999999"), false},
      {"a nested member", canonical("1700000001", ",\n      \"tags\": [\n        \"x\"\n      ]"),
       false},
      {"a duplicate key", replaced(base, "\"gone.mp3\"", "\"a.mp3\""), false},
      {"a duplicate member of an entry", replaced(base, "\"track_id\": \"00000000000000aa\"",
                                                  "\"mtime\": 5"), false},
      {"a duplicate top-level member",
       replaced(base, "\n}", ",\n  \"library_version\": 7\n}"), false},
      {"an entry that is not an object", replaced(base, "\"gone.mp3\": {", "\"gone.mp3\": 5, \"x\": {"),
       false},
      {"tracks that are a list", "{\n  \"user_id\": \"u\",\n  \"tracks\": [\n    1\n  ]\n}", false},
      {"tracks null", "{\n  \"user_id\": \"u\",\n  \"tracks\": null\n}", false},
      {"a state that is a list", "[\n  1\n]", false},
      {"a state that is a number", "5", false},
      {"an empty object", "{}", false},
      {"broken JSON", base.substr(0, base.size() / 2), false},
      {"trailing text", base + "x", false},
      {"a trailing newline", base + "\n", false},
      {"raw UTF-8 in a key", replaced(base, "\\u00e9", "\xc3\xa9"), false},
      {"invalid UTF-8", replaced(base, "\"gone.mp3\"", "\"gone\xff.mp3\""), false},
      {"upper-case hex in an escape", replaced(base, "\\u00e9", "\\u00E9"), false},
      {"an escaped slash", replaced(base, "\"b/c.mp3\"", "\"b\\/c.mp3\""), false},
      {"a needless escape", replaced(base, "\"a.mp3\"", "\"\\u0061.mp3\""), false},
      {"a lone surrogate key", replaced(base, "\"gone.mp3\"", "\"gone\\ud800.mp3\""), true},
      {"a NUL in a key", replaced(base, "\"gone.mp3\"", "\"gone\\u0000.mp3\""), true},
      {"CRLF line ends", replaced_all(base, "\n", "\r\n"), false},
      {"4-space indentation (an older writer)", replaced_all(base, "\n  ", "\n    "), false},
      {"tabs", replaced_all(base, "  ", "\t"), false},
      {"one line", replaced_all(replaced_all(base, "\n", ""), "  ", ""), false},
      {"space before a colon", replaced(base, "\"a.mp3\": {", "\"a.mp3\" : {"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.text.empty()) {
      fs::remove(state_);
    } else {
      write_state(c.text);
    }
    const Outcome want = generic();
    const Outcome got = indexed();
    EXPECT_EQ(got.indexed, c.indexed);
    EXPECT_EQ(got, want);
  }
}

// The new state written from the index is what a second scan reads back as unchanged, and it
// is indexed again.
TEST_F(StateIndexTest, WrittenStateIsIndexedAndCarriedVerbatimNextTime) {
  fs::remove(state_);
  Outcome first = indexed();
  ASSERT_TRUE(first.indexed);
  EXPECT_EQ(first, generic());
  EXPECT_EQ(first.new_count, 7);
  write_state(first.state);
  const Outcome second = indexed();
  ASSERT_TRUE(second.indexed);
  EXPECT_EQ(second, generic());
  EXPECT_EQ(second.new_count + second.changed_count, 0);
  EXPECT_EQ(second.state, first.state);
}

// A library whose state is written in many pieces, first new and then carried with one change.
TEST_F(StateIndexTest, LargeStateWrittenInPiecesAgreesWithTheGenericScan) {
  for (int d = 0; d < 30; ++d) {
    for (int f = 0; f < 50; ++f) {
      put("d\xc3\xa9" + std::to_string(d) + "/track " + std::to_string(f) + ".flac",
          std::string(static_cast<std::size_t>(f % 7), 'x'));
    }
  }
  fs::remove(state_);
  const Outcome first = indexed();
  ASSERT_TRUE(first.indexed);
  ASSERT_GT(first.state.size(), 2u << 16) << "several pieces";
  EXPECT_EQ(first, generic());
  write_state(first.state);
  put("d\xc3\xa9" "17/track 3.flac", "changed");
  const Outcome second = indexed();
  ASSERT_TRUE(second.indexed);
  EXPECT_EQ(second, generic());
  EXPECT_EQ(second.changed_count, 1);
}

// A state file is read a piece at a time: an entry cut between two reads, at any kind of token,
// is read as a whole, and carried entries after the cut are written back as they were.
TEST_F(StateIndexTest, EntriesCutBetweenTwoReadsAgreeWithTheGenericScan) {
  const std::string whole = canonical();
  const std::size_t head = whole.find("    \"a.mp3\"");
  const std::string entries = whole.substr(head);
  const auto filler = [](int i, std::size_t extra) {
    return "    \"gone/" + std::string(extra, 'x') + std::to_string(100000 + i) +
           ".mp3\": {\n      \"file_size\": 1,\n      \"mtime\": 1,\n      \"track_id\": "
           "\"00000000000000ff\"\n    },\n";
  };
  const std::size_t filler_size = filler(0, 0).size();
  struct Case {
    const char* what;
    const char* at;    // the read ends inside the first of these in the entries
    std::size_t into;  // this many bytes into it
  };
  const Case cases[] = {
      {"in the first escape of a surrogate pair", "\\ud83c\\udfb5", 3},
      {"between the escapes of a pair", "\\ud83c\\udfb5", 6},
      {"in an escaped byte of a name", "\\udcff", 1},
      {"in an escaped quote", "\\\"uo", 1},
      {"in an integer", "1700000000", 4},
      {"in a member name", "\"track_id\"", 5},
      {"in the indentation", "      \"file_size\": 2", 3},
      {"between an entry and the next", "},\n    \"q", 1},
      {"in the closing braces", "\n  }\n}", 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t at = entries.find(c.at);
    ASSERT_NE(at, std::string::npos);
    const std::size_t fill = StateIndex::READ_PIECE - head - at - c.into;
    std::string text = whole.substr(0, head);
    const std::size_t count = fill / filler_size;
    text += filler(0, fill - count * filler_size);
    for (std::size_t i = 1; i < count; ++i) text += filler(static_cast<int>(i), 0);
    text += entries;
    ASSERT_EQ(text.substr(StateIndex::READ_PIECE - c.into, std::strlen(c.at)), c.at);
    write_state(text);
    const Outcome got = indexed();
    ASSERT_TRUE(got.indexed);
    EXPECT_EQ(got, generic());
  }
}

// Every file read again (a base URL change) keeps the entries' ids and counts them as changed.
TEST_F(StateIndexTest, RereadAllAgreesWithTheGenericScan) {
  write_state(canonical());
  ScanOptions options;
  options.reread_all = true;
  const Outcome got = indexed(options);
  ASSERT_TRUE(got.indexed);
  EXPECT_EQ(got, generic(options));
  EXPECT_EQ(got.changed_count, 6);
}

// A backslash in a name makes the same key as a real separator: the later file takes the
// earlier one's place in the new tracks, whichever of them was carried.
TEST_F(StateIndexTest, KeysMadeTwiceByABackslashAgreeWithTheGenericScan) {
  put("d\\e.mp3", "xx");
  put("d/e.mp3", "yyy");
  put("z/w\\v.mp3", "zz");
  for (const char* size : {"2", "3"}) {
    SCOPED_TRACE(size);
    write_state(replaced(canonical(), "\n  }\n}",
                         ",\n    \"d/e.mp3\": {\n      \"file_size\": " + std::string(size) +
                             ",\n      \"mtime\": 1700000000,\n      \"track_id\": "
                             "\"0000000000000de0\"\n    }\n  }\n}"));
    const Outcome got = indexed();
    ASSERT_TRUE(got.indexed);
    EXPECT_EQ(got, generic());
  }
}

// What a pass does about tracks that are gone: every record asked for after the walk, or the
// tracks the walk did not find kept in the new state; the same findings, records and bytes
// either way, also with keys a backslash made.
TEST_F(StateIndexTest, GoneTracksAgreeWithTheGenericScan) {
  put("d\\e.mp3", "xx");
  put("z/w\\v.mp3", "zz");
  write_state(canonical());
  Outcome first = indexed();
  write_state(first.state);
  fs::remove_all(lib_ / "b");
  fs::remove(lib_ / "a.mp3");
  put("new.mp3", "n");
  put("q\"uo\tte.mp3", "changed");
  for (const bool every_record : {false, true}) {
    for (const bool keep_left : {false, true}) {
      SCOPED_TRACE(std::string(every_record ? "every record" : "") + (keep_left ? " kept" : ""));
      keep_left_ = keep_left;
      ScanOptions options;
      options.every_record_if = [every_record](const ScanFindings&) { return every_record; };
      const Outcome got = indexed(options);
      ASSERT_TRUE(got.indexed);
      EXPECT_EQ(got, generic(options));
      EXPECT_EQ(got.findings, std::string("loaded 9 found 8 left 2 gone 2") +
                                  (every_record ? " every record" : ""));
      EXPECT_EQ(got.records.size(), every_record ? 8u : 2u);
      EXPECT_EQ(got.state.find("\"b/c.mp3\"") != std::string::npos, keep_left);
    }
  }
}

// An entry holds a file's size and mtime in fewer bits than the two numbers have, and keeps
// those out of its range beside it: a number at either side of each limit must compare exactly
// as the generic scan compares it, never cut to bits that happen to match a stored one.
TEST_F(StateIndexTest, SizesAndMtimesAtTheEntrysLimitsCompareExactly) {
  constexpr std::int64_t SIZE_LIMIT = std::int64_t{1} << StateIndex::SIZE_BITS;
  constexpr std::int64_t MTIME_LIMIT = std::int64_t{1} << StateIndex::MTIME_BITS;
  struct Case {
    const char* what;
    std::int64_t size;  // the file's
    std::int64_t mtime;
    std::int64_t state_size;  // the state's
    std::int64_t state_mtime;
    bool changed;
  };
  const Case cases[] = {
      {"both at the top of the range", SIZE_LIMIT - 1, MTIME_LIMIT - 1, SIZE_LIMIT - 1,
       MTIME_LIMIT - 1, false},
      {"a size just out of range", SIZE_LIMIT, MTIME, SIZE_LIMIT, MTIME, false},
      {"a size out of range against its low bits", SIZE_LIMIT, MTIME, 0, MTIME, true},
      {"a size in range against one out of it", 0, MTIME, SIZE_LIMIT, MTIME, true},
      {"an mtime just out of range", 1, MTIME_LIMIT, 1, MTIME_LIMIT, false},
      {"an mtime out of range against its low bits", 1, MTIME_LIMIT, 1, 0, true},
      {"an mtime before 1970", 1, -1, 1, -1, false},
      {"an mtime before 1970 against its bits", 1, -1, 1, MTIME_LIMIT - 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(lib_);
    fs::create_directory(lib_);
    const fs::path file = lib_ / "big.wav";  // not a WAV: its tags are not looked for at length
    { std::ofstream(file, std::ios::binary); }
    ASSERT_EQ(::truncate(file.c_str(), c.size), 0);  // sparse: no bytes written
    const timespec times[2] = {{c.mtime, 0}, {c.mtime, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    write_state("{\n  \"user_id\": \"u\",\n  \"library_version\": 5,\n  \"tracks\": {\n"
                "    \"big.wav\": {\n      \"file_size\": " + std::to_string(c.state_size) +
                ",\n      \"mtime\": " + std::to_string(c.state_mtime) +
                ",\n      \"track_id\": \"00000000000000aa\"\n    }\n  }\n}");
    const Outcome got = indexed();
    ASSERT_TRUE(got.indexed);
    EXPECT_EQ(got, generic());
    EXPECT_EQ(got.changed_count, c.changed ? 1 : 0);
  }
}

// The slots hold an entry's place in as few bits as the number of entries needs, and some of
// its key's hash above them: whatever that number, every key is found at its place and no other
// key is found.
TEST(StateIndex, EveryKeyIsFoundWhateverTheNumberOfEntries) {
  for (const std::size_t n : {1u, 2u, 3u, 4u, 7u, 8u, 9u, 15u, 16u, 17u, 255u, 256u, 257u, 4096u}) {
    SCOPED_TRACE(std::to_string(n) + " entries");
    std::string text = "{\n  \"tracks\": {\n";
    for (std::size_t i = 0; i < n; ++i) {
      text += (i > 0 ? ",\n    \"" : "    \"") + std::to_string(i) +
              ".mp3\": {\n      \"file_size\": " + std::to_string(i) + "\n    }";
    }
    text += "\n  }\n}";
    const std::optional<StateIndex> index = StateIndex::build(text);
    ASSERT_TRUE(index);
    std::size_t misplaced = 0;
    for (std::size_t i = 0; i < n; ++i) {
      const StateIndex::Entry* e = index->find(std::to_string(i) + ".mp3");
      if (e == nullptr || index->position(*e) != i ||
          index->file_size(*e) != static_cast<std::int64_t>(i)) {
        ++misplaced;
      }
      if (index->find(std::to_string(i + n) + ".mp3") != nullptr) ++misplaced;
    }
    EXPECT_EQ(misplaced, 0u);
  }
}

TEST(StateIndex, FindsKeysAndTrackIdsAsRead) {
  const std::optional<StateIndex> index = StateIndex::build(
      "{\n  \"tracks\": {\n    \"x\\u00e9\": {\n      \"file_size\": -4,\n      \"mtime\": 0,\n"
      "      \"track_id\": \"i\\\"d\\u00e9\"\n    },\n    \"y\": {}\n  }\n}");
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), 2u);
  const StateIndex::Entry* e = index->find("x\xc3\xa9");
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->flags & (StateIndex::HAS_SIZE | StateIndex::HAS_MTIME | StateIndex::HAS_ID),
            StateIndex::HAS_SIZE | StateIndex::HAS_MTIME | StateIndex::HAS_ID);
  EXPECT_EQ(index->file_size(*e), -4);
  EXPECT_EQ(index->mtime(*e), 0);
  EXPECT_EQ(index->track_id(*e), "i\"d\xc3\xa9");
  EXPECT_NE(index->find("y")->flags & StateIndex::EMPTY, 0);
  EXPECT_EQ(index->find("x"), nullptr);
  EXPECT_EQ(index->find("x\\u00e9"), nullptr) << "keys are looked up as read";
  EXPECT_EQ(index->library_version(), nullptr);
  EXPECT_FALSE(StateIndex::build("{\n  \"tracks\": {\n    \"x\": {\n"));
}

// A file is indexed a piece at a time, and a piece that ends inside a member's value can make
// the buffer grow: the member's name must be read from the grown buffer, never from the one it
// replaced (a serving agent faulted there on a state of 20,001 tracks). The first entry's key takes every length across one entry's size, so that some
// file has its first piece end in each byte of an entry; each file's index must be that of the
// same text held whole.
TEST(StateIndex, AFileIndexedPieceByPieceAgreesWithTheWholeTextWhereverAPieceEnds) {
  // As the agent sets it: a buffer of a piece or more then goes back to the system when it is
  // replaced, so that reading it afterwards faults instead of finding the old bytes.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  testing_support::TempDir temp{"state_index_pieces"};
  const std::string path = (temp.path() / "state.json").string();
  std::string entries;
  // Past two pieces: the second read is a whole piece, which the first piece's buffer has no
  // room for beside what is left of the first.
  for (int i = 0; entries.size() < 2 * StateIndex::READ_PIECE + StateIndex::READ_PIECE / 8; ++i) {
    entries += ",\n    \"Artist/Album/" + std::to_string(i) + ".mp3\": {\n      \"file_size\": " +
               std::to_string(1000 + i) + ",\n      \"mtime\": " + std::to_string(1700000000 + i) +
               ",\n      \"track_id\": \"" + std::to_string(1000000000000000 + i) + "\"\n    }";
  }
  for (std::size_t pad = 0; pad < 128; ++pad) {
    SCOPED_TRACE("first key of " + std::to_string(pad + 1) + " bytes");
    const std::string text = "{\n  \"user_id\": \"u\",\n  \"library_version\": 1,\n  \"tracks\": {\n    \"" +
                             std::string(pad + 1, 'k') + "\": {}" + entries + "\n  }\n}";
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << text;
    }
    const std::optional<StateIndex> whole = StateIndex::build(text);
    const std::optional<StateIndex> read = StateIndex::open(path);
    ASSERT_TRUE(whole);
    ASSERT_TRUE(read);
    ASSERT_EQ(read->size(), whole->size());
    std::size_t differing = 0;
    for (std::uint32_t i = 0; i < whole->size(); ++i) {
      const StateIndex::Entry& a = read->at(i);
      const StateIndex::Entry& b = whole->at(i);
      if (read->key(a) != whole->key(b) || read->track_id(a) != whole->track_id(b) ||
          a.flags != b.flags || read->file_size(a) != whole->file_size(b) ||
          read->mtime(a) != whole->mtime(b)) {
        ++differing;
      }
    }
    EXPECT_EQ(differing, 0u);
  }
}

// An entry holds a key and a track id only up to its lengths' limits: at the limit they read
// back whole, and a longer one leaves the file to the generic reader instead of cutting it.
TEST(StateIndex, KeysAndTrackIdsUpToTheLimitReadBackWholeAndLongerOnesAreNotIndexed) {
  struct Case {
    const char* what;
    std::size_t key_length;
    std::size_t id_length;
    bool indexed;
  };
  const Case cases[] = {
      {"the longest key", StateIndex::MAX_KEY_LENGTH, 16, true},
      {"a key one byte longer", StateIndex::MAX_KEY_LENGTH + 1, 16, false},
      {"a key 65,536 bytes longer (its length would wrap to the same)",
       2 * StateIndex::MAX_KEY_LENGTH + 2, 16, false},
      {"the longest track id", 8, StateIndex::MAX_ID_LENGTH, true},
      {"a track id one byte longer", 8, StateIndex::MAX_ID_LENGTH + 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string key(c.key_length, 'k');
    const std::string id(c.id_length, 'i');
    const std::optional<StateIndex> index = StateIndex::build(
        "{\n  \"tracks\": {\n    \"" + key + "\": {\n      \"file_size\": 1,\n"
        "      \"mtime\": 2,\n      \"track_id\": \"" + id + "\"\n    },\n"
        "    \"after\": {}\n  }\n}");
    ASSERT_EQ(index.has_value(), c.indexed);
    if (!c.indexed) continue;
    const StateIndex::Entry* e = index->find(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(index->key(*e), key);
    EXPECT_EQ(index->track_id(*e), id);
    EXPECT_EQ(index->file_size(*e), 1);
    EXPECT_EQ(index->mtime(*e), 2);
    EXPECT_NE(index->find("after"), nullptr);
  }
}

// A key's folder is held once for the keys in it that follow one another, and a track id the
// agent made as the bytes its digits spell: every key and id must read back as it was written,
// and a key is found only whole, never by a folder and a name that make other bytes.
TEST(StateIndex, KeysShareTheirFolderAndTrackIdsArePackedYetReadBackExactly) {
  struct Track {
    std::string key;  // as written
    std::string id;
    std::string key_read;
    std::string id_read;
  };
  const std::string long_folder(StateIndex::MAX_KEY_LENGTH - 2, 'f');  // too long for a record
  std::vector<Track> tracks = {
      {"top.mp3", "0123456789abcdef", "top.mp3", "0123456789abcdef"},
      {"a/1.mp3", "ffffffffffffffff", "a/1.mp3", "ffffffffffffffff"},
      {"a/2.mp3", "0123456789ABCDEF", "a/2.mp3", "0123456789ABCDEF"},
      {"ab/c.mp3", "0123456789abcde", "ab/c.mp3", "0123456789abcde"},
      {"b/1.mp3", "0123456789abcdef0", "b/1.mp3", "0123456789abcdef0"},
      {"a/3.mp3", "g123456789abcdef", "a/3.mp3", "g123456789abcdef"},
      {"a/b/4.mp3", "0123456789abcd\\u00e9", "a/b/4.mp3", "0123456789abcd\xc3\xa9"},
      {"\\u00e9/5.mp3", "0000000000000000", "\xc3\xa9/5.mp3", "0000000000000000"},
      {long_folder + "/x", "00000000000000a1", long_folder + "/x", "00000000000000a1"},
  };
  // One folder holding more names than the distance a record is found at can span.
  for (int i = 0; i < 3000; ++i) {
    const std::string key = "many/" + std::string(30, 'n') + std::to_string(i) + ".mp3";
    const std::string id = "00000000000" + std::to_string(10000 + i);
    tracks.push_back({key, id, key, id});
  }
  std::string text = "{\n  \"tracks\": {\n";
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    text += (i > 0 ? ",\n    \"" : "    \"") + tracks[i].key + "\": {\n      \"file_size\": " +
            std::to_string(i) + ",\n      \"mtime\": 2,\n      \"track_id\": \"" + tracks[i].id +
            "\"\n    }";
  }
  text += "\n  }\n}";
  const std::optional<StateIndex> index = StateIndex::build(text);
  ASSERT_TRUE(index);
  ASSERT_EQ(index->size(), tracks.size());
  for (std::size_t i = 0; i < tracks.size(); ++i) {
    const std::string& key = tracks[i].key_read;
    SCOPED_TRACE(key.substr(0, 40));
    const StateIndex::Entry* e = index->find(key);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(index->position(*e), i);
    EXPECT_EQ(index->key(*e), key);
    EXPECT_TRUE(index->key_is(*e, key));
    EXPECT_EQ(index->track_id(*e), tracks[i].id_read);
    EXPECT_EQ(index->file_size(*e), static_cast<std::int64_t>(i));
  }
  EXPECT_EQ(index->find("a/4.mp3"), nullptr);
  EXPECT_EQ(index->find("a"), nullptr);
  EXPECT_EQ(index->find("1.mp3"), nullptr);
  const StateIndex::Entry& split_elsewhere = *index->find("ab/c.mp3");
  EXPECT_FALSE(index->key_is(split_elsewhere, "a/bc.mp3"));
  EXPECT_FALSE(index->key_is(split_elsewhere, "ab/c.mp"));
  EXPECT_FALSE(index->key_is(split_elsewhere, "ab/c.mp3x"));
  EXPECT_NE(index->find("top.mp3")->flags & StateIndex::PACKED_ID, 0);
  EXPECT_EQ(index->find("a/2.mp3")->flags & StateIndex::PACKED_ID, 0) << "upper case stays text";
}

// The index keeps the file open and takes the carried entries from it when it writes; a file
// written to in the meantime is not trusted.
TEST_F(StateIndexTest, StateFileWrittenToDuringThePassFailsTheWrite) {
  write_state(canonical());
  std::optional<StateIndex> index = StateIndex::open(state_.string());
  ASSERT_TRUE(index);
  IndexedState state;
  state.user_id = USER;
  state.library_version = Json(1);
  state.tracks.push_back(IndexedState::CARRIED | 0);
  state.previous = std::move(*index);
  const std::string before = write_indexed_state(state, {});
  EXPECT_NE(before.find("\"a.mp3\": {\n      \"file_size\": 3,"), std::string::npos) << before;
  std::ofstream(state_, std::ios::binary | std::ios::app) << " ";
  EXPECT_THROW(write_indexed_state(state, {}), std::runtime_error);
}

}  // namespace
}  // namespace agent
