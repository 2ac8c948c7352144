// The server over real loopback sockets. Requests go to 127.0.0.1 only, whatever base_url says.
#include "file_server/local_file_server.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "testing/listing_page.h"
#include "testing/tcp_table.h"
#include "testing/test_support.h"
#include "base/unique_fd.h"

namespace file_server {
namespace {

namespace fs = std::filesystem;

using namespace testing_support;

// ---- fixture: a small library below a fresh temporary directory ----

constexpr std::size_t BIG_SIZE = 8 << 20;  // well beyond the socket buffers on both ends

// Every case runs under both threading models: nothing a client sees may differ between them.
class LocalFileServerTest : public ::testing::TestWithParam<Threading> {
 protected:
  void SetUp() override {
    // ThreadSanitizer starts a helper thread of its own at the first thread creation: let that
    // happen before a test counts threads.
    std::thread([] {}).join();
    fs::create_directories(root_ / "My Album");
    fs::create_directories(root_ / "site");
    write_file(root_ / "song.mp3", "ID3 song bytes");
    write_file(root_ / "My Album" / "01 Intro.flac", "fLaC");
    write_file(root_ / "site" / "index.html", "<p>index</p>");
    write_file(root_ / "a%2Fb.txt", "percent name");
  }
  const std::string& make_big_file() {
    big_.resize(BIG_SIZE);
    std::mt19937 rng(42);
    for (char& c : big_) c = static_cast<char>(rng());
    write_file(root_ / "big.flac", big_);
    return big_;
  }
  // The options of a test's servers: the defaults, under the threading model of the run.
  ServerOptions options() const {
    ServerOptions o;
    o.threading = GetParam();
    return o;
  }
  std::unique_ptr<LocalFileServer> started() { return started(options()); }
  std::unique_ptr<LocalFileServer> started(ServerOptions options) {
    auto server = std::make_unique<LocalFileServer>(root_.string(), 0, std::nullopt, TOKEN,
                                                    std::move(options));
    server->start();
    return server;
  }
  std::string with_token(const std::string& path) const { return path + "?token=" + TOKEN; }

