/*
 * Checks the folder scan against real files in a temporary library. The fixture builds the tree
 * from sample audio or raw bytes, runs the scan with standard output captured, and offers small
 * views of the result (paths, keys, one record) for the checks. Many tests scan once from an empty
 * document, change the tree, and pass the first result's state to a second scan, so that the
 * output of one run is also tested as the input of the next. Checks that need refused permissions
 * or a failing system call run in a child process, which reports back through its result.
 */
#include "agent/scan/library_scan.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pty.h>
#include <sys/inotify.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <iterator>
#include <system_error>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/scan/audio_tags.h"
#include "json/json.h"
#include "base/unique_fd.h"
#include "testing/id3v2_tag.h"
#include "testing/privilege_drop.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing_support::id3v2_tag;
using testing_support::run_unprivileged;

namespace fs = std::filesystem;

// The path is joined by literal concatenation, so TA_SOURCE_DIR has to be defined as a string
// literal by the build.
const fs::path FIXTURES = TA_SOURCE_DIR "/testing/fixtures/audio";
#if defined(__x86_64__)
// System call numbers differ between architectures, so the filter in
// FailedStatusQueryEndsTheScanNamingTheFile compares this value before it looks at a number.
constexpr std::uint32_t SCAN_TEST_AUDIT_ARCH = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t SCAN_TEST_AUDIT_ARCH = AUDIT_ARCH_AARCH64;
#else
constexpr std::uint32_t SCAN_TEST_AUDIT_ARCH = 0;  // matches no system call: the test fails
#endif
// Part of every expected track id, since the id hashes the user id together with the relative
// path.
const std::string USER = "u";
const std::string BASE = "http://127.0.0.1:8765";
const std::string AUTH = "k=v";

// An unset member is handed to write_audio_tags as nullopt, which lets a test leave out a single
// tag, such as the title.
struct Tags {
  std::optional<std::string> title, artist, album;
};

class ScanTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The library sits one level below the temporary folder, so that tests can place link targets,
    // moved files and output files beside it, where the scan does not look.
    lib_ = (tmp_ / "lib").string();
    fs::create_directory(lib_);
  }
  void TearDown() override {
    // Some tests take all permissions from a folder, and its contents could then not be deleted.
    // The iterator enters a directory only when it advances, after the loop body has restored
    // access to it. Links are skipped because fs::permissions would change their target.
    for (const auto& e : fs::recursive_directory_iterator(tmp_)) {
      if (e.is_directory() && !e.is_symlink()) fs::permissions(e.path(), fs::perms::owner_all);
    }
  }

  // Copies the fixture of `format` to `rel` below the library, tagged when tags are given.
  std::string put(const std::string& rel, const std::string& format, const Tags& tags = {}) {
    const fs::path to = fs::path(lib_) / rel;
    fs::create_directories(to.parent_path());
    // Without an overwrite option copy_file fails when the target exists, so a path can be put
    // only once unless it is removed first.
    fs::copy_file(FIXTURES / ("tone." + format), to);
    // With no tags given the file stays a byte-for-byte copy of the fixture, which is what the
    // untagged cases need.
    if (tags.title || tags.artist || tags.album) {
      write_audio_tags(to.string(), tags.title, tags.artist, tags.album);
    }
    return to.string();
  }
  std::string put_bytes(const std::string& rel, const std::string& bytes) {
    const fs::path to = fs::path(lib_) / rel;
    fs::create_directories(to.parent_path());
    // The temporary stream is flushed and closed at the end of this statement, so the file has its
    // final size before any scan or status query sees it.
    std::ofstream(to, std::ios::binary) << bytes;
    return to.string();
  }

  // Uses the overload that only reads `previous`, so a state can be scanned against repeatedly and
  // compared afterwards. What the scan printed goes to `out` when it is given and is dropped
  // otherwise; an empty `folder` stands for lib_.
  ScanResult scan(const Json& previous, ScanOptions options = {}, std::string* out = nullptr,
                  const std::string& user = USER, const std::string& folder = {}) {
    // The default of 2 is turned off so that a test run on a terminal shows no progress line. A
    // descriptor chosen by the test is kept, which ProgressLineOnlyOnATerminal relies on.
    options.progress_fd = options.progress_fd == 2 ? -1 : options.progress_fd;
    ::testing::internal::CaptureStdout();
    ScanResult r = scan_folder_incremental(user, folder.empty() ? lib_ : folder, BASE, AUTH,
                                           previous, options);
    const std::string text = ::testing::internal::GetCapturedStdout();
    if (out != nullptr) *out = text;
    return r;
  }

  // Keeps the order of the records, for checks of walk order; rel_set is for tests where the file
  // system's listing order must not matter.
  static std::vector<std::string> rel_paths(const ScanResult& r) {
    std::vector<std::string> v;
    for (const TrackRecord& t : r.records) v.push_back(t.rel_path);
    return v;
  }
  static std::set<std::string> rel_set(const ScanResult& r) {
    std::set<std::string> s;
    for (const TrackRecord& t : r.records) s.insert(t.rel_path);
    return s;
  }
  // The keys come in the order the document holds them, which the tests compare with the walk
  // order. The state must have a `tracks` object, as the result of a scan does here.
  static std::vector<std::string> track_keys(const ScanResult& r) {
    std::vector<std::string> v;
    for (const auto& [key, value] : r.state.find("tracks")->as_object()) v.push_back(key);
    return v;
  }
  // The pointer refers into r.records, so it is valid only while that result lives. Null means
  // that no record has this relative path.
  static const TrackRecord* record(const ScanResult& r, const std::string& rel) {
    for (const TrackRecord& t : r.records) {
      if (t.rel_path == rel) return &t;
    }
    return nullptr;
  }

  // Reachable by the unprivileged children.
  testing_support::TempDir temp_{"library_scan_test", testing_support::TempDir::Access::Shared};
  // Initialised from temp_, so it has to be declared after it.
  const fs::path tmp_ = temp_.path();
  std::string lib_;
};

// Unlike put_bytes this takes a full path and creates no parent folders, so it can also put a
// plain file in the place of the library folder itself.
void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

