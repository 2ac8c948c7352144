// The built thin_agent binary, run end to end: a temporary HOME, library and working
// directory, a receiver on 127.0.0.1 standing in for the streaming service.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "json/json.h"
#include "testing/agent_run_fixture.h"

namespace agent {
namespace {

using base::UniqueFd;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::StartsWith;

TEST_F(AgentRun, FirstRunSubmitsEveryFileAndSavesTheExactState) {
  put("a.mp3");
  put("sub/Für Elise.flac", "tone.flac", 1600000001);
  write_file(music_ / "notes.txt", "not audio");
  const std::time_t before = std::time(nullptr);
  const RunResult r = run();
  const std::time_t after = std::time(nullptr);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "");
  const std::string v = version_in(r.lines);
  ASSERT_FALSE(v.empty()) << r.out;
  EXPECT_GE(std::stoll(v), before);
  EXPECT_LE(std::stoll(v), after);
  ASSERT_EQ(r.lines.size(), 10u) << r.out;
  EXPECT_EQ(r.lines[0], "🎵 Serving & scanning: " + music_.string());
  EXPECT_THAT(r.lines[1], StartsWith(base_url_line()));
  EXPECT_EQ(r.lines[2], "🆕 Initial library_version set to " + v);
  EXPECT_EQ(r.lines[3], "🔍 Incremental scan of " + music_.string() + " ...");
  EXPECT_EQ(r.lines[4], "📁 New tracks: 2");
  EXPECT_EQ(r.lines[5], "🛠  Changed tracks: 0");
  EXPECT_EQ(r.lines[6], "➡️ POST " + receiver_->url() + " with 2 tracks (replace=True, version=" + v + ")");
  EXPECT_EQ(r.lines[7], "✅ Server response: 200");
  EXPECT_EQ(r.lines[8], "   Body: {\"received_tracks\": 2, \"fetched_stream_urls\": 2, \"problems\": []}");
  EXPECT_EQ(r.lines[9], "💾 State saved to " + state_file_.string());

  const auto sent = submissions();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_THAT(sent[0].shape_problems, ElementsAre());
  EXPECT_THAT(sent[0].fetch_problems, ElementsAre());
  EXPECT_EQ(sent[0].fetched, 2u);  // the file server answered while the agent waited
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].path, "/streamer/api/submit-scan");
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].user_agent, "thin_agent/" TA_VERSION);
  EXPECT_THAT(sent[0].body, StartsWith("{\"user_id\": \"u1\", \"library\": [{\"title\": \"a\", \"artist\": \"Unknown\", "));
  EXPECT_THAT(sent[0].body, HasSubstr("\"rel_path\": \"sub/F\\u00fcr Elise.flac\""));
  EXPECT_THAT(sent[0].body, testing::EndsWith("}], \"library_version\": " + v + ", \"replace\": true}"));

  EXPECT_EQ(read_file(state_file_),
            "{\n  \"user_id\": \"u1\",\n  \"library_version\": " + v + ",\n  \"tracks\": {\n"
            "    \"a.mp3\": {\n      \"file_size\": 648,\n      \"mtime\": 1600000000,\n"
            "      \"track_id\": \"1295ec1b951f574c\"\n    },\n"
            "    \"sub/F\\u00fcr Elise.flac\": {\n      \"file_size\": 806,\n      \"mtime\": 1600000001,\n"
            "      \"track_id\": \"3972755e23c1d5fe\"\n    }\n  }\n}");
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp"));
}

TEST_F(AgentRun, EmptyLibraryIsSubmittedWithReplaceOnEveryRun) {
  std::string first_version;
  for (int pass = 0; pass < 2; ++pass) {
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    if (pass == 0) first_version = version_in(r.lines);
    EXPECT_EQ(version_in(r.lines).empty(), pass == 1) << "the version is set once";
    EXPECT_THAT(r.out, HasSubstr("with 0 tracks (replace=True, version=" + first_version + ")"));
    EXPECT_EQ(last_body().find("library")->as_array().size(), 0u);
    EXPECT_EQ(read_file(state_file_), "{\n  \"user_id\": \"u1\",\n  \"library_version\": " +
                                          first_version + ",\n  \"tracks\": {}\n}");
  }
  EXPECT_EQ(submissions().size(), 2u);
  EXPECT_THAT(submissions()[1].body, testing::EndsWith("\"library\": [], \"library_version\": " +
                                                       first_version + ", \"replace\": true}"));
}