  static constexpr const char* TOKEN = "k3y-_Of_The_Test";
  TempDir dir_{"local_file_server_test"};
  const fs::path base_ = dir_.path(), root_ = base_ / "music";
  std::string big_;
};

TEST_P(LocalFileServerTest, AnswersEveryStatusAsHttp10) {
  auto server = started();
  const int port = server->port();
  ASSERT_GT(port, 0);
  const std::string t = std::string("token=") + TOKEN;
  const struct {
    std::string method, target;
    int status;
    std::string content_type, body;  // checked when not empty
  } cases[] = {
      {"GET", "/song.mp3?" + t, 200, "audio/mpeg", "ID3 song bytes"},
      {"GET", "/My%20Album/01%20Intro.flac?" + t, 200, "audio/flac", "fLaC"},
      {"GET", "/song.mp3?a=1&" + t + "&b", 200, "", "ID3 song bytes"},
      {"GET", "/a%252Fb.txt?" + t, 200, "text/plain", "percent name"},  // "%25" arrives undecoded
      {"GET", "/site/?" + t, 200, "text/html", "<p>index</p>"},
      {"GET", "/song.mp3", 403, "", ""},
      {"GET", "/song.mp3?token=wrong", 403, "", ""},
      {"GET", "/song.mp3?" + t + "x", 403, "", ""},
      {"GET", "/missing.mp3", 403, "", ""},  // refused before anything is looked up
      {"POST", "/song.mp3?" + t, 501, "", ""},
      {"PUT", "/song.mp3", 501, "", ""},
      {"OPTIONS", "*", 501, "", ""},
      {"BREW", "/song.mp3?" + t, 501, "", ""},
      {"GET", "/missing.mp3?" + t, 404, "", ""},
      {"GET", "/song.mp3/?" + t, 404, "", ""},
      {"GET", "/song.mp3%00.txt?" + t, 404, "", ""},  // never cut short at the NUL
      {"GET", "/a%2Fb.txt?" + t, 404, "", ""},        // "%2F" separates: a/b.txt is missing
      {"GET", "/My%20Album?" + t, 301, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const Response r = request(port, c.method, c.target);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ");
    if (!c.content_type.empty()) {
      EXPECT_EQ(r.header("content-type"), c.content_type);
    }
    if (!c.body.empty()) {
      EXPECT_EQ(r.body, c.body);
    }
    if (c.status == 403) {
      EXPECT_EQ(r.body.find("song"), std::string::npos);
    }
  }
}

TEST_P(LocalFileServerTest, FileAnswerCarriesLengthAndModificationTimeAndHeadHasNoBody) {
  const timespec times[2] = {{1600000000, 700000000}, {1600000000, 700000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "song.mp3").c_str(), times, 0), 0);
  auto server = started();
  const Response get = request(server->port(), "GET", with_token("/song.mp3"));
  EXPECT_EQ(get.status, 200);
  EXPECT_EQ(get.header("content-length"), "14");
  EXPECT_EQ(get.header("last-modified"), "Sun, 13 Sep 2020 12:26:40 GMT");
  const Response head = request(server->port(), "HEAD", with_token("/song.mp3"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), "14");
  EXPECT_EQ(head.header("content-type"), "audio/mpeg");
  EXPECT_EQ(head.header("last-modified"), get.header("last-modified"));
  EXPECT_EQ(head.body, "");
}

TEST_P(LocalFileServerTest, IfModifiedSinceGives304UnlessNewerOrIfNoneMatch) {
  // The fraction must not count: whole seconds are compared.
  const timespec times[2] = {{1600000000, 900000000}, {1600000000, 900000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "song.mp3").c_str(), times, 0), 0);
  auto server = started();
  const struct {
    std::string headers;
    int status;
  } cases[] = {
      {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\n", 304},
      {"If-Modified-Since: Mon, 14 Sep 2020 00:00:00 GMT\r\n", 304},
      {"If-Modified-Since: Sun, 13 Sep 2020 12:26:39 GMT\r\n", 200},
      {"If-Modified-Since: Sun, 13 Sep 2020 12:26:40 GMT\r\nIf-None-Match: \"x\"\r\n", 200},
      {"If-Modified-Since: not a date\r\n", 200},
      // The older forms HTTP recipients must read as well.
      {"If-Modified-Since: Sunday, 13-Sep-20 12:26:40 GMT\r\n", 304},
      {"If-Modified-Since: Sunday, 13-Sep-20 12:26:39 GMT\r\n", 200},
      {"If-Modified-Since: Sun Sep 13 12:26:40 2020\r\n", 304},
      {"If-Modified-Since: Sun Sep 13 12:26:39 2020\r\n", 200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    const Response r = request(server->port(), "GET", with_token("/song.mp3"), c.headers);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.status == 304 ? "" : "ID3 song bytes");
    // A 304 may only repeat the full length; "0" would tell a cache its stored file is empty.
    EXPECT_EQ(r.headers.count("content-length"), c.status == 304 ? 0u : 1u);
  }
}

// Players seek with Range requests. With byte ranges on, one satisfiable range is a 206 with
// only its bytes; what cannot be honoured is the whole file; what lies past the end is a 416.
// The access check and the 304 rule come first, HEAD ignores Range, and with the setting off
// (the default) Range changes nothing at all.
TEST_P(LocalFileServerTest, ByteRangesAnswerOneSatisfiableRangeWith206) {
  std::string data(1000, '\0');
  std::mt19937 rng(3);
  for (char& c : data) c = static_cast<char>(rng());
  write_file(root_ / "range.bin", data);
  write_file(root_ / "empty.mp3", "");
  const timespec times[2] = {{1600000000, 0}, {1600000000, 0}};
  for (const char* name : {"range.bin", "empty.mp3"})
    ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / name).c_str(), times, 0), 0);
  // Modified within the second of the answer (a second on, so that a slow test still answers
  // within it), and an hour after it (a clock set back).
  const std::time_t now = std::time(nullptr) + 1;
  write_file(root_ / "fresh.bin", data);
  write_file(root_ / "ahead.bin", data);
  const timespec fresh_times[2] = {{now, 0}, {now, 0}};
  const timespec ahead_times[2] = {{now + 3600, 0}, {now + 3600, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "fresh.bin").c_str(), fresh_times, 0), 0);
  ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / "ahead.bin").c_str(), ahead_times, 0), 0);
  ServerOptions ranges_on = options();
  ranges_on.byte_ranges = ByteRanges::On;
  auto on = started(ranges_on);
  auto off = started();
  const std::string modified = "Sun, 13 Sep 2020 12:26:40 GMT";

  enum class Setting { On, Off };
  constexpr std::uint64_t ALL = 1000;
  const struct {
    const char* why;
    Setting setting;
    std::string method, target, headers;
    int status;
    std::string content_range;   // "" when there must be none
    std::uint64_t first, length;  // the body, for 200 and 206 answers to a GET
  } cases[] = {
      {"first bytes", Setting::On, "GET", "/range.bin", "Range: bytes=0-99", 206,
       "bytes 0-99/1000", 0, 100},
      {"from a byte on", Setting::On, "GET", "/range.bin", "Range: bytes=900-", 206,
       "bytes 900-999/1000", 900, 100},
      {"last n bytes", Setting::On, "GET", "/range.bin", "Range: bytes=-100", 206,
       "bytes 900-999/1000", 900, 100},
      {"the last byte", Setting::On, "GET", "/range.bin", "Range: bytes=999-999", 206,
       "bytes 999-999/1000", 999, 1},
      {"one byte past the end", Setting::On, "GET", "/range.bin", "Range: bytes=1000-", 416,
       "bytes */1000", 0, 0},
      {"end clamped", Setting::On, "GET", "/range.bin", "Range: bytes=990-5000", 206,
       "bytes 990-999/1000", 990, 10},
      {"all of it from 0", Setting::On, "GET", "/range.bin", "Range: bytes=0-", 206,
       "bytes 0-999/1000", 0, ALL},
      {"more than there is", Setting::On, "GET", "/range.bin", "Range: bytes=-5000", 206,
       "bytes 0-999/1000", 0, ALL},
      {"unit in capitals", Setting::On, "GET", "/range.bin", "Range: BYTES=10-19", 206,
       "bytes 10-19/1000", 10, 10},
      {"empty file", Setting::On, "GET", "/empty.mp3", "Range: bytes=0-", 416, "bytes */0", 0, 0},
      {"several ranges", Setting::On, "GET", "/range.bin", "Range: bytes=0-1,5-6", 200, "", 0,
       ALL},
      {"b < a", Setting::On, "GET", "/range.bin", "Range: bytes=5-4", 200, "", 0, ALL},
      {"malformed", Setting::On, "GET", "/range.bin", "Range: bytes=x-y", 200, "", 0, ALL},
      {"no unit", Setting::On, "GET", "/range.bin", "Range: 0-99", 200, "", 0, ALL},
      {"If-Range equal", Setting::On, "GET", "/range.bin",
       "Range: bytes=10-19\r\nIf-Range: " + modified, 206, "bytes 10-19/1000", 10, 10},
      {"If-Range equal, RFC 850", Setting::On, "GET", "/range.bin",
       "Range: bytes=10-19\r\nIf-Range: Sunday, 13-Sep-20 12:26:40 GMT", 206, "bytes 10-19/1000",
       10, 10},
      {"If-Range equal, asctime", Setting::On, "GET", "/range.bin",
       "Range: bytes=10-19\r\nIf-Range: Sun Sep 13 12:26:40 2020", 206, "bytes 10-19/1000", 10,
       10},
      {"If-Range older", Setting::On, "GET", "/range.bin",
       "Range: bytes=10-19\r\nIf-Range: Sun, 13 Sep 2020 12:26:39 GMT", 200, "", 0, ALL},
      // The same second as the answer's Date: the file may change again within it, so the
      // date cannot tell the version the client holds.
      {"If-Range equal, modified within the answer's second", Setting::On, "GET", "/fresh.bin",
       "Range: bytes=10-19\r\nIf-Range: " + http_date(now), 200, "", 0, ALL},
      {"If-Range equal, modified after now", Setting::On, "GET", "/ahead.bin",
       "Range: bytes=10-19\r\nIf-Range: " + http_date(now + 3600), 200, "", 0, ALL},
      {"no If-Range, modified within the answer's second", Setting::On, "GET", "/fresh.bin",
       "Range: bytes=10-19", 206, "bytes 10-19/1000", 10, 10},
      {"If-Range an entity tag", Setting::On, "GET", "/range.bin",
       "Range: bytes=10-19\r\nIf-Range: \"v1\"", 200, "", 0, ALL},
      {"If-Range equal, past the end", Setting::On, "GET", "/range.bin",
       "Range: bytes=2000-\r\nIf-Range: " + modified, 416, "bytes */1000", 0, 0},
      {"HEAD ignores Range", Setting::On, "HEAD", "/range.bin", "Range: bytes=0-99", 200, "", 0,
       ALL},
      {"304 comes first", Setting::On, "GET", "/range.bin",
       "Range: bytes=0-99\r\nIf-Modified-Since: " + modified, 304, "", 0, 0},
      {"no token", Setting::On, "GET", "/range.bin?token=x", "Range: bytes=0-99", 403, "", 0, 0},
      {"no token, past the end", Setting::On, "GET", "/range.bin?token=x", "Range: bytes=5000-",
       403, "", 0, 0},
      {"setting off", Setting::Off, "GET", "/range.bin", "Range: bytes=0-99", 200, "", 0, ALL},
      {"setting off, past the end", Setting::Off, "GET", "/range.bin", "Range: bytes=5000-", 200,
       "", 0, ALL},
      {"setting off, HEAD", Setting::Off, "HEAD", "/range.bin", "", 200, "", 0, ALL},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const int port = c.setting == Setting::On ? on->port() : off->port();
    const std::string target =
        c.target.find('?') == std::string::npos ? with_token(c.target) : c.target;
    const Response r = request(port, c.method, target, c.headers + "\r\n");
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.status_line.substr(0, 9), "HTTP/1.0 ");
    EXPECT_EQ(r.header("content-range"), c.content_range);
    const bool file_answer = c.status == 200 || c.status == 206;
    EXPECT_EQ(r.header("accept-ranges"),
              c.setting == Setting::On && file_answer ? "bytes" : "");
    if (file_answer) {
      EXPECT_EQ(r.header("content-length"), std::to_string(c.length));
      EXPECT_TRUE(r.body == (c.method == "HEAD" ? "" : data.substr(c.first, c.length)))
          << r.body.size() << " bytes";
    } else {
      EXPECT_NE(r.header("content-length"), "1000");
      EXPECT_EQ(r.body.find(data.substr(0, 8)), std::string::npos);
    }
    if (c.status == 403) {
      EXPECT_EQ(r.head.find("1000"), std::string::npos);
    }
  }
}