struct stat stat_of(const std::string& path) {
  struct stat st {};
  // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
  // used in a function that returns one.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

TEST_F(ScanTest, BuildsRecordsForTaggedUntaggedTitlelessAndCorruptFiles) {
  // The four files cover the ways a record gets its metadata: all from tags, all from fallbacks,
  // only the title from the file name, and a file that cannot be read as audio at all.
  const std::string tagged = put("Artist/Album/01 Tagged.mp3", "mp3", {"Song", "Singer", "Disc"});
  put("untagged.flac", "flac");
  put("Artist/no title.m4a", "m4a", {std::nullopt, "A", "B"});
  // An MPEG frame starts with a 0xFF byte and 'x' is 0x78, so no audio frame can be found anywhere
  // in these bytes.
  put_bytes("broken.mp3", std::string(2000, 'x'));

  std::string out;
  const ScanResult r = scan(Json::object(), {}, &out);

  // Queried after put has written the tags, since writing them can change both the size and the
  // modification time.
  const struct stat st = stat_of(tagged);
  JsonObject expected;
  expected.set("title", "Song");
  expected.set("artist", "Singer");
  expected.set("album", "Disc");
  expected.set("path", lib_ + "/Artist/Album/01 Tagged.mp3");
  expected.set("rel_path", "Artist/Album/01 Tagged.mp3");
  expected.set("file_size", Json(static_cast<long long>(st.st_size)));
  expected.set("mtime", Json(static_cast<long long>(st.st_mtim.tv_sec)));
  expected.set("duration_sec", 0.648);
  expected.set("track_id", make_track_id(USER, "Artist/Album/01 Tagged.mp3"));
  // The space in the name is encoded as %20 while the slashes between folders stay, and the auth
  // query follows the question mark.
  expected.set("stream_url", BASE + "/Artist/Album/01%20Tagged.mp3?k=v");
  const TrackRecord* t = record(r, "Artist/Album/01 Tagged.mp3");
  ASSERT_NE(t, nullptr);
  // Comparing the complete JSON also catches a member that is missing or one too many, which
  // checks of single fields would let through.
  EXPECT_EQ(track_record_json(*t), Json(expected));

  const TrackRecord* untagged = record(r, "untagged.flac");
  ASSERT_NE(untagged, nullptr);
  EXPECT_EQ(untagged->title, "untagged");
  EXPECT_EQ(untagged->artist, "Unknown");
  EXPECT_EQ(untagged->album, "Unknown");
  EXPECT_EQ(untagged->duration_sec, 0.25);

  const TrackRecord* titleless = record(r, "Artist/no title.m4a");
  ASSERT_NE(titleless, nullptr);
  EXPECT_EQ(titleless->title, "no title");
  EXPECT_EQ(titleless->artist, "A");
  EXPECT_EQ(titleless->album, "B");

  // A corrupt file is still submitted, with the fallback metadata and no duration.
  const TrackRecord* broken = record(r, "broken.mp3");
  ASSERT_NE(broken, nullptr);
  EXPECT_EQ(broken->title, "broken");
  EXPECT_EQ(broken->artist, "Unknown");
  EXPECT_FALSE(broken->duration_sec.has_value());
  // The member is still present with a null value, so a reader of the record finds the same set of
  // members for every file.
  EXPECT_EQ(track_record_json(*broken).find("duration_sec")->kind(), Json::Kind::Null);

  // One line for the root and one for the corrupt file. Missing tags alone are no error, so the
  // untagged and the titleless file add nothing.
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\nError reading tags from " + lib_ +
                     "/broken.mp3: no audio stream found in MPEG file\n");
  EXPECT_EQ(r.new_count, 4);
  EXPECT_EQ(r.changed_count, 0);

  // The new document: members in order, one entry per record, keys in record order.
  std::vector<std::string> members;
  for (const auto& [key, value] : r.state.as_object()) members.push_back(key);
  EXPECT_EQ(members, (std::vector<std::string>{"user_id", "library_version", "tracks"}));
  EXPECT_EQ(*r.state.find("user_id"), Json(USER));
  // The previous document was empty, so there is no version to carry over;
  // SecondScanCarriesEverythingAndTouchedOrRenamedFilesComeBack covers the case where there is
  // one.
  EXPECT_TRUE(r.state.find("library_version")->is_null());
  EXPECT_EQ(track_keys(r), rel_paths(r));
  JsonObject entry;
  entry.set("file_size", Json(static_cast<long long>(st.st_size)));
  entry.set("mtime", Json(static_cast<long long>(st.st_mtim.tv_sec)));
  entry.set("track_id", t->track_id);
  // The state keeps only what the next scan needs to recognise the file and keep its id; title,
  // URL and the rest belong to the record alone.
  EXPECT_EQ(*r.state.find("tracks")->find("Artist/Album/01 Tagged.mp3"), Json(entry));
}

// A file with a tag and no audio (a tag editor's leftover, a download cut short) keeps its
// tags; only its playing time is unknown, and that is not worth a message.
TEST_F(ScanTest, FileWithTagsButNoAudioStreamKeepsItsTags) {
  // In ID3v2, TIT2 holds the title, TPE1 the lead performer and TALB the album.
  put_bytes("tag only.mp3", id3v2_tag({{"TIT2", "Kept"}, {"TPE1", "Singer"}, {"TALB", "Disc"}}));

  std::string out;
  const ScanResult r = scan(Json::object(), {}, &out);

  const TrackRecord* t = record(r, "tag only.mp3");
  ASSERT_NE(t, nullptr);
  EXPECT_EQ(t->title, "Kept");
  EXPECT_EQ(t->artist, "Singer");
  EXPECT_EQ(t->album, "Disc");
  EXPECT_FALSE(t->duration_sec.has_value());
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\n");
  EXPECT_EQ(r.new_count, 1);
}

// The order the file system lists, read independently: a directory's files, then each
// subdirectory completely, in listing order.
void expected_walk(const std::string& root, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir((root + (rel.empty() ? "" : "/" + rel)).c_str());
  // A fatal assertion returns from this call only, so the caller goes on and its comparison of the
  // incomplete list reports the failure as well.
  ASSERT_NE(d, nullptr);
  // Subdirectories wait here while other names go straight to `out`. For a folder listing k,
  // a.mp3, b the result is a.mp3, then everything below k, then everything below b.
  std::vector<std::string> dirs;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string child = rel.empty() ? name : rel + "/" + name;
    (e->d_type == DT_DIR ? dirs : out).push_back(child);
  }
  ::closedir(d);
  // Done after closedir, so that only one directory is open at a time however deep the tree is.
  for (const std::string& sub : dirs) expected_walk(root, sub, out);
}