TEST_F(AgentRun, SecondRunWithoutChangesSendsNothingAndLeavesTheStateFile) {
  put("a.mp3");
  ASSERT_EQ(run().status, 0);
  struct stat before {};
  ASSERT_EQ(::stat(state_file_.c_str(), &before), 0);
  const std::string saved = read_file(state_file_);

  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(version_in(r.lines), "");
  ASSERT_EQ(r.lines.size(), 6u) << r.out;
  EXPECT_EQ(r.lines[4], "🛠  Changed tracks: 0");
  EXPECT_EQ(r.lines[5], "👌 No changes detected, nothing to send.");
  EXPECT_EQ(submissions().size(), 1u);
  struct stat after {};
  ASSERT_EQ(::stat(state_file_.c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino) << "the state file was replaced";
  EXPECT_EQ(read_file(state_file_), saved);
}

TEST_F(AgentRun, DeletedFilesStayUntilATouchedFileIsResentWithItsOldId) {
  put("a.mp3");
  put("b.mp3");
  ASSERT_EQ(run().status, 0);
  const Json first = parse_json(read_file(state_file_));

  fs::remove(music_ / "b.mp3");
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines.back(), "👌 No changes detected, nothing to send.");
  EXPECT_NE(read_file(state_file_).find("\"b.mp3\""), std::string::npos);

  set_mtime(music_ / "a.mp3", 1700000000);
  r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.lines, testing::Contains("📁 New tracks: 0"));
  EXPECT_THAT(r.lines, testing::Contains("🛠  Changed tracks: 1"));
  EXPECT_THAT(r.out, HasSubstr("with 1 tracks (replace=False, version="));
  const Json body = last_body();
  EXPECT_THAT(rel_paths(body), ElementsAre("a.mp3"));
  EXPECT_EQ(body.find("library")->as_array()[0].find("track_id")->as_string(), "1295ec1b951f574c");
  EXPECT_EQ(*body.find("library_version"), *first.find("library_version"));
  const Json saved = parse_json(read_file(state_file_));
  EXPECT_EQ(saved.find("tracks")->find("b.mp3"), nullptr);
  EXPECT_EQ(saved.find("tracks")->find("a.mp3")->find("mtime")->as_int(), 1700000000);
}

TEST_F(AgentRun, RejectedSubmissionKeepsTheStateAndIsSentAgainNextRun) {
  write_file(state_file_, state_with_a("1234"));
  put("a.mp3");
  put("new.mp3");
  start_receiver(500);
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  ASSERT_GE(r.lines.size(), 4u) << r.out;
  const auto n = r.lines.size();
  EXPECT_EQ(r.lines[n - 4], "➡️ POST " + receiver_->url() + " with 1 tracks (replace=False, version=1234)");
  EXPECT_EQ(r.lines[n - 3], "✅ Server response: 500");
  EXPECT_THAT(r.lines[n - 2], StartsWith("   Body: {\"received_tracks\": 1,"));
  EXPECT_EQ(r.lines[n - 1], "❌ Error sending to server: 500 Server Error for url: " + receiver_->url());
  EXPECT_EQ(r.err, "thin_agent: 500 Server Error for url: " + receiver_->url() + "\n");
  EXPECT_EQ(read_file(state_file_), state_with_a("1234"));
  const std::string rejected = submissions().back().body;

  start_receiver(200);
  r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(submissions().back().body, rejected) << "the same tracks, byte for byte";
  EXPECT_THAT(rel_paths(last_body()), ElementsAre("new.mp3"));
  EXPECT_NE(read_file(state_file_).find("\"new.mp3\""), std::string::npos);
}