// Only the loopback interface answers with "127.0.0.1"; every interface with the default.
// Anything but a dotted IPv4 address fails start as a bad argument, with nothing bound.
TEST_P(LocalFileServerTest, BindAddressChoosesTheListeningInterface) {
  for (const auto& [address, listed] : {std::pair{"127.0.0.1", "0100007F"},
                                        std::pair{"0.0.0.0", "00000000"}}) {
    ServerOptions options = this->options();
    options.bind_address = address;
    auto server = started(options);
    const int port = server->port();
    EXPECT_EQ(::testing_support::listening_address(port), listed) << address;
    EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
    server.reset();
    EXPECT_EQ(::testing_support::listening_address(port), "");  // the check sees sockets go, too
  }
  const std::size_t fds = open_fds(), tasks = threads();
  for (const char* address : {"", "localhost", "127.0.0", "127.0.0.1 ", "::1", "01.2.3.4",
                              "256.0.0.1"}) {
    ServerOptions options = this->options();
    options.bind_address = address;
    LocalFileServer server(root_.string(), 0, std::nullopt, TOKEN, options);
    try {
      server.start();
      ADD_FAILURE() << "started on '" << address << "'";
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), EINVAL) << address;
      EXPECT_EQ(std::string(e.what()).rfind("bind " + std::string(address) + ":0", 0), 0u)
          << e.what();
    }
  }
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(threads(), tasks);
}

TEST_P(LocalFileServerTest, DirectoryWithoutSlashRedirectsKeepingTheQuery) {
  fs::create_directories(root_ / "evil.example");
  auto server = started();
  const std::string t = std::string("token=") + TOKEN;
  const struct {
    std::string target, location;
  } cases[] = {
      {"/My%20Album?" + t, "/My%20Album/?" + t},
      {"/My%20Album?x=%41&" + t + "&y", "/My%20Album/?x=%41&" + t + "&y"},
      {"/My Album?" + t, "/My%20Album/?" + t},
      {"/site/../My%20Album?" + t, "/My%20Album/?" + t},
      {"?" + t, "/?" + t},
      // Echoing these would send the client to another host.
      {"//evil.example?" + t, "/evil.example/?" + t},
      {"/%2Fevil.example?" + t, "/evil.example/?" + t},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const Response r = request(server->port(), "GET", c.target);
    EXPECT_EQ(r.status, 301);
    EXPECT_EQ(r.header("location"), c.location);
  }
}

TEST_P(LocalFileServerTest, ListingEscapesNamesEncodesLinksAndSortsWithoutCase) {
  fs::create_directories(root_ / "list" / "Zeta");
  for (const char* name : {"b.mp3", "A.mp3", "c<d>&\"e'.mp3", "\xFF.mp3"})
    write_file(root_ / "list" / name, "");
  auto server = started();
  const Response r = request(server->port(), "GET", with_token("/list/"));
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  const std::string q = std::string("?token=") + TOKEN;
  const std::string items[] = {
      "<a href=\"A.mp3" + q + "\">A.mp3</a>",
      "<a href=\"b.mp3" + q + "\">b.mp3</a>",
      "<a href=\"c%3Cd%3E%26%22e%27.mp3" + q + "\">c&lt;d&gt;&amp;&quot;e&#x27;.mp3</a>",
      "<a href=\"Zeta/" + q + "\">Zeta/</a>",
      "<a href=\"%FF.mp3" + q + "\">\xFF.mp3</a>",
  };
  std::size_t at = 0;
  for (const std::string& item : items) {
    const std::size_t found = r.body.find(item, at);
    ASSERT_NE(found, std::string::npos) << item << "\nin\n" << r.body;
    at = found + item.size();
  }
  const Response root = request(server->port(), "GET", with_token("/"));
  EXPECT_EQ(root.status, 200);
  EXPECT_NE(root.body.find("<a href=\"My%20Album/" + q + "\">My Album/</a>"), std::string::npos);
  EXPECT_EQ(request(server->port(), "HEAD", with_token("/list/")).body, "");
}