// The files are created in an order that jumps between folders and depths, so that a walk in
// creation order or a plain depth-first walk would not match. Hidden files and folders are
// included because the scan does not skip them.
TEST_F(ScanTest, WalksFilesBeforeSubdirectoriesInListingOrder) {
  for (const char* rel :
       {"b/1.mp3", "b/z/2.mp3", "b/3.mp3", "a.mp3", "k/4.mp3", "b/a/5.mp3", "zz.mp3", "k/k/k/6.mp3",
        "c.mp3", "b/7.mp3", "b/z/y/8.mp3", ".hidden/9.mp3", ".10.mp3"}) {
    put(rel, "mp3");
  }
  std::vector<std::string> expected;
  expected_walk(lib_, "", expected);

  const ScanResult r = scan(Json::object());
  EXPECT_EQ(rel_paths(r), expected);
  // The state's keys must follow the same order as the records, not the alphabetical one.
  EXPECT_EQ(track_keys(r), expected);
}

TEST_F(ScanTest, FollowsLinksToFilesOnlyAndSkipsWhatIsNotAFile) {
  const std::string outside = (tmp_ / "outside").string();
  fs::create_directory(outside);
  fs::copy_file(FIXTURES / "tone.mp3", outside + "/x.mp3");
  fs::create_directory_symlink(outside, lib_ + "/dirlink");
  // The name ends in a valid extension, but the target is a directory, so the link is neither
  // entered nor taken for a file.
  fs::create_directory_symlink(outside, lib_ + "/dirlink.mp3");
  fs::create_symlink(outside + "/x.mp3", lib_ + "/filelink.mp3");
  fs::create_symlink(outside + "/x.mp3", lib_ + "/second link.mp3");
  fs::create_symlink(outside + "/missing.mp3", lib_ + "/dangling.mp3");
  // Opening a fifo for reading blocks until a writer appears, so a scan that tried to read tags
  // from it would hang here.
  ASSERT_EQ(::mkfifo((lib_ + "/pipe.mp3").c_str(), 0644), 0);
  // A real directory with an audio extension is walked like any other; its name does not make it a
  // track.
  put("folder.mp3/inner.mp3", "mp3");

  std::string out;
  const ScanResult r = scan(Json::object(), {}, &out);

  EXPECT_EQ(rel_set(r), (std::set<std::string>{"filelink.mp3", "second link.mp3",
                                          "folder.mp3/inner.mp3"}));
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\n");
  const TrackRecord* link = record(r, "filelink.mp3");
  ASSERT_NE(link, nullptr);
  // The size is that of the target, not of the link, whose own size is only the length of the path
  // it holds.
  EXPECT_EQ(link->file_size, static_cast<std::int64_t>(fs::file_size(outside + "/x.mp3")));
  EXPECT_EQ(link->duration_sec, 0.648);
  // Both links lead to the same file, but the id comes from the relative path, so they are two
  // tracks.
  EXPECT_NE(link->track_id, record(r, "second link.mp3")->track_id);
}

TEST_F(ScanTest, KeepsUnusualNamesAndEncodesTheirUrls) {
  struct Case {
    std::string name;      // as on disk
    std::string rel_path;  // the key
    std::string url_path;  // after base URL + "/"
    std::string title;
  };
  // Covers spaces at both places they are easily lost, a letter of several bytes (Ä is C3 84 in
  // UTF-8), a separator that is also a legal file name character, and a byte that is not valid
  // UTF-8.
  const Case cases[] = {
      {"with  spaces .mp3", "with  spaces .mp3", "with%20%20spaces%20.mp3", "with  spaces "},
      {"Ärger.mp3", "Ärger.mp3", "%C3%84rger.mp3", "Ärger"},
      // The key treats a backslash as a separator, but the URL names the real file.
      {"AC\\DC.mp3", "AC/DC.mp3", "AC%5CDC.mp3", "AC\\DC"},
      {"bad\xff.mp3", "bad\xff.mp3", "bad%FF.mp3", "bad\xff"},
  };
  for (const Case& c : cases) put(c.name, "mp3");
  const ScanResult r = scan(Json::object());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel_path);
    const TrackRecord* t = record(r, c.rel_path);
    ASSERT_NE(t, nullptr);
    // The path has to open the file, so it keeps the name as it is on disk, while the key used for
    // the lookup above has the backslash replaced.
    EXPECT_EQ(t->path, lib_ + "/" + c.name);
    EXPECT_EQ(t->stream_url, BASE + "/" + c.url_path + "?" + AUTH);
    EXPECT_EQ(t->title, c.title);
    EXPECT_EQ(t->track_id, make_track_id(USER, c.rel_path));
    EXPECT_NE(r.state.find("tracks")->find(c.rel_path), nullptr);
  }
}

