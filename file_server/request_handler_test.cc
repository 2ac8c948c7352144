#include "file_server/request_handler.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <ctime>
#include <filesystem>
#include <optional>

#include "testing/test_support.h"
#include "testing/privilege_drop.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;
using testing_support::TempDir;
using testing_support::write_file;

TEST(NormalizeUrlPath, KeepsEveryRequestBelowTheTop) {
  const std::string long_name(300, 'n');
  std::string deep_climb;
  for (int i = 0; i < 5000; ++i) deep_climb += "/..";
  const struct {
    std::string in;
    std::optional<std::string> out;
  } cases[] = {
      {"", ""},
      {"/", ""},
      {"/a/b.mp3", "a/b.mp3"},
      {"//a///b/", "a/b"},
      {"/./a/./b", "a/b"},
      {"/a/b/../c", "a/c"},
      {"/../../etc/passwd", "etc/passwd"},
      {"/a/../../../b", "b"},
      {"/%2e%2e/%2E%2e/etc", "etc"},     // encoded dots climb like plain ones, still not above
      {"/a/%2e%2e%2fb", "b"},            // "%2f" decodes to a separator before normalising
      {"/a%2Fb", "a/b"},
      {"/%252e%252e/x", "%2e%2e/x"},     // decoded once: a name, not a climb
      {"/AC%5C..%5CDC", "AC\\..\\DC"},   // a backslash is an ordinary byte of a name
      {"/..\\..\\x", "..\\..\\x"},
      {"/%C0%AE%C0%AE/x", "\xC0\xAE\xC0\xAE/x"},  // overlong "." stays bytes, never a dot
      {"/%FF%FE.mp3", "\xFF\xFE.mp3"},           // not UTF-8: kept as it is
      {"/Bj%C3%B6rk", "Bj\xC3\xB6rk"},
      {"/100%/x%zz", "100%/x%zz"},
      {"/a%00.mp3", std::nullopt},
      {"/a.mp3%00/../b", std::nullopt},
      {"http://host/x", "http:/host/x"},  // an absolute-form target is only a path here
      {deep_climb + "/x", "x"},
      {"/" + long_name + "/" + long_name, long_name + "/" + long_name},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(normalize_url_path(c.in), c.out) << c.in.substr(0, 80);
  }
}

TEST(QueryHasAccess, OneAmpersandPartMustMatchExactly) {
  const std::string q = "token=abcDEF-_123";
  const struct {
    std::string query;
    bool ok;
  } cases[] = {
      {q, true},
      {"a=1&" + q, true},
      {q + "&b=2", true},
      {"x&" + q + "&", true},
      {"", false},
      {"token=", false},
      {"token=abcDEF-_12", false},     // prefix
      {q + "4", false},                // longer
      {"token=abcdef-_123", false},    // case matters
      {"xtoken=abcDEF-_123", false},
      {"token=abcDEF-_123;x", false},  // ";" is no separator
      {"token=abcDEF%2D_123", false},  // compared as sent, not decoded
      {"a=" + q, false},
  };
  for (const auto& c : cases) EXPECT_EQ(query_has_access(c.query, q), c.ok) << c.query;
  EXPECT_FALSE(query_has_access("", ""));
  EXPECT_FALSE(query_has_access("&", ""));
}