// A listing is made as it is sent: a page of many blocks carries its exact length, on HEAD
// too, and a client still reading the page of a folder that changed meanwhile gets the page as
// it was when its answer began, while the next client sees the change.
TEST_P(LocalFileServerTest, ListingPagesKeepTheirLengthAndTheStateTheyBeganWith) {
  const fs::path folder = root_ / "many";
  fs::create_directories(folder);
  std::vector<ListedName> names;
  // Long names of characters that grow when escaped: a page well beyond the socket buffers,
  // so that its answer is still under way when the folder changes.
  for (int i = 0; i < 5000; ++i) {
    const std::string name = std::to_string(i) + " <\xC3\xA9> " + std::string(230, '&');
    write_file(folder / name, "");
    names.push_back({name, false});
  }
  const timespec long_ago[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), long_ago, 0), 0);
  const std::string query = std::string("token=") + TOKEN;
  const std::string before = expected_listing_page("/many/", names, query);
  auto server = started();
  const int port = server->port();

  const Response head = request(port, "HEAD", with_token("/many/"));
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.header("content-length"), std::to_string(before.size()));
  EXPECT_EQ(head.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(head.body, "");

  UniqueFd slow = connect_loopback(port, 4096);
  ASSERT_TRUE(send_all(slow.get(), "GET " + with_token("/many/") + " HTTP/1.0\r\n\r\n"));
  std::string slow_bytes = read_exactly(slow.get(), 1000);
  fs::remove(folder / names.front().name);
  write_file(folder / "added.mp3", "");
  names.erase(names.begin());
  names.push_back({"added.mp3", false});
  const std::string after = expected_listing_page("/many/", names, query);
  const Response fresh = get(port, with_token("/many/"));
  EXPECT_EQ(fresh.header("content-length"), std::to_string(after.size()));
  EXPECT_TRUE(fresh.body == after) << "the page after the change differs";

  slow_bytes += read_to_eof(slow.get());
  const Response begun = parse_response(slow_bytes);
  EXPECT_EQ(begun.status, 200);
  EXPECT_EQ(begun.header("content-length"), std::to_string(before.size()));
  EXPECT_TRUE(begun.body == before) << "the page begun before the change differs";
}

// The link targets of a listing page as a browser reads them: attribute text unescaped.
std::vector<std::string> link_targets(const std::string& html) {
  std::vector<std::string> out;
  const std::string open = "<a href=\"";
  for (std::size_t at = html.find(open); at != std::string::npos; at = html.find(open, at)) {
    at += open.size();
    std::string href = html.substr(at, html.find('"', at) - at);
    for (const auto& [entity, c] : {std::pair{"&lt;", "<"}, {"&gt;", ">"}, {"&quot;", "\""},
                                    {"&#x27;", "'"}, {"&amp;", "&"}}) {
      for (std::size_t e = href.find(entity); e != std::string::npos; e = href.find(entity, e + 1))
        href.replace(e, std::string_view(entity).size(), c);
    }
    out.push_back(href);
  }
  return out;
}

// Someone who opened the root listing with the access query can click through the whole tree:
// every link is followed as a browser resolves it against its page, and each file comes back.
TEST_P(LocalFileServerTest, ListingLinksLeadToEveryFileAndSubdirectory) {
  auto server = started();
  std::map<std::string, std::string> files;  // target -> body
  std::vector<std::string> listings;
  std::vector<std::string> pages = {"/?a=1&token=" + std::string(TOKEN) + "&b"};
  for (std::size_t i = 0; i < pages.size() && i < 20; ++i) {
    SCOPED_TRACE(pages[i]);
    const Response page = request(server->port(), "GET", pages[i]);
    ASSERT_EQ(page.status, 200);
    if (page.header("content-type") != "text/html; charset=utf-8") {
      files[pages[i]] = page.body;  // a directory answered by its index page
      continue;
    }
    listings.push_back(pages[i]);
    const std::string dir = pages[i].substr(0, pages[i].find('?'));
    for (const std::string& href : link_targets(page.body)) {
      const std::string target = dir + href;
      if (href.substr(0, href.find('?')).ends_with("/")) {
        pages.push_back(target);
        continue;
      }
      const Response file = request(server->port(), "GET", target);
      EXPECT_EQ(file.status, 200) << target;
      files[target] = file.body;
    }
  }
  const std::string q = std::string("?token=") + TOKEN;
  const std::vector<std::string> expected_listings = {pages[0], "/My%20Album/" + q};
  EXPECT_EQ(listings, expected_listings);
  const std::map<std::string, std::string> expected_files = {
      {"/song.mp3" + q, "ID3 song bytes"},
      {"/My%20Album/01%20Intro.flac" + q, "fLaC"},
      {"/site/" + q, "<p>index</p>"},
      {"/a%252Fb.txt" + q, "percent name"},
  };
  EXPECT_EQ(files, expected_files);
}

TEST_P(LocalFileServerTest, StartFailsCleanlyForAMissingRootOrABusyPort) {
  const std::size_t fds = open_fds(), tasks = threads();
  for (const fs::path& root : {base_ / "missing", root_ / "song.mp3"}) {
    LocalFileServer server(root.string(), 0, std::nullopt, std::nullopt, options());
    try {
      server.start();
      ADD_FAILURE() << "started on " << root;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()), "LocalFileServer root does not exist: " + root.string());
    }
  }
  auto first = started();
  const std::size_t fds_serving = open_fds(), tasks_serving = threads();
  LocalFileServer second(root_.string(), first->port(), std::nullopt, std::nullopt, options());
  try {
    second.start();
    ADD_FAILURE() << "bound a busy port";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), EADDRINUSE);
    EXPECT_NE(std::string(e.what()).find("Address already in use"), std::string::npos);
  }
  EXPECT_EQ(open_fds(), fds_serving);
  EXPECT_EQ(threads(), tasks_serving);
  first.reset();
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(settled(threads, tasks), tasks);
}