TEST_F(ScanTest, MatchesExtensionsOnTheLoweredNameAsEntriesStand) {
  struct Case {
    std::vector<std::string> extensions;
    std::vector<std::string> files;
    std::set<std::string> found;
  };
  // Only the file name is lowered, so ".mp3" finds Song.MP3 but ".MP3" finds nothing. An entry is
  // compared as a plain ending, not trimmed: " .mp3" needs the space, and an empty entry matches
  // every name. A name that is nothing but the extension matches too.
  const Case cases[] = {
      {{".mp3"}, {"Song.MP3", "song.mp3x", ".mp3", "mp3"}, {"Song.MP3", ".mp3"}},
      {{".MP3"}, {"Song.MP3", "song.mp3"}, {}},
      {{".flac", ""}, {"cover.jpg", "notes"}, {"cover.jpg", "notes"}},
      {{" .mp3"}, {"a .mp3", "a.mp3"}, {"a .mp3"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    // Each case gets a folder of its own and scans it as the root, so the files of earlier cases
    // cannot show up in its result.
    const std::string sub = "case" + std::to_string(n++);
    for (const std::string& f : c.files) put(sub + "/" + f, "mp3");
    ScanOptions options;
    options.valid_extensions = c.extensions;
    const ScanResult r = scan(Json::object(), options, nullptr, USER, lib_ + "/" + sub);
    EXPECT_EQ(rel_set(r), c.found) << sub;
  }
  // The temporary result lives until the whole comparison is evaluated, so the pointer that record
  // returns into it can still be used here.
  EXPECT_EQ(record(scan(Json::object(), {}, nullptr, USER, lib_ + "/case0"), ".mp3")->title,
            ".mp3");
}

TEST_F(ScanTest, SecondScanCarriesEverythingAndTouchedOrRenamedFilesComeBack) {
  put("a/one.mp3", "mp3", {"One", "X", "Y"});
  put("a/two.flac", "flac");
  put("three.wav", "wav");
  ScanResult first = scan(Json::object());
  // A scan leaves the version null when it was given none, so one is set by hand to see that the
  // later scans carry it on.
  first.state.as_object().set("library_version", 1700000000);

  // Nothing changed: nothing read, nothing counted, the same entries; also when the previous
  // document is handed over instead of copied.
  std::string out;
  const ScanResult same = scan(first.state, {}, &out);
  EXPECT_TRUE(same.records.empty());
  EXPECT_EQ(same.new_count + same.changed_count, 0);
  EXPECT_EQ(same.state, first.state);
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\n");
  // A copy is given away, because first.state is still needed for the comparison and for the scans
  // below.
  Json handed_over = first.state;
  ::testing::internal::CaptureStdout();
  const ScanResult moved = scan_folder_incremental(USER, lib_, BASE, AUTH, std::move(handed_over));
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(moved.state, first.state);

  // Touched: changed, re-read, old id (even under another user id). Renamed: new, new id.
  const timespec later[2] = {{0, UTIME_OMIT}, {1800000000, 0}};
  // The second element of `later` is the modification time; the first leaves the access time
  // alone. The size stays the same, so the time alone must make the file count as changed.
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib_ + "/a/one.mp3").c_str(), later, 0), 0);
  // Renaming keeps size and modification time, so this shows that files are recognised by their
  // relative path and not by their contents.
  fs::rename(lib_ + "/three.wav", lib_ + "/a/renamed.wav");
  // With another user id a kept track id and a newly derived one differ, which tells the two
  // apart: the touched file must keep the old one, the renamed file must get one made for "other".
  const ScanResult next = scan(first.state, {}, nullptr, "other");
  EXPECT_EQ(next.changed_count, 1);
  EXPECT_EQ(next.new_count, 1);
  ASSERT_EQ(next.records.size(), 2u);
  const TrackRecord* touched = record(next, "a/one.mp3");
  ASSERT_NE(touched, nullptr);
  EXPECT_EQ(touched->title, "One");
  EXPECT_EQ(touched->mtime, 1800000000);
  EXPECT_EQ(touched->track_id, record(first, "a/one.mp3")->track_id);
  const TrackRecord* renamed = record(next, "a/renamed.wav");
  ASSERT_NE(renamed, nullptr);
  EXPECT_EQ(renamed->track_id, make_track_id("other", "a/renamed.wav"));

  const Json& tracks = *next.state.find("tracks");
  // The scan drops the old key by itself; only keep_left_tracks would bring it back.
  EXPECT_EQ(tracks.find("three.wav"), nullptr);
  EXPECT_EQ(*tracks.find("a/two.flac"), *first.state.find("tracks")->find("a/two.flac"));
  EXPECT_EQ(*tracks.find("a/one.mp3")->find("mtime"), Json(1800000000));
  EXPECT_EQ(*next.state.find("user_id"), Json("other"));
  EXPECT_EQ(*next.state.find("library_version"), Json(1700000000));
}

TEST_F(ScanTest, JudgesPreviousEntriesByTheirMembers) {
  const std::string path = put("a.mp3", "mp3");
  const struct stat st = stat_of(path);
  const std::string size = std::to_string(st.st_size);
  const std::string other_size = std::to_string(st.st_size + 1);
  const std::string mtime = std::to_string(st.st_mtim.tv_sec);
  // The id the scan makes when the entry has no usable one of its own.
  const std::string derived = make_track_id(USER, "a.mp3");
  enum Expect { Carried, Changed, New };
  struct Case {
    std::string entry;  // JSON text of tracks["a.mp3"]
    Expect expect;
    std::string track_id;  // of the record or new entry; unused when carried
  };
  // Numbers are compared by value: for a file of 100 bytes, 100.0 is carried, while 100.5 and the
  // string "100" make the entry changed. An entry's own id survives a change unless it is missing
  // or empty. An empty object and a value that is no object count as new.
  const Case cases[] = {
      {R"({"extra": [1, {"b": null}], "mtime": )" + mtime + R"(, "file_size": )" + size +
           R"(, "track_id": "abc"})",
       Carried, ""},
      {R"({"file_size": )" + size + R"(, "mtime": )" + mtime + "}", Carried, ""},
      {R"({"file_size": )" + size + R"(.0, "mtime": )" + mtime + ".0}", Carried, ""},
      {R"({"file_size": )" + other_size + R"(, "mtime": )" + mtime + "}", Changed, derived},
      {R"({"file_size": )" + other_size + R"(, "mtime": )" + mtime + R"(, "track_id": ""})",
       Changed, derived},
      {R"({"file_size": )" + other_size + R"(, "mtime": )" + mtime +
           R"(, "track_id": "0123456789abcdef"})",
       Changed, "0123456789abcdef"},
      {R"({"file_size": ")" + size + R"(", "mtime": )" + mtime + R"(, "track_id": "t"})",
       Changed, "t"},
      {R"({"file_size": )" + size + R"(.5, "mtime": )" + mtime + "}", Changed, derived},
      {"{}", New, derived},
      {R"("not an entry")", New, derived},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.entry);
    const Json previous = parse_json(R"({"tracks": {"a.mp3": )" + c.entry + "}}");
    const ScanResult r = scan(previous);
    const Json& entry = *r.state.find("tracks")->find("a.mp3");
    EXPECT_EQ(r.new_count, c.expect == New ? 1 : 0);
    EXPECT_EQ(r.changed_count, c.expect == Changed ? 1 : 0);
    if (c.expect == Carried) {
      EXPECT_TRUE(r.records.empty());
      // The stored entry is passed on whole, so an entry without a track id stays without one as
      // long as the file does not change.
      EXPECT_EQ(entry, *previous.find("tracks")->find("a.mp3"));  // order and extras kept
    } else {
      ASSERT_EQ(r.records.size(), 1u);
      EXPECT_EQ(r.records[0].track_id, c.track_id);
      EXPECT_EQ(*entry.find("track_id"), Json(c.track_id));
    }
  }
  // A `tracks` that is not an object holds no entries.
  EXPECT_EQ(scan(parse_json(R"({"tracks": [1]})")).new_count, 1);
}