TEST_F(AgentRun, RefusedConnectionFailsTheRun) {
  put("a.mp3");
  env_["SERVER_URL"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/streamer/api/submit-scan";
  const RunResult r = run();
  EXPECT_EQ(r.status, 1);
  ASSERT_FALSE(r.lines.empty());
  EXPECT_THAT(r.lines.back(), StartsWith("❌ Error sending to server: "));
  EXPECT_THAT(r.lines.back(), HasSubstr("127.0.0.1"));
  EXPECT_EQ(r.err, "thin_agent: " + r.lines.back().substr(std::strlen("❌ Error sending to server: ")) + "\n");
  EXPECT_FALSE(fs::exists(state_file_));
}

// A self-signed certificate and its key for 127.0.0.1, as PEM texts; empty when the openssl
// command cannot make one here.
std::pair<std::string, std::string> self_signed_certificate(const fs::path& dir) {
  const fs::path cert = dir / "cert.pem", key = dir / "key.pem";
  const std::string command = "openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 "
                              "-addext subjectAltName=IP:127.0.0.1 -keyout " + key.string() +
                              " -out " + cert.string() + " >/dev/null 2>&1";
  if (std::system(command.c_str()) != 0) return {};
  return {read_file(cert), read_file(key)};
}

TEST_F(AgentRun, SubmissionFaultsFailTheRunAndLeaveTheStateAlone) {
  // Accepts connections (the kernel completes them) but never reads or answers.
  UniqueFd silent(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::bind(silent.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
  ASSERT_EQ(::listen(silent.get(), 4), 0);
  ASSERT_EQ(::getsockname(silent.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string silent_url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port)) + "/submit";
  const auto [cert, key] = self_signed_certificate(root_);

  const auto answering = [&](receiver::Answer answer) {
    return [this, answer] {
      receiver::ReceiverOptions o;
      o.answer = answer;
      o.fetch_count = 0;
      start_receiver(std::move(o));
    };
  };
  struct Case {
    const char* name;
    std::function<void()> arrange;  // sets the receiver up and SERVER_URL
    const char* error;              // part of the error description
    std::size_t submissions;        // that reached the receiver
    bool short_time_out = false;    // a no-progress time-out of 1 s instead of 30
  };
  const Case cases[] = {
      {"never answers", [&] { env_["SERVER_URL"] = silent_url; }, "Operation too slow", 0, true},
      {"redirect loop", answering(receiver::Answer::RedirectToSelf), "Maximum (5) redirects followed", 6},
      {"closes mid-answer", answering(receiver::Answer::CutShort), "transfer closed with 990 bytes remaining", 1},
      {"untrusted certificate",
       [&] {
         receiver::ReceiverOptions o;
         o.tls_cert_pem = cert;
         o.tls_key_pem = key;
         start_receiver(std::move(o));
       },
       "certificate", 0},
  };
  write_file(state_file_, state_with_a("1234"));
  put("a.mp3");
  put("b.mp3");
  for (const Case& c : cases) {
    if (std::string(c.name) == "untrusted certificate" && cert.empty()) {
      std::printf("note: skipping the '%s' case: the openssl command cannot make a certificate here\n", c.name);
      continue;
    }
    c.arrange();
    RunChild child;
    if (c.short_time_out) child.test_options = {"--no-progress-timeout-s", "1"};
    const RunResult r = run(child);
    EXPECT_EQ(r.status, 1) << c.name << r.out << r.err;
    ASSERT_FALSE(r.lines.empty()) << c.name;
    EXPECT_THAT(r.lines.back(), StartsWith("❌ Error sending to server: ")) << c.name;
    EXPECT_THAT(r.lines.back(), HasSubstr(c.error)) << c.name;
    EXPECT_EQ(r.err, "thin_agent: " + r.lines.back().substr(std::strlen("❌ Error sending to server: ")) + "\n")
        << c.name;
    EXPECT_EQ(r.out.find("✅"), std::string::npos) << c.name << ": no answer, no status line";
    if (!c.short_time_out) {
      EXPECT_EQ(submissions().size(), c.submissions) << c.name;
    }
    EXPECT_EQ(read_file(state_file_), state_with_a("1234")) << c.name;
    EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp")) << c.name;
  }
}

// A service that has moved answers the POST with a redirect. Every redirect but 303 must bring
// the POST with its body to the new place; a 303 says the POST was taken and is followed with a
// GET. Whatever the new place answers decides the run.
TEST_F(AgentRun, RedirectedSubmissionIsRepeatedWithItsBodyExceptAfter303) {
  struct Case {
    int redirect;
    int final_status;  // of the new place
    const char* method;  // that reached the new place
    bool body_kept;
    int exit_status;
  };
  const Case cases[] = {
      {301, 200, "POST", true, 0}, {302, 200, "POST", true, 0}, {303, 200, "GET", false, 0},
      {307, 200, "POST", true, 0}, {308, 200, "POST", true, 0},
      {301, 500, "POST", true, 1}, {303, 500, "GET", false, 1},
  };
  put("a.mp3");
  for (const Case& c : cases) {
    const std::string name = std::to_string(c.redirect) + " then " + std::to_string(c.final_status);
    fs::remove(state_file_);
    receiver::ReceiverOptions o;
    o.answer = receiver::Answer::Redirect;
    o.redirect_status = c.redirect;
    o.answer_status = c.final_status;
    o.fetch_count = 0;
    start_receiver(std::move(o));
    const RunResult r = run();
    EXPECT_EQ(r.status, c.exit_status) << name << r.out << r.err;
    const auto got = submissions();
    ASSERT_EQ(got.size(), 2u) << name;
    EXPECT_EQ(got[0].method, "POST") << name;
    EXPECT_EQ(got[1].path, "/streamer/api/moved") << name;
    EXPECT_EQ(got[1].method, c.method) << name;
    EXPECT_EQ(got[1].body, c.body_kept ? got[0].body : "") << name;
    if (c.body_kept) {
      EXPECT_EQ(got[1].content_type, "application/json") << name;
    }
    EXPECT_THAT(r.out, HasSubstr("✅ Server response: " + std::to_string(c.final_status) + "\n")) << name;
    EXPECT_EQ(fs::exists(state_file_), c.exit_status == 0) << name;
  }
}

TEST_F(AgentRun, HugeAnswerShowsFourHundredCharactersAndIsNotKept) {
  put("a.mp3");
  ASSERT_EQ(run().status, 0);
  set_mtime(music_ / "a.mp3", 1700000000);
  const long usual_kb = run().max_rss_kb;  // a run with a small answer, for comparison

  constexpr std::size_t HUGE_BYTES = std::size_t{256} << 20;
  receiver::ReceiverOptions o;
  o.answer = receiver::Answer::Huge;
  o.huge_body_bytes = HUGE_BYTES;
  start_receiver(std::move(o));
  set_mtime(music_ / "a.mp3", 1800000000);
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  std::string four_hundred;
  for (int i = 0; i < 400; ++i) four_hundred += "\xC3\xA9";
  EXPECT_THAT(r.lines, testing::Contains("   Body: " + four_hundred));
  EXPECT_EQ(r.lines.back(), "💾 State saved to " + state_file_.string());
  std::printf("peak memory of the run: %ld KiB with a %zu MiB answer, %ld KiB with a small one\n",
              r.max_rss_kb, HUGE_BYTES >> 20, usual_kb);
  EXPECT_LT(r.max_rss_kb, usual_kb + 32 * 1024) << "the answer's body was kept";
}

TEST_F(AgentRun, UnusableStateFilesStartFresh) {
  struct Case {
    std::string content;
    bool warning;
  };
  const Case cases[] = {{"{\"user_id\": \"u1\", ", true},
                        {"{} trailing", true},
                        {"[1, 2]", false},
                        {"42", false},
                        {"\"text\"", false},
                        {"null", false},
                        {"{\"tracks\": [1]}", false},
                        {"{\"tracks\": \"a.mp3\"}", false}};
  put("a.mp3");
  for (const Case& c : cases) {
    write_file(state_file_, c.content);
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << c.content << r.out << r.err;
    const auto warning = std::find_if(r.lines.begin(), r.lines.end(), [](const std::string& l) {
      return l.starts_with("⚠️  Could not read state file, starting fresh: ");
    });
    EXPECT_EQ(warning != r.lines.end(), c.warning) << c.content;
    if (warning != r.lines.end()) {
      EXPECT_EQ(warning - r.lines.begin(), 2) << "right after the base URL";
    }
    EXPECT_FALSE(version_in(r.lines).empty()) << c.content;
    EXPECT_THAT(r.out, HasSubstr("with 1 tracks (replace=True")) << c.content;
  }
}

TEST_F(AgentRun, FalsyLibraryVersionsAreReplacedByTheClockAndTruthyOnesKept) {
  struct Case {
    std::string version;  // JSON text; empty: no member at all
    bool replaced;
  };
  const Case cases[] = {{"null", true},  {"0", true},    {"0.0", true},     {"\"\"", true},
                        {"false", true}, {"[]", true},   {"{}", true},      {"", true},
                        {"1234", false}, {"-5", false},  {"\"v7\"", false}};
  put("a.mp3");
  put("b.mp3");
  for (const Case& c : cases) {
    std::string state = state_with_a(c.version.empty() ? "null" : c.version);
    if (c.version.empty()) state.replace(state.find("  \"library_version\": null,\n"), 27, "");
    write_file(state_file_, state);
    const RunResult r = run();
    ASSERT_EQ(r.status, 0) << c.version << r.out << r.err;
    const std::string v = version_in(r.lines);
    EXPECT_EQ(!v.empty(), c.replaced) << c.version;
    const Json sent = *last_body().find("library_version");
    const Json expected = c.replaced ? Json(std::stoll(v)) : parse_json(c.version);
    EXPECT_EQ(sent, expected) << c.version;
    EXPECT_EQ(*parse_json(read_file(state_file_)).find("library_version"), expected) << c.version;
  }
}

// A library version that is an array or an object (a state file edited by hand or written by
// another program) shows on the "➡️ POST" line as the body carries it: on one line.
TEST_F(AgentRun, PostLineShowsAContainerVersionInTheBodysOneLineForm) {
  struct Case {
    std::string version;  // JSON text in the state file
    std::string shown;
    int status;
  };
  const Case cases[] = {
      {"[1, 2]", "[1, 2]", 0},
      {R"({"a": [1, {"b": null}], "c": "\u00e9", "d": {}})",
       R"({"a": [1, {"b": null}], "c": "\u00e9", "d": {}})", 0},
      {"[1, NaN]", "[1, NaN]", 1},  // shown, though no body can carry it
  };
  put("a.mp3");
  put("b.mp3");
  for (const Case& c : cases) {
    write_file(state_file_, state_with_a(c.version));
    const RunResult r = run();
    EXPECT_EQ(r.status, c.status) << c.version << r.out << r.err;
    EXPECT_THAT(r.lines, testing::Contains("➡️ POST " + receiver_->url() +
                                           " with 1 tracks (replace=False, version=" + c.shown + ")"))
        << r.out;
    if (c.status == 0) {
      EXPECT_EQ(write_compact_json(*last_body().find("library_version")), c.shown);
    }
  }
}

TEST_F(AgentRun, ChangedUserIdKeepsTheIdsOfCarriedEntries) {
  put("a.mp3");
  ASSERT_EQ(run().status, 0);
  env_["USER_ID"] = "u2";
  put("c.mp3");
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const Json body = last_body();
  EXPECT_EQ(body.find("user_id")->as_string(), "u2");
  ASSERT_EQ(body.find("library")->as_array().size(), 1u);
  EXPECT_EQ(body.find("library")->as_array()[0].find("track_id")->as_string(), "7a7c3f2560b9e565");
  const Json saved = parse_json(read_file(state_file_));
  EXPECT_EQ(saved.find("user_id")->as_string(), "u2");
  EXPECT_EQ(saved.find("tracks")->find("a.mp3")->find("track_id")->as_string(), "1295ec1b951f574c");
  EXPECT_EQ(saved.find("tracks")->find("c.mp3")->find("track_id")->as_string(), "7a7c3f2560b9e565");
}

TEST_F(AgentRun, ServerThatCannotStartEndsTheRunBeforeTheStateIsTouched) {
  write_file(state_file_, state_with_a("1234"));
  // Missing library folder.
  env_["LIBRARY_PATH"] = (root_ / "absent").string();
  RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.lines, ElementsAre("🎵 Serving & scanning: " + (root_ / "absent").string()));
  EXPECT_EQ(r.err, "thin_agent: LocalFileServer root does not exist: " + (root_ / "absent").string() + "\n");

  // Port already taken by another listener.
  env_["LIBRARY_PATH"] = music_.string();
  UniqueFd taken(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(agent_port_));
  ASSERT_EQ(::bind(taken.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(taken.get(), 1), 0);
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines.size(), 1u) << r.out;
  EXPECT_THAT(r.err, StartsWith("thin_agent: "));
  EXPECT_THAT(r.err, HasSubstr("in use"));

  EXPECT_EQ(read_file(state_file_), state_with_a("1234"));
  EXPECT_TRUE(submissions().empty());
}

TEST_F(AgentRun, BadAgentPortEndsTheRunBeforeAnyOutput) {
  for (const std::string port : {"abc", "0", "65536", "", " ", "12x", "-1", "+80", "8765.0", "99999999999"}) {
    env_["AGENT_PORT"] = port;
    const RunResult r = run();
    EXPECT_EQ(r.status, 1) << port;
    EXPECT_EQ(r.out, "") << port;
    EXPECT_EQ(r.err, "thin_agent: AGENT_PORT must be a whole number from 1 to 65535, not '" + port + "'\n");
  }
  EXPECT_FALSE(fs::exists(state_file_));
}

// The playback and reachability settings are checked with the others, before anything is
// printed, served or written; the first bad one names itself and its value.
TEST_F(AgentRun, BadReachabilitySettingsEndTheRunBeforeAnythingStarts) {
  const std::string on_off = " must be one of 1, true, yes, on, 0, false, no, off, not '";
  const std::string url = " must be an http:// or https:// URL with a host and no query, "
                          "fragment or user, not '";
  const std::string ipv4 = " must be an IPv4 address in dotted form, not '";
  const struct {
    const char* name;
    std::string value, message;
  } cases[] = {
      {"AGENT_BYTE_RANGES", "maybe", on_off},
      {"AGENT_BYTE_RANGES", "2", on_off},
      {"AGENT_BYTE_RANGES", "o n", on_off},
      {"AGENT_PUBLIC_BASE_URL", "music.example.net", url},
      {"AGENT_PUBLIC_BASE_URL", "ftp://music.example.net", url},
      {"AGENT_PUBLIC_BASE_URL", "https://", url},
      {"AGENT_PUBLIC_BASE_URL", "https:///agent", url},
      {"AGENT_PUBLIC_BASE_URL", "https://music.example.net/agent?x=1", url},
      {"AGENT_PUBLIC_BASE_URL", "https://music.example.net/#top", url},
      {"AGENT_PUBLIC_BASE_URL", "https://alice:secret@music.example.net/", url},
      {"AGENT_PUBLIC_BASE_URL", "https://music.example.net:0/", url},
      {"AGENT_PUBLIC_BASE_URL", "https://music example.net/", url},
      {"AGENT_PUBLIC_BASE_URL", "/", url},
      {"AGENT_BIND_ADDRESS", "localhost", ipv4},
      {"AGENT_BIND_ADDRESS", "::1", ipv4},
      {"AGENT_BIND_ADDRESS", "127.1", ipv4},
      {"AGENT_BIND_ADDRESS", "192.168.1.256", ipv4},
      {"AGENT_BIND_ADDRESS", "0.0.0.0:8765", ipv4},
  };
  put("a.mp3");
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + "=" + c.value);
    env_[c.name] = c.value;
    const RunResult r = run();
    env_.erase(c.name);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "thin_agent: " + std::string(c.name) + c.message + c.value + "'\n");
  }
  EXPECT_FALSE(fs::exists(token_file_));
  EXPECT_FALSE(fs::exists(state_file_));
  EXPECT_TRUE(submissions().empty());
}