TEST_P(LocalFileServerTest, StopReleasesThePortCutsOpenConnectionsAndMayStartAgain) {
  make_big_file();
  const std::size_t fds = open_fds(), tasks = threads();
  auto server = started();
  const int port = server->port();
  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).status, 200);
  // One transfer stalled in the middle and one connection that never sent a request.
  UniqueFd stalled = connect_loopback(port, 4096);
  ASSERT_TRUE(send_all(stalled.get(), "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
  read_exactly(stalled.get(), 1000);
  UniqueFd idle = connect_loopback(port);
  server->stop();
  EXPECT_LT(read_to_eof(stalled.get()).size(), BIG_SIZE);
  EXPECT_EQ(read_to_eof(idle.get()), "");
  stalled.reset();
  idle.reset();
  EXPECT_EQ(open_fds(), fds);
  EXPECT_EQ(settled(threads, tasks), tasks);

  // The same port binds again at once (address reuse), and serving resumes.
  server->start();
  EXPECT_EQ(server->port(), port);
  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
  server->stop();
  server->stop();
  EXPECT_EQ(open_fds(), fds);
}

// A client that resets, or half-closes and then resets, in the middle of a large file costs
// nothing but its own connection: no signal, no output, the transfer beside it completes.
TEST_P(LocalFileServerTest, HangUpsMidTransferAreSilentAndLeaveOtherTransfersWhole) {
  const std::string& big = make_big_file();
  const std::size_t fds = open_fds();
  auto server = started();
  const int port = server->port();
  const std::string get_big = "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n";
  auto console = std::make_unique<ConsoleCapture>();

  UniqueFd steady = connect_loopback(port, 16384);
  ASSERT_TRUE(send_all(steady.get(), get_big));
  std::string steady_data = read_exactly(steady.get(), 65536);

  for (const bool half_close_first : {false, true}) {
    for (int round = 0; round < 3; ++round) {
      UniqueFd quitter = connect_loopback(port, 4096);
      ASSERT_TRUE(send_all(quitter.get(), get_big));
      read_exactly(quitter.get(), 20000);
      if (half_close_first) ::shutdown(quitter.get(), SHUT_WR);
      const linger reset{1, 0};
      ::setsockopt(quitter.get(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    }
  }
  // A HEAD that hangs up before reading anything.
  {
    UniqueFd quitter = connect_loopback(port);
    ASSERT_TRUE(send_all(quitter.get(), "HEAD " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
  }
  steady_data += read_to_eof(steady.get());
  const Response whole = parse_response(steady_data);
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.header("content-length"), std::to_string(BIG_SIZE));
  EXPECT_TRUE(whole.body == big) << "the undisturbed transfer differs";
  steady.reset();

  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
  EXPECT_EQ(console->text(), "");
  console.reset();
  server->stop();
  EXPECT_EQ(open_fds(), fds);
}

// Which pages of `path` the page cache holds, one flag per page; empty when that cannot be told.
std::vector<bool> cached_pages(const fs::path& path) {
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || st.st_size == 0) return {};
  const auto size = static_cast<std::size_t>(st.st_size);
  void* map = ::mmap(nullptr, size, PROT_READ, MAP_SHARED, fd.get(), 0);
  if (map == MAP_FAILED) return {};
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> flags((size + page - 1) / page);
  const bool told = ::mincore(map, size, flags.data()) == 0;
  ::munmap(map, size);
  if (!told) return {};
  std::vector<bool> out;
  for (const unsigned char f : flags) out.push_back((f & 1) != 0);
  return out;
}

// A body is read from the page cache where it is there and from the disk where it is not: a
// file whose cached and uncached parts alternate, sent whole and as ranges that begin and end
// in either, arrives byte for byte.
TEST_P(LocalFileServerTest, BodiesPartlyInThePageCacheArriveWhole) {
  const std::string& big = make_big_file();
  const fs::path path = root_ / "big.flac";
  constexpr std::size_t STRIPE = 300 * 1024;  // not a multiple of any block the server reads
  // Out of the cache, then every other stripe read back in.
  const auto stripe = [&] {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(fd);
    ASSERT_EQ(::fdatasync(fd.get()), 0);
    ASSERT_EQ(::posix_fadvise(fd.get(), 0, 0, POSIX_FADV_DONTNEED), 0);
    std::string buf(STRIPE, '\0');
    for (std::size_t at = STRIPE; at < BIG_SIZE; at += 2 * STRIPE)
      ASSERT_GT(::pread(fd.get(), buf.data(), buf.size(), static_cast<off_t>(at)), 0);
  };
  stripe();
  const std::vector<bool> cached = cached_pages(path);
  if (cached.empty() || cached.front() || std::find(cached.begin(), cached.end(), true) == cached.end())
    GTEST_SKIP() << "this file system keeps no file partly out of the page cache";

  ServerOptions ranges_on = options();
  ranges_on.byte_ranges = ByteRanges::On;
  auto server = started(ranges_on);
  const int port = server->port();
  const struct {
    std::size_t first, last;  // last == 0: the whole file, no Range header
  } cases[] = {
      {0, 0},
      {STRIPE - 1000, 3 * STRIPE + 5},          // from cached... into uncached and back
      {STRIPE + 17, 2 * STRIPE - 1},            // within one cached stripe, to its end
      {2 * STRIPE + 1, 2 * STRIPE + 70 * 1024},  // within one uncached stripe
      {BIG_SIZE - 200 * 1024, BIG_SIZE - 1},      // to the file's end
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.first) + "-" + std::to_string(c.last));
    stripe();
    std::string head = "GET " + with_token("/big.flac") + " HTTP/1.0\r\n";
    if (c.last != 0)
      head += "Range: bytes=" + std::to_string(c.first) + "-" + std::to_string(c.last) + "\r\n";
    UniqueFd fd = connect_loopback(port);
    ASSERT_TRUE(send_all(fd.get(), head + "\r\n"));
    const Response r = parse_response(read_to_eof(fd.get()));
    if (c.last == 0) {
      EXPECT_EQ(r.status, 200);
      EXPECT_TRUE(r.body == big) << "a body of " << r.body.size() << " bytes";
    } else {
      EXPECT_EQ(r.status, 206);
      EXPECT_TRUE(r.body == big.substr(c.first, c.last - c.first + 1))
          << "a body of " << r.body.size() << " bytes";
    }
  }
}

double process_cpu_seconds() {
  timespec t{};
  ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

// A tag editor rewrites a file while a player streams it. A file that became shorter than the
// answer can never complete it: the connection must end within seconds, and nothing may stay
// behind (sendfile returns 0 at the new end of the file, and a server that simply retries
// burns a core for as long as the process lives). A file that only grew, or was replaced by a
// rename, still has every byte promised: the answer completes unchanged. A part of the file
// (a player's seek) ends early only when the file no longer reaches the part's end.
TEST_P(LocalFileServerTest, FileChangedMidTransferEndsEarlyOrCompletesAndLeavesNothingBehind) {
  enum class Change { TruncateToZero, TruncateToHalf, TruncateToThreeQuarters, ReplaceByRename,
                      Append };
  constexpr std::uint64_t HALF = BIG_SIZE / 2, QUARTER = BIG_SIZE / 4;
  const struct {
    Change change;
    const char* why;
    std::optional<std::pair<std::uint64_t, std::uint64_t>> part;  // first byte, length
    bool completes;
  } cases[] = {
      {Change::TruncateToZero, "truncated to 0", std::nullopt, false},
      {Change::TruncateToHalf, "truncated to half", std::nullopt, false},
      {Change::ReplaceByRename, "replaced by rename", std::nullopt, true},
      {Change::Append, "appended to", std::nullopt, true},
      {Change::TruncateToHalf, "range past the half, truncated to half", {{QUARTER, HALF}},
       false},
      {Change::TruncateToThreeQuarters, "range up to the half, truncated to 3/4",
       {{QUARTER, QUARTER}}, true},
      {Change::Append, "range to the end, appended to", {{HALF, HALF}}, true},
  };
  const fs::path file = root_ / "big.flac";
  ServerOptions ranges_on = options();
  ranges_on.byte_ranges = ByteRanges::On;
  auto server = started(ranges_on);
  const int port = server->port();
  const std::size_t fds = open_fds(), tasks = threads();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string whole = make_big_file();
    const auto [first, length] = c.part.value_or(std::pair<std::uint64_t, std::uint64_t>{0, BIG_SIZE});
    const std::string big = whole.substr(first, length);
    const std::string range = c.part ? "Range: bytes=" + std::to_string(first) + "-" +
                                           std::to_string(first + length - 1) + "\r\n"
                                     : "";
    UniqueFd client = connect_loopback(port, 4096);
    ASSERT_TRUE(send_all(client.get(),
                         "GET " + with_token("/big.flac") + " HTTP/1.0\r\n" + range + "\r\n"));
    std::string raw = read_exactly(client.get(), 1 << 20);
    switch (c.change) {
      case Change::TruncateToZero:
        fs::resize_file(file, 0);
        break;
      case Change::TruncateToHalf:
        fs::resize_file(file, HALF);
        break;
      case Change::TruncateToThreeQuarters:
        fs::resize_file(file, HALF + QUARTER);
        break;
      case Change::ReplaceByRename:
        write_file(base_ / "new.flac", "a short replacement");
        fs::rename(base_ / "new.flac", file);
        break;
      case Change::Append:
        std::ofstream(file, std::ios::binary | std::ios::app) << std::string(1 << 20, 'x');
        break;
    }
    const Received rest = read_until_closed(client.get(), std::chrono::seconds(10));
    raw += rest.data;
    EXPECT_TRUE(rest.closed) << "the connection was still open 10 s after the change";
    const Response r = parse_response(raw);
    EXPECT_EQ(r.status, c.part ? 206 : 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(length));
    if (c.completes) {
      EXPECT_TRUE(r.body == big) << "got " << r.body.size() << " bytes";
    } else {
      EXPECT_LT(r.body.size(), length);
      EXPECT_TRUE(big.compare(0, r.body.size(), r.body) == 0) << "the bytes sent differ";
    }
    client.reset();

    EXPECT_EQ(settled(threads, tasks), tasks);
    EXPECT_EQ(settled(open_fds, fds), fds);
    const double cpu_before = process_cpu_seconds();
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const double cpu = process_cpu_seconds() - cpu_before;
    EXPECT_LT(cpu, 0.2) << "CPU seconds used by an idle server in one second";
  }
  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
}

// A file that cannot deliver the length its answer promised must end the connection, not
// leave a thread retrying a read that yields nothing. Files of the kernel's pseudo file
// systems (a size of a page for a few readable bytes, or 0 for a whole text) are not data and
// are refused like other files that are not regular; files on tmpfs are served as before.
TEST_P(LocalFileServerTest, FilesThatCannotDeliverTheirLengthEndTheConnection) {
  const fs::path shm = "/dev/shm/local_file_server_test." + std::to_string(::getpid());
  write_file(shm, "bytes kept in memory");
  struct RemoveShm {
    fs::path path;
    ~RemoveShm() { fs::remove(path); }
  } remove_shm{shm};
  const struct {
    const char* why;
    fs::path target;  // what the library's link points to
    int status;
    std::string body;  // for a 200
  } cases[] = {
      {"sysfs: 4096 bytes said, a few readable", "/sys/kernel/mm/transparent_hugepage/enabled",
       404, ""},
      {"sysfs, another", "/sys/kernel/uevent_seqnum", 404, ""},
      {"procfs: size 0, a whole text readable", "/proc/self/status", 404, ""},
      {"tmpfs", shm, 200, "bytes kept in memory"},
  };
  auto server = started();
  const int port = server->port();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    if (!fs::exists(c.target)) {
      std::printf("skipped: %s is missing here\n", c.target.c_str());
      continue;
    }
    const fs::path link = root_ / "linked.txt";
    fs::remove(link);
    fs::create_symlink(c.target, link);
    UniqueFd client = connect_loopback(port);
    ASSERT_TRUE(send_all(client.get(), "GET " + with_token("/linked.txt") + " HTTP/1.0\r\n\r\n"));
    const Received got = read_until_closed(client.get(), std::chrono::seconds(10));
    EXPECT_TRUE(got.closed) << "the connection was still open after 10 s";
    const Response r = parse_response(got.data);
    EXPECT_EQ(r.status, c.status);
    if (c.status == 200) {
      EXPECT_EQ(r.body, c.body);
    }
  }

  // A file cut short while its answer is on the way.
  const std::string big = make_big_file();
  const std::size_t fds = open_fds(), tasks = threads();
  UniqueFd client = connect_loopback(port, 4096);
  ASSERT_TRUE(send_all(client.get(), "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
  std::string raw = read_exactly(client.get(), 1 << 20);
  fs::resize_file(root_ / "big.flac", BIG_SIZE / 2);
  const Received rest = read_until_closed(client.get(), std::chrono::seconds(10));
  EXPECT_TRUE(rest.closed) << "the connection was still open 10 s after the file was cut";
  raw += rest.data;
  const Response r = parse_response(raw);
  EXPECT_EQ(r.status, 200);
  EXPECT_LT(r.body.size(), BIG_SIZE);
  EXPECT_TRUE(big.compare(0, r.body.size(), r.body) == 0) << "the bytes sent differ";
  client.reset();
  EXPECT_EQ(settled(threads, tasks), tasks);
  EXPECT_EQ(settled(open_fds, fds), fds);
  const double cpu_before = process_cpu_seconds();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  EXPECT_LT(process_cpu_seconds() - cpu_before, 0.2) << "CPU seconds of an idle server in 1 s";
}

// A server out of descriptors cannot tell whether a file exists: it says so with a 503 the
// client may retry, never a 404 that a player takes for a file gone for good. Starting the
// server lifts the soft descriptor limit to the hard one, so it is not reached at 1,024.
TEST_P(LocalFileServerTest, OutOfDescriptorsIs503AndStartRaisesTheSoftLimit) {
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  rlimit low = before;
  low.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto server = started();
  rlimit raised{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &raised), 0);
  EXPECT_EQ(raised.rlim_cur, before.rlim_max);
  const int port = server->port();

  const struct {
    const char* target;
  } cases[] = {{"/song.mp3"}, {"/site/"}, {"/My%20Album/"}, {"/missing.mp3"}};
  // Every connection is accepted before the descriptors run out.
  std::vector<UniqueFd> clients;
  const std::size_t fds = open_fds();
  for (std::size_t i = 0; i < std::size(cases); ++i) clients.push_back(connect_loopback(port));
  for (int i = 0; i < 1000 && open_fds() < fds + 2 * std::size(cases); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_EQ(open_fds(), fds + 2 * std::size(cases));
  // Then the lowest free descriptor is the limit: every hole below it is filled.
  std::vector<UniqueFd> fillers;
  rlimit exhausted = raised;
  int highest = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
    highest = std::max(highest, std::stoi(entry.path().filename().string()));
  exhausted.rlim_cur = static_cast<rlim_t>(highest) + 1;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &exhausted), 0);
  std::vector<Response> answers;
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    // Each answer ends its connection, which frees one once the server has closed it.
    for (int wait = 0; i > 0 && wait < 1000; ++wait) {
      if (UniqueFd fd(::dup(0)); fd) {
        fillers.push_back(std::move(fd));
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (UniqueFd fd; (fd = UniqueFd(::dup(0)));) fillers.push_back(std::move(fd));
    if (!send_all(clients[i].get(), "GET " + with_token(cases[i].target) + " HTTP/1.0\r\n\r\n"))
      ADD_FAILURE() << "closed before the request was sent";
    answers.push_back(parse_response(read_to_eof(clients[i].get())));
  }
  fillers.clear();
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &raised), 0);
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].target);
    EXPECT_EQ(answers[i].status, 503);
    EXPECT_EQ(answers[i].status_line, "HTTP/1.0 503 Service Unavailable");
    EXPECT_EQ(answers[i].header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(answers[i].body, "503 Service Unavailable\n");
  }
  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
}