TEST_F(ScanTest, TruncatesModificationTimesTowardZero) {
  const std::string path = put("a.mp3", "mp3");
  struct Case {
    timespec mtime;
    std::int64_t expected;
  };
  // A timespec counts its nanoseconds upwards from the seconds, so {-2, 500000000} is -2 + 0.5 =
  // -1.5 s. Taking tv_sec alone would give -2; cutting the fraction off toward zero gives -1.
  const Case cases[] = {
      {{1700000000, 999999999}, 1700000000},
      {{-2, 500000000}, -1},  // -1.5 s
      {{-5, 0}, -5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    const timespec times[2] = {{0, UTIME_OMIT}, c.mtime};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    const ScanResult r = scan(Json::object());
    ASSERT_EQ(r.records.size(), 1u);
    EXPECT_EQ(r.records[0].mtime, c.expected);
    // If the time were rounded one way when stored and another way when compared, the file would
    // come back as changed on every scan.
    EXPECT_TRUE(scan(r.state).records.empty()) << "the stored time must match the next scan";
  }
}

// More files than reads are let in flight at once, so the walk also waits for the readers.
TEST_F(ScanTest, RecordsAndErrorLinesKeepWalkOrderWithSeveralWorkers) {
  const char* formats[] = {"mp3", "flac", "m4a", "wav"};
  for (int i = 0; i < 1500; ++i) {
    const std::string rel = "d" + std::to_string(i % 3) + "/s" + std::to_string(i % 2) + "/t" +
                            std::to_string(i);
    // Tested before the multiple of ten, so 100, which satisfies both (100 % 97 is 3), becomes a
    // corrupt file without a title. The title check further down has to exclude such numbers for
    // the same reason.
    if (i % 97 == 3) {
      put_bytes(rel + ".flac", "not flac");
    } else if (i % 10 == 0) {
      // The number in the title ties the tags to this one file, so tags delivered to the wrong
      // record are noticed.
      put(rel + "." + formats[i % 4], formats[i % 4], {"T" + std::to_string(i), "A", "B"});
    } else {
      put(rel + "." + formats[i % 4], formats[i % 4]);
    }
  }
  std::string out_one;
  std::string out_many;
  ScanOptions one;
  one.workers = 1;
  ScanOptions many;
  many.workers = 4;
  // One reader gives the reference result; with four, files finish out of order and the scan has
  // to put records and messages back in walk order.
  const ScanResult a = scan(Json::object(), one, &out_one);
  const ScanResult b = scan(Json::object(), many, &out_many);

  std::vector<std::string> expected;
  expected_walk(lib_, "", expected);
  EXPECT_EQ(rel_paths(b), expected);
  for (const TrackRecord& t : b.records) {  // each record got its own file's tags
    // For example d1/s0/t100.flac gives the stem t100 and from it the number 100, from which the
    // expected title follows.
    const std::string stem = file_name_stem(t.path.substr(t.path.rfind('/') + 1));
    const int i = std::stoi(stem.substr(1));
    EXPECT_EQ(t.title, i % 10 == 0 && i % 97 != 3 ? "T" + std::to_string(i) : stem) << t.path;
  }
  ASSERT_EQ(a.records.size(), b.records.size());
  for (std::size_t i = 0; i < a.records.size(); ++i) {
    EXPECT_EQ(track_record_json(a.records[i]), track_record_json(b.records[i]));
  }
  EXPECT_EQ(a.state, b.state);
  std::string errors;
  // Only the corrupt files lack a duration, so walking the records in order gives the expected
  // error lines in order. All of them end in .flac, hence the single message.
  for (const TrackRecord& t : b.records) {
    if (!t.duration_sec) {
      errors += "Error reading tags from " + t.path + ": not a valid FLAC file\n";
    }
  }
  EXPECT_EQ(out_many, "🔍 Incremental scan of " + lib_ + " ...\n" + errors);
  EXPECT_EQ(out_one, out_many);
}

TEST_F(ScanTest, SkipsUnlistableDirectoriesAndReportsUnreadableFiles) {
  put("open/a.mp3", "mp3");
  put("closed/b.mp3", "mp3");
  const std::string locked = put("open/locked.mp3", "mp3");
  ASSERT_EQ(::chmod((lib_ + "/closed").c_str(), 0), 0);
  ASSERT_EQ(::chmod(locked.c_str(), 0), 0);
  const std::string out_file = (tmp_ / "out").string();
  // Creates the output file before privileges are dropped, since the child may not be allowed to
  // create one in this folder.
  std::ofstream{out_file};
  // All permissions without the execute bits is mode 0666, set explicitly so that the umask does
  // not take the write permission from the child.
  fs::permissions(out_file, fs::perms::all & ~fs::perms::owner_exec & ~fs::perms::group_exec &
                                ~fs::perms::others_exec);

  // Permission bits do not hold back root, so the scan has to run without privileges for them to
  // have an effect. The verdict is returned as a bool, because a failed expectation inside a child
  // process would not reach the test.
  run_unprivileged([&] {
    // Standard output of the child goes to a file the check reads back.
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_TRUNC);
    if (fd < 0 || ::dup2(fd, 1) < 0) return false;
    ScanOptions options;
    options.progress_fd = -1;
    const ScanResult r = scan_folder_incremental(USER, lib_, BASE, AUTH, Json::object(), options);
    // Text may still sit in the stdio buffer, and the file would then be read back incomplete.
    std::fflush(stdout);
    std::ifstream in(out_file);
    const std::string out{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::set<std::string> found;
    for (const TrackRecord& t : r.records) found.insert(t.rel_path);
    // The locked file keeps its place among the records although its tags cannot be read, with an
    // error line; the closed folder leaves no trace in either the records or the output.
    return found == std::set<std::string>{"open/a.mp3", "open/locked.mp3"} &&
           out.find("Error reading tags from " + locked + ": Permission denied\n") !=
               std::string::npos &&
           out.find("closed") == std::string::npos;
  });
}

// A status query that fails for another reason than a missing or forbidden file (an I/O
// error on a failing disk or a network file system) ends the scan, naming that file.
TEST_F(ScanTest, FailedStatusQueryEndsTheScanNamingTheFile) {
  put("d/first.mp3", "mp3");
  fs::create_directory(lib_ + "/d/sub");
  // A seccomp filter cannot be removed once it is installed, so it must be confined to a child
  // process.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  // The child ends through _exit, which skips exit handlers and the flushing of inherited buffers,
  // and keeps it from returning into the test and removing the parent's folder.
  if (pid == 0) {
    // From here on every status query that follows links inside a listed directory fails
    // with EIO; the listing's own queries (which do not follow links) still work.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SCAN_TEST_AUDIT_ARCH, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_newfstatat, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[0])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(AT_FDCWD), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, args[3])),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EIO),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    // Each jump gives the number of instructions to skip when equal and when not. Another
    // architecture or another call than newfstatat is allowed, as is a query relative to the
    // current directory (AT_FDCWD) or one with flags such as AT_SYMLINK_NOFOLLOW. What is left, a
    // query below an open directory with flags 0, gets EIO.
    const sock_fprog program{static_cast<unsigned short>(std::size(filter)), filter};
    const int null = ::open("/dev/null", O_WRONLY);
    // Without special privileges the kernel accepts a filter only after no_new_privs is set, so
    // the order of the two prctl calls matters. Exit code 3 tells the parent to skip the test.
    if (null < 0 || ::dup2(null, 1) < 0 || ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
      ::_exit(3);
    }
    ScanOptions options;
    options.progress_fd = -1;
    try {
      scan_folder_incremental(USER, lib_, BASE, AUTH, Json::object(), options);
    } catch (const std::system_error& e) {
      // Goes to standard error because standard output now leads to /dev/null; it shows the actual
      // message when the comparison fails.
      std::fprintf(stderr, "scan failed with: %s\n", e.what());
      ::_exit(std::string(e.what()) == "stat " + lib_ + "/d/first.mp3: Input/output error" ? 0 : 1);
    }
    ::_exit(2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // A child killed by a signal has no exit code, so this must hold before the code is looked at.
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 3) GTEST_SKIP() << "no seccomp filter can be installed here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: another message, 2: the scan did not fail";
}

TEST_F(ScanTest, MissingFolderYieldsAnEmptyScan) {
  // A missing root is no exception: the caller gets a valid document without tracks and has to
  // look at the findings to tell this from an empty library.
  const ScanResult r = scan(Json::object(), {}, nullptr, USER, lib_ + "/nowhere");
  EXPECT_TRUE(r.records.empty());
  EXPECT_TRUE(r.state.find("tracks")->as_object().empty());
}

TEST_F(ScanTest, PrintsTheNormalisedRootAndBuildsPathsOnIt) {
  put("a.mp3", "mp3");
  std::string out;
  // The folder x does not exist, so the path must be shortened as text; asking the file system to
  // resolve x/.. would fail.
  const ScanResult r = scan(Json::object(), {}, &out, USER, lib_ + "//./x/..//");
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\n");
  ASSERT_EQ(r.records.size(), 1u);
  EXPECT_EQ(r.records[0].path, lib_ + "/a.mp3");
}

TEST_F(ScanTest, AWatchedFolderSeesNoWriteFromAScan) {
  const char* formats[] = {"mp3", "flac", "m4a", "wav", "ogg"};
  for (const char* f : formats) put(std::string("d/song.") + f, f, {"T", "A", "B"});
  // Brings in the error path of the tag reader, which must not write to the file either.
  put_bytes("d/broken.mp3", "xx");

  // Non-blocking, so that reading without any event returns at once with EAGAIN instead of waiting
  // forever.
  const base::UniqueFd watch(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
  ASSERT_TRUE(watch);
  for (const std::string& dir : {lib_, lib_ + "/d"}) {
    // A watch covers one directory and not those below it, so both are added, and only after the
    // files have been put. IN_CLOSE_WRITE also reports a file that was opened for writing and
    // closed without a change.
    ASSERT_GE(::inotify_add_watch(watch.get(), dir.c_str(), IN_MODIFY | IN_CLOSE_WRITE), 0);
  }
  ScanOptions options;
  // The default extensions do not include .ogg, so the list is given in full; five formats and the
  // broken file make the six records below.
  options.valid_extensions = {".mp3", ".flac", ".m4a", ".wav", ".ogg"};
  const ScanResult r = scan(Json::object(), options);
  EXPECT_EQ(r.records.size(), 6u);

  // The kernel fills the buffer with inotify_event structures, hence the alignment.
  alignas(inotify_event) char buf[4096];
  EXPECT_EQ(::read(watch.get(), buf, sizeof buf), -1) << "the scan wrote to the library";
  EXPECT_EQ(errno, EAGAIN);
  // The watch itself works: a write is seen.
  { std::ofstream(lib_ + "/d/broken.mp3", std::ios::app) << "y"; }
  EXPECT_GT(::read(watch.get(), buf, sizeof buf), 0);
}

TEST_F(ScanTest, ProgressLineOnlyOnATerminal) {
  for (int i = 0; i < 3; ++i) put("s" + std::to_string(i) + ".mp3", "mp3");

  int master = -1;
  int slave = -1;
  // The slave end is a terminal for the scan, and what is written to it can be read from the
  // master end.
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  const base::UniqueFd master_fd(master);
  const base::UniqueFd slave_fd(slave);
  ScanOptions options;
  options.progress_fd = slave;
  std::string out;
  scan(Json::object(), options, &out);
  EXPECT_EQ(out, "🔍 Incremental scan of " + lib_ + " ...\n");
  // If no progress was written, the read below then fails at once instead of hanging the test.
  ASSERT_EQ(::fcntl(master, F_SETFL, O_NONBLOCK), 0);
  char buf[4096];
  const ssize_t n = ::read(master, buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_NE(std::string(buf, static_cast<std::size_t>(n)).find("/3 files"), std::string::npos);

  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK | O_CLOEXEC), 0);
  const base::UniqueFd read_end(pipe_fds[0]);
  const base::UniqueFd write_end(pipe_fds[1]);
  options.progress_fd = pipe_fds[1];
  scan(Json::object(), options);
  // The write end is still open, so an empty pipe gives -1; with it closed the read would return 0
  // instead.
  EXPECT_EQ(::read(pipe_fds[0], buf, sizeof buf), -1) << "progress written to a pipe";
}

// What a scan makes of the loaded tracks it no longer finds: gone for sure (a complete listing
// without the name, no such file, no longer audio by its name) or maybe still there (a folder
// that could not be seen into, a status query that failed otherwise).
TEST_F(ScanTest, TellsTracksThatAreGoneFromTracksItCannotSee) {
  struct Case {
    const char* what;
    std::function<void(const std::string& lib, const fs::path& outside)> change;
    // The initialisers below follow the order of the members: loaded, found, left, gone,
    // root_unlistable, emptied_folder.
    ScanFindings expected;  // loaded is always 5
  };
  const auto rm = [](const std::string& p) { fs::remove_all(p); };
  // A rename gives found 5 and left 1, because the new name is found and the old one is missing. A
  // link loop and a missing root count as left but not as gone, since nothing proves the tracks
  // deleted. An empty root was listed completely, so all five are gone, and emptied_folder is what
  // warns of an unmounted disk.
  const Case cases[] = {
      {"nothing changed", [](auto&, auto&) {}, {5, 5, 0, 0, false, false}},
      {"a file deleted", [&](auto& lib, auto&) { rm(lib + "/top.mp3"); }, {5, 4, 1, 1, false, false}},
      {"a file renamed",
       [](auto& lib, auto&) { fs::rename(lib + "/top.mp3", lib + "/renamed.mp3"); },
       {5, 5, 1, 1, false, false}},
      {"a file moved out of the library",
       [](auto& lib, auto& outside) { fs::rename(lib + "/top.mp3", outside / "top.mp3"); },
       {5, 4, 1, 1, false, false}},
      {"a file no longer matching the extensions",
       [](auto& lib, auto&) { fs::rename(lib + "/top.mp3", lib + "/top.ogg"); },
       {5, 4, 1, 1, false, false}},
      {"a file turned into a dangling link",
       [&](auto& lib, auto&) {
         // The name has to be free before the link can be created.
         rm(lib + "/top.mp3");
         fs::create_symlink(lib + "/nowhere", lib + "/top.mp3");
       },
       {5, 4, 1, 1, false, false}},
      {"a file turned into a link loop (ELOOP: maybe there)",
       [&](auto& lib, auto&) {
         rm(lib + "/top.mp3");
         fs::create_symlink("top.mp3", lib + "/top.mp3");
       },
       {5, 4, 1, 0, false, false}},
      {"an album folder deleted", [&](auto& lib, auto&) { rm(lib + "/Artist/Album"); },
       {5, 3, 2, 2, false, false}},
      {"a folder that held tracks now empty (an unmounted disk)",
       [&](auto& lib, auto&) {
         rm(lib + "/disk");
         fs::create_directory(lib + "/disk");
       },
       {5, 4, 1, 1, false, true}},
      {"a folder that held tracks below it now empty",
       [&](auto& lib, auto&) {
         // Three tracks lie below Artist, two of them in Album, so the folder counts as emptied
         // although most of its tracks were not directly in it.
         rm(lib + "/Artist");
         fs::create_directory(lib + "/Artist");
       },
       {5, 2, 3, 3, false, true}},
      {"a folder left with a cover only is not empty",
       [&](auto& lib, auto&) {
         rm(lib + "/disk/x.flac");
         write_file(lib + "/disk/cover.jpg", "jpg");
       },
       {5, 4, 1, 1, false, false}},
      {"an empty folder that never held tracks",
       [](auto& lib, auto&) { fs::create_directory(lib + "/new"); }, {5, 5, 0, 0, false, false}},
      {"the library folder missing",
       [](auto& lib, auto& outside) { fs::rename(lib, outside / "moved"); },
       {5, 0, 5, 0, true, false}},
      {"the library folder a file",
       [&](auto& lib, auto&) {
         rm(lib);
         write_file(lib, "not a folder");
       },
       {5, 0, 5, 0, true, false}},
      {"the library folder a dangling link",
       [&](auto& lib, auto& outside) {
         rm(lib);
         fs::create_symlink(outside / "nowhere", lib);
       },
       {5, 0, 5, 0, true, false}},
      {"the library folder empty",
       [&](auto& lib, auto&) {
         rm(lib);
         fs::create_directory(lib);
       },
       {5, 0, 5, 5, false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(tmp_ / "outside");
    fs::create_directories(tmp_ / "outside");
    // The previous case may have moved the library away or replaced it with a file or a link.
    // remove_all deals with each of these, removing a link and not its target, and put then
    // creates the folders again.
    fs::remove_all(lib_);
    put("top.mp3", "mp3");
    put("Artist/Album/01.mp3", "mp3");
    put("Artist/Album/02.mp3", "mp3");
    put("Artist/single.mp3", "mp3");
    put("disk/x.flac", "flac");
    // Scanned anew for each case, as the copied files have new modification times and an older
    // state could report them as changed.
    const ScanResult first = scan(Json::object());
    ASSERT_EQ(first.records.size(), 5u);
    EXPECT_EQ(first.findings.loaded, 0u);
    EXPECT_EQ(first.findings.found, 5u);
    c.change(lib_, tmp_ / "outside");
    const ScanResult next = scan(first.state);
    const ScanFindings& f = next.findings;
    EXPECT_EQ(f.loaded, 5u);
    EXPECT_EQ(f.found, c.expected.found);
    EXPECT_EQ(f.left, c.expected.left);
    EXPECT_EQ(f.gone, c.expected.gone);
    EXPECT_EQ(f.root_unlistable, c.expected.root_unlistable);
    EXPECT_EQ(f.emptied_folder, c.expected.emptied_folder);
    // The list holds every loaded track that was not found, whether surely gone or not.
    EXPECT_EQ(next.left.size(), c.expected.left);
    // Nothing of this reaches the new state by itself.
    EXPECT_EQ(next.state.find("tracks")->as_object().size(), c.expected.found);
  }
}

// A folder the walk cannot list, and a file whose status query is refused, may still hold
// tracks: they are left out of the new state as before, but are not gone.
TEST_F(ScanTest, WhatANoPermissionFolderHoldsIsNotGone) {
  put("open/a.mp3", "mp3");
  put("open/keep.mp3", "mp3");
  put("closed/b.mp3", "mp3");
  put("closed/deeper/c.mp3", "mp3");
  put("blind/d.mp3", "mp3");
  const ScanResult first = scan(Json::object());
  ASSERT_EQ(first.records.size(), 5u);
  ASSERT_EQ(::chmod((lib_ + "/closed").c_str(), 0), 0);
  // Read permission without execute permission lets the names be listed, but every status query
  // below the folder is refused.
  ASSERT_EQ(::chmod((lib_ + "/blind").c_str(), 0444), 0);  // listed, but nothing in it reached
  fs::remove(lib_ + "/open/a.mp3");
  run_unprivileged([&] {
    ScanOptions options;
    options.progress_fd = -1;
    // Sends the scan's message away; the return value is of no interest, as the check rests on the
    // findings alone.
    std::FILE* keep = std::freopen("/dev/null", "w", stdout);
    const ScanResult r = scan_folder_incremental(USER, lib_, BASE, AUTH, first.state, options);
    (void)keep;
    const ScanFindings& f = r.findings;
    // Only open/keep.mp3 is found. Of the four left, open/a.mp3 is surely gone because its folder
    // was listed completely; the two below closed and the one in blind may still be there.
    return f.loaded == 5 && f.found == 1 && f.left == 4 && f.gone == 1 && !f.root_unlistable &&
           !f.emptied_folder;
  });
}

// Asked for every record once the walk is over, the scan reads the unchanged files too and
// gives a record for every file in walk order, with their ids; the counts and the new state are
// those of the plain scan.
TEST_F(ScanTest, EveryRecordWhenAskedAfterTheWalk) {
  put("a/one.mp3", "mp3", {"One", "X", "Y"});
  put("a/two.flac", "flac", {"Two", "X", "Y"});
  put("b/three.mp3", "mp3", {"Three", "X", "Y"});
  put("four.m4a", "m4a", {"Four", "X", "Y"});
  const ScanResult first = scan(Json::object());
  fs::remove(lib_ + "/a/two.flac");
  put("a/new.mp3", "mp3", {"New", "X", "Y"});
  write_audio_tags(lib_ + "/b/three.mp3", std::string("Three again"), std::nullopt, std::nullopt);
  const timespec later[2] = {{0, UTIME_OMIT}, {1800000000, 0}};
  // The modification time is compared in whole seconds, so a rewrite within the same second that
  // kept the size could go unnoticed. A fixed later time makes the file count as changed in any
  // case.
  ASSERT_EQ(::utimensat(AT_FDCWD, (lib_ + "/b/three.mp3").c_str(), later, 0), 0);

  for (const bool asked : {false, true}) {
    SCOPED_TRACE(asked ? "asked" : "not asked");
    ScanOptions options;
    options.workers = 2;
    // Stays empty unless the scan calls back, so a call that never came is told apart from
    // findings that are all zero.
    std::optional<ScanFindings> heard;
    options.every_record_if = [&](const ScanFindings& f) {
      heard = f;
      return asked;
    };
    // The reference for the state: asking for every record must not change the document.
    const ScanResult plain = scan(first.state);
    const ScanResult r = scan(first.state, options);
    ASSERT_TRUE(heard.has_value());
    EXPECT_EQ(heard->gone, 1u);
    EXPECT_EQ(r.every_record, asked);
    // Both counts stay 1 even when four records are returned, so the number of records cannot
    // stand in for the number of changes.
    EXPECT_EQ(r.new_count, 1);
    EXPECT_EQ(r.changed_count, 1);
    EXPECT_EQ(r.state, plain.state);
    if (!asked) {
      EXPECT_EQ(rel_paths(r), rel_paths(plain));
      continue;
    }
    // Reading everything again also gives a record per file, by another path through the scan, so
    // its order serves as the reference.
    ScanOptions reread;
    reread.reread_all = true;
    EXPECT_EQ(rel_paths(r), rel_paths(scan(first.state, reread))) << "walk order";
    EXPECT_EQ(rel_set(r), (std::set<std::string>{"four.m4a", "a/one.mp3", "a/new.mp3",
                                                  "b/three.mp3"}));
    for (const TrackRecord& t : r.records) {
      SCOPED_TRACE(t.rel_path);
      EXPECT_EQ(t.path, lib_ + "/" + t.rel_path);
      EXPECT_FALSE(t.stream_url.empty());
      EXPECT_EQ(t.artist, "X");
      const TrackRecord* before = record(first, t.rel_path);
      // Only a/new.mp3 was not in the first scan, so every other file has to keep its id.
      if (before != nullptr) {
        EXPECT_EQ(t.track_id, before->track_id);
      }
    }
    EXPECT_EQ(record(r, "a/one.mp3")->title, "One");
    EXPECT_EQ(record(r, "b/three.mp3")->title, "Three again");
    EXPECT_EQ(record(r, "a/new.mp3")->title, "New");
  }
}

// Kept, the tracks the walk did not find follow the walked ones in their loaded order,
// unchanged.
TEST_F(ScanTest, LeftTracksKeptAfterTheWalkedKeysInLoadedOrder) {
  put("z.mp3", "mp3");
  put("b/y.mp3", "mp3");
  put("a.mp3", "mp3");
  put("c/x.mp3", "mp3");
  const ScanResult first = scan(Json::object());
  const std::vector<std::string> loaded = track_keys(first);
  fs::remove_all(lib_ + "/c");
  fs::remove(lib_ + "/z.mp3");
  put("new.mp3", "mp3");
  ScanResult next = scan(first.state);
  // Copied before keep_left_tracks adds to the same document, since the walked keys are the first
  // part of the expected order.
  std::vector<std::string> walked = track_keys(next);
  keep_left_tracks(next);
  std::vector<std::string> expected = walked;
  // Taking the missing keys from the loaded list gives their loaded order, whatever order the file
  // system listed them in.
  for (const std::string& key : loaded) {
    if (std::find(walked.begin(), walked.end(), key) == walked.end()) expected.push_back(key);
  }
  EXPECT_EQ(track_keys(next), expected);
  // Three walked keys (a.mp3, b/y.mp3, new.mp3) and two kept ones.
  EXPECT_EQ(expected.size(), 5u);
  for (const char* key : {"z.mp3", "c/x.mp3"}) {
    EXPECT_EQ(*next.state.find("tracks")->find(key), *first.state.find("tracks")->find(key)) << key;
  }
  // The entries have been handed to the state, so the list is empty afterwards.
  EXPECT_TRUE(next.left.empty());
}

TEST(TrackId, HashesUserAndKeyLeavingOutInvalidBytes) {
  struct Case {
    std::string user, key, id;
  };
  // Expected values from `printf '%s' 'user:key' | sha1sum`.
  const Case cases[] = {
      {"test-user-001", "Artist/Album/01 Song.mp3", "c0ace461cd290ef5"},
      {"u", "Björk/Jóga.flac", "0aa81a41af2c59e7"},
      {"u", "bad.mp3", "eb90bca005df0d5e"},
      {"u", "bad\xff.mp3", "eb90bca005df0d5e"},          // a stray byte
      {"u", "b\xc3" "ad.mp3", "eb90bca005df0d5e"},        // a cut-off sequence
      {"u", "bad\xed\xa0\x80.mp3", "eb90bca005df0d5e"},  // an encoded surrogate
      {"u", "bad\xc0\xae.mp3", "eb90bca005df0d5e"},      // an overlong form
      {"u", "x\xe2\xf0\x9f\x98\x80", "6f419477f5cd9888"},  // a cut-off lead, then an emoji
      {"u", "", "217db78e0e08ed6d"},
  };
  // Five of the keys differ only in invalid bytes and must give the id of plain bad.mp3. In the
  // last but one key, the cut-off lead byte is dropped while the complete emoji right after it
  // still counts.
  for (const Case& c : cases) EXPECT_EQ(make_track_id(c.user, c.key), c.id) << c.key;
}

TEST(FileNameStem, DropsTheLastExtensionButNotLeadingDots) {
  // A dot at the end starts an empty extension and is cut off, whereas a name of nothing but dots
  // has only leading ones and stays whole.
  const std::pair<const char*, const char*> cases[] = {
      {"song.mp3", "song"}, {"a.b.flac", "a.b"}, {".hidden.mp3", ".hidden"}, {".mp3", ".mp3"},
      {"..mp3", "..mp3"},   {"noext", "noext"},  {"trailing.", "trailing"},  {"...", "..."},
  };
  for (const auto& [name, stem] : cases) EXPECT_EQ(file_name_stem(name), stem) << name;
}

}  // namespace
}  // namespace agent