// The removal settings come after the others, AGENT_SEND_REMOVALS first; the first bad one
// names itself and its value before anything is printed, served or written.
TEST_F(AgentRun, BadRemovalSettingsEndTheRunBeforeAnythingStarts) {
  const std::string on_off = "AGENT_SEND_REMOVALS must be one of 1, true, yes, on, 0, false, no, off, not '";
  const std::string limit = "AGENT_REMOVAL_LIMIT must be a whole number from 0 to 100, not '";
  const struct {
    std::map<std::string, std::string> settings;
    std::string message;
  } cases[] = {
      {{{"AGENT_SEND_REMOVALS", "sometimes"}}, on_off + "sometimes'"},
      {{{"AGENT_REMOVAL_LIMIT", "101"}}, limit + "101'"},
      {{{"AGENT_REMOVAL_LIMIT", "-1"}}, limit + "-1'"},
      {{{"AGENT_REMOVAL_LIMIT", "50%"}}, limit + "50%'"},
      {{{"AGENT_REMOVAL_LIMIT", "0.5"}}, limit + "0.5'"},
      {{{"AGENT_REMOVAL_LIMIT", "ten"}}, limit + "ten'"},
      {{{"AGENT_SEND_REMOVALS", "2"}, {"AGENT_REMOVAL_LIMIT", "200"}}, on_off + "2'"},
      {{{"AGENT_BIND_ADDRESS", "::1"}, {"AGENT_SEND_REMOVALS", "2"}},
       "AGENT_BIND_ADDRESS must be an IPv4 address in dotted form, not '::1'"},
  };
  put("a.mp3");
  for (const auto& c : cases) {
    for (const auto& [name, value] : c.settings) env_[name] = value;
    const RunResult r = run();
    for (const auto& [name, value] : c.settings) env_.erase(name);
    SCOPED_TRACE(c.message);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "thin_agent: " + c.message + "\n");
  }
  EXPECT_FALSE(fs::exists(token_file_));
  EXPECT_FALSE(fs::exists(state_file_));
  EXPECT_TRUE(submissions().empty());
}