// A file rewritten in place while it is sent, however fast the change is undone, must not
// reach the client as a complete answer: the bytes read across the change may be in neither
// version. The client sees a short body, an error it can retry; what it got is the file's start.
TEST_P(LocalFileServerTest, FileRewrittenAndRestoredMidTransferEndsEarly) {
  enum class Change { CutAndWrittenBack, CutWrittenBackTimesRestored, ByteChangedAndPutBack };
  const struct {
    Change change;
    const char* why;
  } cases[] = {
      {Change::CutAndWrittenBack, "cut to 1 MiB and written back at once"},
      {Change::CutWrittenBackTimesRestored, "the same, with its times put back too"},
      {Change::ByteChangedAndPutBack, "one byte changed and put back"},
  };
  const fs::path file = root_ / "big.flac";
  auto server = started();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.why);
    const std::string big = make_big_file();
    // Answered whole twice first: where the server reads a local disk's page cache itself,
    // the answer changed below then finds the file's watch by its inode.
    for (int i = 0; i < 2; ++i)
      ASSERT_EQ(request(server->port(), "GET", with_token("/big.flac")).body, big);
    struct stat before {};
    ASSERT_EQ(::stat(file.c_str(), &before), 0);
    UniqueFd client = connect_loopback(server->port(), 4096);
    ASSERT_TRUE(send_all(client.get(), "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
    std::string raw = read_exactly(client.get(), 1 << 20);
    {
      std::fstream out(file, std::ios::binary | std::ios::in | std::ios::out);
      switch (c.change) {
        case Change::CutAndWrittenBack:
        case Change::CutWrittenBackTimesRestored:
          fs::resize_file(file, 1 << 20);
          out.write(big.data(), static_cast<std::streamsize>(big.size()));
          break;
        case Change::ByteChangedAndPutBack:
          out.seekp(BIG_SIZE - 10);
          out.put(static_cast<char>(~big[BIG_SIZE - 10]));
          out.flush();
          out.seekp(BIG_SIZE - 10);
          out.put(big[BIG_SIZE - 10]);
          break;
      }
    }
    if (c.change == Change::CutWrittenBackTimesRestored) {
      const timespec times[2] = {before.st_atim, before.st_mtim};
      ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
    }
    const Received rest = read_until_closed(client.get(), std::chrono::seconds(10));
    EXPECT_TRUE(rest.closed) << "the connection was still open 10 s after the change";
    raw += rest.data;
    const Response r = parse_response(raw);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.header("content-length"), std::to_string(BIG_SIZE));
    EXPECT_LT(r.body.size(), BIG_SIZE) << "the whole body arrived";
    EXPECT_TRUE(big.compare(0, r.body.size(), r.body) == 0) << "the bytes sent differ";
  }
  EXPECT_EQ(request(server->port(), "GET", with_token("/song.mp3")).body, "ID3 song bytes");
}