TEST(ContentTypeFor, ByExtensionWithoutRegardToCase) {
  const struct {
    const char* name;
    const char* type;
  } cases[] = {
      {"a.mp3", "audio/mpeg"},      {"dir/B.FLAC", "audio/flac"},   {"x.wav", "audio/wav"},
      {"x.m4a", "audio/mp4"},       {"x.mp4", "video/mp4"},         {"x.ogg", "audio/ogg"},
      {"x.oga", "audio/ogg"},       {"x.opus", "audio/ogg"},        {"x.aac", "audio/aac"},
      {"x.aiff", "audio/aiff"},     {"x.wma", "audio/x-ms-wma"},    {"x.ape", "audio/x-ape"},
      {"x.wv", "audio/x-wavpack"},  {"cover.JPG", "image/jpeg"},    {"x.jpeg", "image/jpeg"},
      {"x.png", "image/png"},       {"x.gif", "image/gif"},         {"x.webp", "image/webp"},
      {"index.html", "text/html"},  {"x.txt", "text/plain"},        {"x.json", "application/json"},
      {"x.xyz", "application/octet-stream"},  {"noext", "application/octet-stream"},
      {".mp3", "application/octet-stream"},   {"a.mp3/x", "application/octet-stream"},
      {"x.", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(content_type_for(c.name), c.type) << c.name;
}

TEST(HttpDate, WritesAndReadsTheHttpForm) {
  EXPECT_EQ(http_date(784111777), "Sun, 06 Nov 1994 08:49:37 GMT");
  EXPECT_EQ(http_date(0), "Thu, 01 Jan 1970 00:00:00 GMT");
  EXPECT_EQ(parse_http_date(http_date(1700000000)), 1700000000);
  const struct {
    const char* text;
    std::optional<std::time_t> t;
  } cases[] = {
      {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
      {"06 Nov 1994 08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 UTC", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0000", 784111777},
      {"Sun, 06 Nov 1994 08:49:37", 784111777},
      {"Sun,  06 Nov 1994  08:49:37 GMT", 784111777},
      {"Sun, 06 Nov 1994 08:49:37 +0100", std::nullopt},  // only UTC dates are compared
      // The two older forms HTTP recipients must read: RFC 850 and asctime.
      {"Sunday, 06-Nov-94 08:49:37 GMT", 784111777},
      {"Thursday, 01-Jan-70 00:00:00 GMT", 0},
      {"Wednesday, 09-Sep-20 12:26:40 GMT", 1599654400},  // two digits below 70: this century
      {"Sunday, 06-Nov-1994 08:49:37 GMT", 784111777},
      {"Sun Nov  6 08:49:37 1994", 784111777},
      {"Sun Nov 06 08:49:37 1994", 784111777},
      {"Sun Sep 13 12:26:40 2020", 1600000000},
      {"Sun Nov  6 08:49:37 1994 GMT", std::nullopt},
      {"Sun Nov  6 08:49:37", std::nullopt},
      {"Sunday, 06-Nov 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-94 08:49:37 +0100", std::nullopt},
      {"Someday, 06-Nov-94 08:49:37 GMT", std::nullopt},
      {"Sunday, 06-Nov-994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Foo 1994 08:49:37 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
      {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
      {"Xyz, 06 Nov 1994 08:49:37 GMT", std::nullopt},
      {"", std::nullopt},
      {"garbage", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.text), c.t) << c.text;
}

TEST(SelectRange, OneRangeIsAPartSeveralOrBrokenOnesTheWholeFile) {
  using Kind = RangeSelection::Kind;
  const RangeSelection whole{};
  const RangeSelection unsatisfiable{Kind::Unsatisfiable};
  constexpr std::uint64_t MAX = UINT64_MAX;
  const struct {
    const char* header;
    std::uint64_t size;
    RangeSelection selected;
  } cases[] = {
      {"bytes=0-99", 1000, {Kind::Part, 0, 100}},
      {"bytes=100-", 1000, {Kind::Part, 100, 900}},
      {"bytes=-100", 1000, {Kind::Part, 900, 100}},
      {"bytes=0-", 1000, {Kind::Part, 0, 1000}},
      {"bytes=999-999", 1000, {Kind::Part, 999, 1}},          // the last byte
      {"bytes=5-5", 1000, {Kind::Part, 5, 1}},
      {"bytes=900-5000", 1000, {Kind::Part, 900, 100}},       // clamped to the end
      {"bytes=0-99999999999999999999999", 1000, {Kind::Part, 0, 1000}},
      {"bytes=-5000", 1000, {Kind::Part, 0, 1000}},           // more than there is: all of it
      {"bytes=-99999999999999999999999", 1000, {Kind::Part, 0, 1000}},
      {"BYTES=1-2", 1000, {Kind::Part, 1, 2}},                // the unit in any case
      {"Bytes=1-2", 1000, {Kind::Part, 1, 2}},
      {"bytes= 1-2 ", 1000, {Kind::Part, 1, 2}},
      {"bytes=0-0", 1, {Kind::Part, 0, 1}},
      {"bytes=1000-", 1000, unsatisfiable},                   // one past the end
      {"bytes=1000-2000", 1000, unsatisfiable},
      {"bytes=99999999999999999999999-", 1000, unsatisfiable},
      {"bytes=-0", 1000, unsatisfiable},
      {"bytes=0-", 0, unsatisfiable},                         // nothing of an empty file
      {"bytes=-1", 0, unsatisfiable},
      {"bytes=0-0", 0, unsatisfiable},
      {"bytes=0-1,5-6", 1000, whole},                         // several ranges
      {"bytes=0-1, 5-6", 1000, whole},
      {"bytes=0-1,", 1000, whole},
      {"bytes=5-4", 1000, whole},                             // b < a
      {"bytes=2000-1000", 1000, whole},
      {"bytes=", 1000, whole},
      {"bytes=-", 1000, whole},
      {"bytes=a-b", 1000, whole},
      {"bytes=1-2-3", 1000, whole},
      {"bytes=+1-2", 1000, whole},
      {"bytes=1 -2", 1000, whole},
      {"bytes=0x10-", 1000, whole},
      {"bytes 0-1", 1000, whole},
      {"byte=0-1", 1000, whole},
      {"items=0-1", 1000, whole},
      {"", 1000, whole},
      {"bytes=0-1", MAX, {Kind::Part, 0, 2}},
      {"bytes=-1", MAX, {Kind::Part, MAX - 1, 1}},
  };
  for (const auto& c : cases) {
    const RangeSelection got = select_range(c.header, c.size);
    EXPECT_TRUE(got == c.selected) << c.header << " of " << c.size << ": kind "
                                   << static_cast<int>(got.kind) << ", " << got.first << "+"
                                   << got.length;
  }
}

// The handler's decisions on a real tree, without sockets: what reaches a file and what not.
class RequestHandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(root_ / "Album");
    write_file(root_ / "song.mp3", "mp3 bytes");
    write_file(root_ / "AC\\DC.mp3", "backslash");
    write_file(root_ / "\xFF\xFE.flac", "not utf-8");
    write_file(base_ / "outside.txt", "secret");
    fs::create_symlink(base_ / "outside.txt", root_ / "linked.txt");
    ASSERT_EQ(::mkfifo((root_ / "fifo.mp3").c_str(), 0600), 0);
  }
  Answer get(const std::string& path) const {
    const std::string target = path + "?" + QUERY;
    return RequestHandler(root_.string(), QUERY).handle({"GET", target, std::nullopt, false});
  }
  static std::string body_of(const Answer& a) {
    std::string out(a.file_size, '\0');
    if (a.file_size && ::pread(a.file.get(), out.data(), out.size(), 0) < 0) return "read failed";
    return out;
  }

  // A listing's page, read through its body the way the server sends it.
  static std::string page_of(const Answer& a) {
    std::string out;
    if (!a.listing) return out;
    char buf[4096];
    while (const std::size_t n = a.listing->read(out.size(), buf, sizeof buf)) out.append(buf, n);
    return out;
  }

  static constexpr const char* QUERY = "token=t";
  TempDir dir_{"request_handler_test"};
  const fs::path base_ = dir_.path(), root_ = base_ / "root";
};

TEST_F(RequestHandlerTest, HostilePathsReachOnlyWhatIsBelowTheRoot) {
  const struct {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/song.mp3", 200, "mp3 bytes"},
      {"/../../../song.mp3", 200, "mp3 bytes"},
      {"/%2e%2e/%2e%2e/outside.txt", 404, ""},
      {"/Album/..%2F..%2Foutside.txt", 404, ""},
      {"/AC%5CDC.mp3", 200, "backslash"},
      {"/%FF%FE.flac", 200, "not utf-8"},
      {"/song.mp3%00.txt", 404, ""},
      {"/song.mp3/", 404, ""},
      {"/fifo.mp3", 404, ""},  // opening it must neither block nor serve it
      {"/linked.txt", 200, "secret"},  // links the user placed inside the root are followed
      {"/missing.mp3", 404, ""},
  };
  for (const auto& c : cases) {
    const Answer a = get(c.path);
    EXPECT_EQ(a.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(body_of(a), c.body) << c.path;
    }
  }
}

TEST_F(RequestHandlerTest, FileBodyIsABlockingDescriptorOfTheWholeFile) {
  const Answer a = get("/song.mp3");
  ASSERT_TRUE(a.file);
  EXPECT_EQ(a.file_size, 9u);
  EXPECT_EQ(::fcntl(a.file.get(), F_GETFL) & O_NONBLOCK, 0);  // MHD wants blocking reads
  EXPECT_NE(::fcntl(a.file.get(), F_GETFD) & FD_CLOEXEC, 0);
}

// The access query goes into every link of a listing; whatever it holds, it must stay inside
// the href attribute.
TEST_F(RequestHandlerTest, ListingLinksCarryTheAccessQueryEscaped) {
  const std::string query = "token=<x\"y'>";
  const Answer a =
      RequestHandler(root_.string(), query).handle({"GET", "/?" + query, std::nullopt, false});
  ASSERT_EQ(a.status, 200);
  const std::string q = "?token=&lt;x&quot;y&#x27;&gt;";
  const std::string body = page_of(a);
  for (const std::string& link : {"<a href=\"Album/" + q + "\">Album/</a>",
                                 "<a href=\"song.mp3" + q + "\">song.mp3</a>"})
    EXPECT_NE(body.find(link), std::string::npos) << link << "\nin\n" << body;
  EXPECT_EQ(body.find("<x"), std::string::npos);
}

// A connection's own thread answers a file only where nothing it does can wait for storage,
// and then exactly as a file thread would: same status, headers and body. Everything it is not
// sure of is left to the file thread.
TEST_F(RequestHandlerTest, CachedAnswersAreTheAnswersOfTheWholeWay) {
  struct statvfs mount;
  ASSERT_EQ(::statvfs(root_.c_str(), &mount), 0);
  const bool noatime = (mount.f_flag & ST_NOATIME) != 0;
  // Read since they last changed, as a file played before is: a read writes no access time.
  const std::time_t now = std::time(nullptr);
  const timespec read_since[2] = {{now + 60, 0}, {1600000000, 0}};
  for (const char* name : {"song.mp3", "AC\\DC.mp3"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), read_since, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (base_ / "outside.txt").c_str(), read_since, 0), 0);
  // So is the link: following one writes its access time under the same rule.
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "linked.txt").c_str(), read_since, AT_SYMLINK_NOFOLLOW),
            0);
  // Not read since it changed: the first read writes one.
  write_file(root_ / "unread.mp3", "unread");
  const timespec unread[2] = {{1500000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "unread.mp3").c_str(), unread, 0), 0);

  LocalDisks disks;
  {
    const UniqueFd fd(::open((root_ / "song.mp3").c_str(), O_RDONLY | O_CLOEXEC));
    struct stat st;
    ASSERT_EQ(::fstat(fd.get(), &st), 0);
    LocalDisks::AccessTimes times;
    if (!disks.look(fd.get()) || !disks.find(st.st_dev, times))
      GTEST_SKIP() << "the temporary folder is not on a local disk's ext4 or XFS";
  }
  const RequestHandler handler(root_.string(), QUERY, ByteRanges::On);
  const std::string q = std::string("?") + QUERY;
  const struct {
    std::string method, target;
    std::optional<std::string> since, range;
    bool cached;  // answered without a file thread
  } cases[] = {
      {"GET", "/song.mp3" + q, {}, {}, true},
      {"HEAD", "/song.mp3" + q, {}, {}, true},
      {"GET", "/song.mp3" + q, {}, "bytes=2-4", true},
      {"GET", "/song.mp3" + q, {}, "bytes=99-", true},                    // 416
      {"GET", "/song.mp3" + q, "Sun, 06 Nov 2033 08:49:37 GMT", {}, true},  // 304
      {"GET", "/AC%5CDC.mp3" + q, {}, {}, true},
      {"GET", "/linked.txt" + q, {}, {}, true},  // a link the user placed, to a file outside
      {"GET", "/song.mp3", {}, {}, true},        // 403: no look at the library at all
      {"POST", "/song.mp3" + q, {}, {}, true},   // 501
      {"GET", "/a%00.mp3" + q, {}, {}, true},    // 404 before any look
      {"GET", "/unread.mp3" + q, {}, {}, noatime},
      {"GET", "/missing.mp3" + q, {}, {}, false},
      {"GET", "/Album" + q, {}, {}, false},
      {"GET", "/Album/" + q, {}, {}, false},
      {"GET", "/fifo.mp3" + q, {}, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target + (c.range ? " " + *c.range : "") +
                 (c.since ? " since " + *c.since : ""));
    Request request{c.method, c.target, std::nullopt, false};
    if (c.since) request.if_modified_since = *c.since;
    if (c.range) request.range = *c.range;
    std::optional<Answer> cached = handler.handle_cached(request, disks);
    ASSERT_EQ(cached.has_value(), c.cached);
    if (!cached) continue;
    const Answer whole_way = handler.handle(request);
    EXPECT_EQ(cached->status, whole_way.status);
    EXPECT_EQ(cached->headers, whole_way.headers);
    EXPECT_EQ(cached->body, whole_way.body);
    ASSERT_EQ(static_cast<bool>(cached->file), static_cast<bool>(whole_way.file));
    if (!cached->file) continue;
    EXPECT_EQ(cached->file_offset, whole_way.file_offset);
    EXPECT_EQ(cached->file_size, whole_way.file_size);
    EXPECT_EQ(cached->file_length, whole_way.file_length);
    EXPECT_EQ(cached->file_modified.tv_sec, whole_way.file_modified.tv_sec);
    EXPECT_EQ(cached->file_modified.tv_nsec, whole_way.file_modified.tv_nsec);
    EXPECT_EQ(body_of(*cached), body_of(whole_way));
    EXPECT_EQ(::fcntl(cached->file.get(), F_GETFL) & O_NONBLOCK, 0);
    EXPECT_NE(::fcntl(cached->file.get(), F_GETFD) & FD_CLOEXEC, 0);
    EXPECT_FALSE(handler.handle_cached(request, LocalDisks()))
        << "answered for a disk no file thread has looked at";
  }
}

TEST_F(RequestHandlerTest, WhatTheServingUserCannotReadIs404) {
  // Root reads everything, so the checks run in a child that has become "nobody".
  fs::create_directories(root_ / "closed");
  write_file(root_ / "closed.mp3", "x");
  fs::permissions(root_ / "closed", fs::perms::none);
  fs::permissions(root_ / "closed.mp3", fs::perms::none);
  fs::permissions(base_, fs::perms::owner_all | fs::perms::others_exec | fs::perms::group_exec);
  ::testing_support::run_unprivileged([&] {
    return get("/Album/").status == 200 &&  // control: what is readable still is
           get("/closed/").status == 404 && get("/closed.mp3").status == 404;
  });
}

}  // namespace
}  // namespace file_server