// Set to their defaults, or to nothing, the three settings change nothing a run prints or sends.
TEST_F(AgentRun, ReachabilitySettingsAtTheirDefaultsChangeNothing) {
  put("a.mp3");
  const RunResult plain = run();
  ASSERT_EQ(plain.status, 0) << plain.err;
  const std::string plain_body = submissions().back().body;
  fs::remove(state_file_);
  env_["AGENT_BYTE_RANGES"] = " Off ";
  env_["AGENT_PUBLIC_BASE_URL"] = " ";
  env_["AGENT_BIND_ADDRESS"] = "";
  const RunResult defaults = run();
  ASSERT_EQ(defaults.status, 0) << defaults.err;
  const auto without_version = [](const std::vector<std::string>& lines) {
    std::vector<std::string> kept;
    for (const auto& l : lines)
      if (!l.starts_with("🆕 ") && !l.starts_with("➡️ ")) kept.push_back(l);
    return kept;
  };
  EXPECT_EQ(without_version(defaults.lines), without_version(plain.lines));
  EXPECT_EQ(defaults.err, "");
  const Json a = parse_json(plain_body), b = parse_json(submissions().back().body);
  EXPECT_EQ(write_compact_json(*a.find("library")), write_compact_json(*b.find("library")));
}

TEST_F(AgentRun, DotEnvInTheWorkingDirectorySuppliesSettingsTheEnvironmentLacks) {
  fs::create_directories(cwd_ / "lib");
  fs::copy_file(fs::path(TA_SOURCE_DIR) / "testing/fixtures/audio/tone.mp3", cwd_ / "lib/x.mp3");
  write_file(cwd_ / ".env", "# settings\nexport SERVER_URL=" + env_["SERVER_URL"] +
                                "\nUSER_ID='from file'\nLIBRARY_PATH=./lib # relative to the cwd\n"
                                "AGENT_PORT=\" " + std::to_string(agent_port_) + " \"\n"
                                "VALID_AUDIO_EXTENSIONS=.mp3\nthis line is broken hunter2\n");
  for (const char* name : {"SERVER_URL", "LIBRARY_PATH", "AGENT_PORT"}) env_.erase(name);
  env_["USER_ID"] = "from environment";
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines[0], "🎵 Serving & scanning: ./lib");
  EXPECT_EQ(r.err, "thin_agent: warning: .env line 7 is not a KEY=VALUE setting; skipped\n"
                   "thin_agent: USER_ID is set in the environment, so .env's value is not used\n");
  const Json body = last_body();
  EXPECT_EQ(body.find("user_id")->as_string(), "from environment");
  EXPECT_THAT(rel_paths(body), ElementsAre("x.mp3"));
  if (g_private_network) {
    EXPECT_EQ(r.lines[1], base_url_line());
  }
}