// Clients that connect and leave without a word must not pin a descriptor each until someone
// else connects: the count comes back to where it was after start with no further traffic.
// They all come from one address, beyond its share, so the server listens on loopback, where
// no share applies.
TEST_P(LocalFileServerTest, DescriptorsOfClosedIdleConnectionsComeBackWithoutNewTraffic) {
  constexpr int CLIENTS = 200;
  ServerOptions on_loopback = options();
  on_loopback.bind_address = "127.0.0.1";
  auto server = started(on_loopback);
  const std::size_t fds = open_fds(), tasks = threads();
  {
    std::vector<UniqueFd> clients;
    for (int i = 0; i < CLIENTS; ++i) clients.push_back(connect_loopback(server->port()));
    // The server has accepted every one of them before they leave.
    std::size_t held = open_fds();
    for (int i = 0; i < 1000 && held < fds + 2 * CLIENTS; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      held = open_fds();
    }
    EXPECT_EQ(held, fds + 2 * CLIENTS);
  }
  EXPECT_EQ(settled(threads, tasks), tasks);
  EXPECT_EQ(settled(open_fds, fds), fds);
}

TEST_P(LocalFileServerTest, MalformedRequestsPrintNothing) {
  auto server = started();
  const int port = server->port();
  ConsoleCapture console;
  const std::string requests[] = {
      "garbage\r\n\r\n",
      "GET\r\n\r\n",
      "GET /song.mp3?token=x HTTP/9.9\r\n\r\n",
      "GET " + with_token("/song.mp3") + " HTTP/1.1\r\n\r\n",  // no Host
      "GET /" + std::string(100000, 'a') + " HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.0\r\nX: " + std::string(100000, 'b') + "\r\n\r\n",
      "POST " + with_token("/") + " HTTP/1.0\r\nContent-Length: 5\r\n\r\nabcde",
      "GET " + with_token("/song.mp3"),  // never finished: ended by the client
  };
  for (const std::string& r : requests) {
    UniqueFd fd = connect_loopback(port);
    // The server may close before taking everything.
    static_cast<void>(send_all(fd.get(), r));
    ::shutdown(fd.get(), SHUT_WR);
    read_to_eof(fd.get());
  }
  EXPECT_EQ(request(port, "GET", with_token("/song.mp3")).body, "ID3 song bytes");
  EXPECT_EQ(console.text(), "");
}