// The absolute form of an empty path is the working directory: the scan always took it so, and
// the server now serves it too instead of failing with "cannot make absolute path".
TEST_F(AgentRun, AnEmptyLibraryPathServesAndScansTheWorkingDirectory) {
  fs::copy_file(fs::path(TA_SOURCE_DIR) / "testing/fixtures/audio/tone.mp3", cwd_ / "x.mp3");
  env_["LIBRARY_PATH"] = "";
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines[0], "🎵 Serving & scanning: ");
  EXPECT_EQ(r.err, "");
  const Json body = last_body();
  EXPECT_THAT(rel_paths(body), ElementsAre("x.mp3"));
  const Json& record = body.find("library")->as_array().at(0);
  EXPECT_EQ(record.find("path")->as_string(), (cwd_ / "x.mp3").string());
}

TEST_F(AgentRun, NamesThatAreNotUtf8SurviveTheStateFileWithoutResubmission) {
  put("caf\xE9.mp3");
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  const std::string saved = read_file(state_file_);
  EXPECT_NE(saved.find("\"caf\\udce9.mp3\": {"), std::string::npos) << saved;
  EXPECT_NE(saved.find("\"track_id\": \"d64253f327ba1b33\""), std::string::npos) << saved;
  EXPECT_EQ(submissions().back().fetched, 1u);

  r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.lines.back(), "👌 No changes detected, nothing to send.");
}

TEST_F(AgentRun, LoneSurrogateInACarriedEntryKeepsTheStateAndSendsNothing) {
  const std::string state = state_with_a("1234", ",\n      \"note\": \"\\ud83d\"");
  write_file(state_file_, state);
  put("a.mp3");
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.out.find("⚠️"), std::string::npos) << r.out;
  EXPECT_EQ(r.lines.back(), "👌 No changes detected, nothing to send.");
  EXPECT_EQ(read_file(state_file_), state);
}

TEST_F(AgentRun, NaNInACarriedEntryIsKeptButANaNVersionIsNeverSent) {
  write_file(state_file_, state_with_a("1234", ",\n      \"score\": NaN"));
  put("a.mp3");
  put("b.mp3");
  RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(rel_paths(last_body()), ElementsAre("b.mp3"));
  EXPECT_NE(read_file(state_file_).find("      \"track_id\": \"1295ec1b951f574c\",\n      \"score\": NaN\n    },"),
            std::string::npos)
      << read_file(state_file_);

  write_file(state_file_, state_with_a("NaN"));
  const std::size_t sent_before = submissions().size();
  r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(version_in(r.lines), "") << "NaN counts as set";
  ASSERT_GE(r.lines.size(), 2u);
  EXPECT_EQ(r.lines[r.lines.size() - 2], "➡️ POST " + receiver_->url() + " with 1 tracks (replace=False, version=nan)");
  EXPECT_THAT(r.lines.back(), StartsWith("❌ Error sending to server: "));
  EXPECT_EQ(submissions().size(), sent_before);
  EXPECT_EQ(read_file(state_file_), state_with_a("NaN"));
}