TEST_P(LocalFileServerTest, IdleConnectionsAreClosedAndTheConnectionCapHolds) {
  ServerOptions options = this->options();
  options.connection_timeout_seconds = 1;
  options.connection_limit = 2;
  auto server = started(options);
  const int port = server->port();
  UniqueFd idle1 = connect_loopback(port);
  UniqueFd idle2 = connect_loopback(port);
  // Two threads of the pool may take the two at once and count them in either order, the
  // second before the first has been counted; a moment lets both be counted before the third
  // arrives, which then is the one over the cap, as it would be with one thread accepting.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  // The server has room for two: a third is closed unanswered while they are held.
  UniqueFd third = connect_loopback(port);
  // It may be closed already while the request is sent.
  static_cast<void>(send_all(third.get(), "GET " + with_token("/song.mp3") + " HTTP/1.0\r\n\r\n"));
  EXPECT_EQ(read_to_eof(third.get()), "");
  // The idle ones are closed by the server after a second of silence...
  EXPECT_EQ(read_to_eof(idle1.get()), "");
  EXPECT_EQ(read_to_eof(idle2.get()), "");
  // ...and once their threads have gone, new connections get through again.
  std::string body;
  for (int attempt = 0; attempt < 100 && body.empty(); ++attempt) {
    body = request(port, "GET", with_token("/song.mp3")).body;
    if (body.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_EQ(body, "ID3 song bytes");
}

TEST_P(LocalFileServerTest, ConstructionFixesRootQueryAndPublicUrlWithoutTouchingAnything) {
  LocalFileServer server(root_.string() + "/My Album/../", 1, "https://music.example///", "abc");
  EXPECT_EQ(server.root_dir(), root_.string());
  EXPECT_EQ(server.auth_query(), "token=abc");
  EXPECT_EQ(server.base_url(), "https://music.example");
  EXPECT_EQ(server.path_to_url(root_.string() + "/My Album/01 Intro.flac"),
            "https://music.example/My%20Album/01%20Intro.flac");
  EXPECT_EQ(server.path_to_url(root_.string() + "/AC\\DC/\xC3\xA9 #1?.mp3"),
            "https://music.example/AC%5CDC/%C3%A9%20%231%3F.mp3");

  LocalFileServer relative("music", 1, "", "");
  EXPECT_EQ(relative.root_dir(), (fs::current_path() / "music").string());
  EXPECT_EQ(relative.auth_query().substr(0, 6), "token=");
  EXPECT_EQ(relative.auth_query().size(), 6u + 43u);  // an empty token counts as none
  EXPECT_EQ(relative.port(), 1);
}

// An empty LIBRARY_PATH is the working directory, for the server as for the scan: both make
// the root absolute the same way, so the files served are the files scanned.
TEST_P(LocalFileServerTest, AnEmptyRootServesTheWorkingDirectory) {
  LocalFileServer server("", 0, std::nullopt, "abc", options());
  EXPECT_EQ(server.root_dir(), fs::current_path().string());
  EXPECT_NO_THROW(server.start());
  server.stop();
}

// The agent never stops the server: it flushes and ends the process with transfers running.
// That must end promptly, with the chosen status and nothing on the console.
TEST_P(LocalFileServerTest, ProcessEndsPromptlyWithATransferInFlight) {
  make_big_file();
  enum class Ending { QuickExit, ExitWithStaticServer };
  for (const Ending ending : {Ending::QuickExit, Ending::ExitWithStaticServer}) {
    SCOPED_TRACE(static_cast<int>(ending));
    int port_pipe[2], go_pipe[2], err_pipe[2];
    ASSERT_EQ(::pipe(port_pipe), 0);
    ASSERT_EQ(::pipe(go_pipe), 0);
    ASSERT_EQ(::pipe(err_pipe), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::dup2(err_pipe[1], 1);
      ::dup2(err_pipe[1], 2);
      static LocalFileServer server(root_.string(), 0, std::nullopt, TOKEN, options());
      server.start();
      const int port = server.port();
      if (::write(port_pipe[1], &port, sizeof port) != sizeof port) ::_exit(90);
      char go;
      if (::read(go_pipe[0], &go, 1) != 1) ::_exit(91);
      std::fflush(stdout);
      std::fflush(stderr);
      if (ending == Ending::QuickExit) std::_Exit(7);
      std::exit(7);  // static destruction runs with the transfer still going
    }
    ::close(port_pipe[1]);
    ::close(go_pipe[0]);
    ::close(err_pipe[1]);
    int port = 0;
    ASSERT_EQ(::read(port_pipe[0], &port, sizeof port), static_cast<ssize_t>(sizeof port));
    UniqueFd transfer = connect_loopback(port, 4096);
    ASSERT_TRUE(send_all(transfer.get(), "GET " + with_token("/big.flac") + " HTTP/1.0\r\n\r\n"));
    read_exactly(transfer.get(), 100000);
    ASSERT_EQ(::write(go_pipe[1], "g", 1), 1);

    // End of the child's output pipe means it has ended; the guard turns a hang into a failure.
    UniqueFd err(err_pipe[0]);
    pollfd p{err.get(), POLLIN, 0};
    std::string console;
    char buf[256];
    bool ended = false;
    while (!ended && ::poll(&p, 1, IO_GUARD_SECONDS * 1000) == 1) {
      const ssize_t n = ::read(err.get(), buf, sizeof buf);
      if (n > 0) console.append(buf, static_cast<std::size_t>(n));
      ended = n <= 0;
    }
    if (!ended) {
      ::kill(pid, SIGKILL);
      ADD_FAILURE() << "the process did not end";
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 7) << "status " << status;
    EXPECT_EQ(console, "");
    EXPECT_LT(read_to_eof(transfer.get()).size(), BIG_SIZE);
    ::close(port_pipe[0]);
    ::close(go_pipe[1]);
  }
}

std::string threading_name(Threading threading) {
  return threading == Threading::Pool ? "Pool" : "PerConnection";
}

INSTANTIATE_TEST_SUITE_P(Threading, LocalFileServerTest,
                         ::testing::Values(Threading::Pool, Threading::PerConnection),
                         [](const ::testing::TestParamInfo<Threading>& info) {
                           return threading_name(info.param);
                         });

}  // namespace

void PrintTo(Threading threading, std::ostream* out) { *out << threading_name(threading); }

}  // namespace file_server