TEST_F(AgentRun, AccessTokenIsPrivateEvenUnderUmaskZeroKeptAcrossRunsAndNeverPrinted) {
  put("a.mp3");
  RunChild permissive;
  permissive.umask = 0;
  RunResult r = run(permissive);
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  struct stat st {};
  ASSERT_EQ(::lstat(token_file_.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  std::string token = read_file(token_file_);
  ASSERT_EQ(token.size(), 44u);
  token.pop_back();
  const auto url_of_a = [&] {
    return last_body().find("library")->as_array()[0].find("stream_url")->as_string();
  };
  EXPECT_THAT(url_of_a(), testing::EndsWith("/a.mp3?token=" + token));
  std::vector<RunResult> runs = {r};

  set_mtime(music_ / "a.mp3", 1700000000);
  runs.push_back(run());
  ASSERT_EQ(runs.back().status, 0) << runs.back().out << runs.back().err;
  EXPECT_THAT(url_of_a(), testing::EndsWith("/a.mp3?token=" + token));
  EXPECT_EQ(read_file(token_file_), token + "\n");
  EXPECT_EQ(submissions().back().fetched, 1u);

  // Failures print descriptions, never the token.
  set_mtime(music_ / "a.mp3", 1800000000);
  start_receiver(500);
  runs.push_back(run());
  EXPECT_EQ(runs.back().status, 1);
  env_["SERVER_URL"] = "http://127.0.0.1:" + std::to_string(free_port()) + "/streamer/api/submit-scan";
  runs.push_back(run());
  EXPECT_EQ(runs.back().status, 1);
  for (const RunResult& each : runs) {
    EXPECT_EQ(each.out.find(token), std::string::npos) << each.out;
    EXPECT_EQ(each.err.find(token), std::string::npos) << each.err;
  }
}

// The token opens the whole library to whoever holds it: a token file that others may read (a
// copy under umask 0, a restored backup) is made private before it is used, with one line
// that names the file and never the token.
TEST_F(AgentRun, TokenFileOpenToOthersIsSetTo0600WithOneLine) {
  put("a.mp3");
  RunChild permissive;
  permissive.umask = 0;
  ASSERT_EQ(run(permissive).status, 0);
  const std::string token = read_file(token_file_);
  const std::string line = "thin_agent: " + token_file_.string() + " was readable by others; set to 0600\n";
  struct Case {
    mode_t mode;
    bool narrowed;
  };
  for (const Case& c : {Case{0644, true}, Case{0640, true}, Case{0604, true}, Case{0620, true},
                        Case{0666, true}, Case{0600, false}, Case{0400, false}}) {
    ASSERT_EQ(::chmod(token_file_.c_str(), c.mode), 0);
    const RunResult r = run(permissive);
    EXPECT_EQ(r.status, 0) << std::oct << c.mode << r.out << r.err;
    EXPECT_EQ(r.err, c.narrowed ? line : "") << std::oct << c.mode;
    struct stat st {};
    ASSERT_EQ(::stat(token_file_.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, c.narrowed ? 0600u : c.mode) << std::oct << c.mode;
    EXPECT_EQ(read_file(token_file_), token) << "the token itself stays";
  }

  // A file this user may read but not change: said so on the same line, and the run goes on.
  const passwd* nobody = g_really_root ? ::getpwnam("nobody") : nullptr;
  if (nobody == nullptr) GTEST_SKIP() << "needs root and a user nobody for a file another user owns";
  ASSERT_EQ(::chmod(token_file_.c_str(), 0644), 0);
  ASSERT_EQ(::chown(home_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  ASSERT_EQ(::chown(state_file_.c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  RunChild other;
  other.uid = nobody->pw_uid;
  other.gid = nobody->pw_gid;
  const RunResult r = run(other);
  EXPECT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(r.err, "thin_agent: " + token_file_.string() +
                       " was readable by others; could not set it to 0600: Operation not permitted\n");
  EXPECT_EQ(r.err.find(token.substr(0, 43)), std::string::npos);
}

TEST_F(AgentRun, UnusableTokenFileEndsTheRunAndIsLeftAlone) {
  const fs::path token_file = home_ / ".orvane_agent_token";
  const fs::path elsewhere = root_ / "elsewhere";
  const std::string valid(43, 'k');
  struct Case {
    const char* name;
    std::function<void()> plant;
    const char* error;
  };
  const Case cases[] = {
      {"symlink", [&] { write_file(elsewhere, valid + "\n"); fs::create_symlink(elsewhere, token_file); },
       "symbolic link"},
      {"dangling symlink", [&] { fs::create_symlink(root_ / "missing", token_file); }, "symbolic link"},
      {"too short", [&] { write_file(token_file, "abc\n"); }, "does not hold a token"},
      {"not URL-safe", [&] { write_file(token_file, std::string(43, 'k') + "&x=1\n"); }, "does not hold a token"},
      {"empty", [&] { write_file(token_file, ""); }, "does not hold a token"},
      {"directory", [&] { fs::create_directory(token_file); }, "cannot read"},
  };
  put("a.mp3");
  for (const Case& c : cases) {
    fs::remove_all(token_file);
    c.plant();
    const RunResult r = run();
    EXPECT_EQ(r.status, 1) << c.name;
    EXPECT_THAT(r.err, StartsWith("thin_agent: ")) << c.name;
    EXPECT_THAT(r.err, HasSubstr(c.error)) << c.name;
    EXPECT_THAT(r.err, HasSubstr("stream URLs already submitted")) << c.name;
    EXPECT_EQ(r.lines.size(), 1u) << c.name << r.out;
  }
  EXPECT_EQ(read_file(elsewhere), valid + "\n");
  EXPECT_FALSE(fs::exists(root_ / "missing"));
  EXPECT_TRUE(submissions().empty());
}

TEST_F(AgentRun, FailedSaveKeepsTheOldStateFile) {
  write_file(state_file_, state_with_a("1234"));
  put("a.mp3");
  put("b.mp3");
  // Every write to the temporary file then fails as on a full disk.
  fs::create_symlink("/dev/full", state_file_.string() + ".tmp");
  const RunResult r = run();
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.lines.back(), "   Body: {\"received_tracks\": 1, \"fetched_stream_urls\": 1, \"problems\": []}");
  EXPECT_THAT(r.err, StartsWith("thin_agent: write " + state_file_.string() + ".tmp: "));
  EXPECT_THAT(r.err, HasSubstr("No space left on device"));
  EXPECT_EQ(read_file(state_file_), state_with_a("1234"));
}

}  // namespace
}  // namespace agent
