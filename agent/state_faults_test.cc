// Faults around the state file: unreadable and undecodable files, a full disk, a read-only
// home, a crash at each step of a save, two runs on one home. Whatever happens, the state
// file left behind is one whole document: the last one saved.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>

#include <condition_variable>
#include <mutex>
#include <system_error>

#include "testing/agent_run_fixture.h"
#include "agent/file_io.h"
#include "agent/state_file.h"
#include "agent/token_file.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

using testing::HasSubstr;
using testing::StartsWith;

// The reason follows on the same line, so the tests can compare the whole warning.
constexpr const char* WARNING = "⚠️  Could not read state file, starting fresh: ";

// Every line of a run's output that starts with the warning.
std::vector<std::string> warnings(const RunResult& r) {
  std::vector<std::string> out;
  for (const auto& l : r.lines) {
    if (l.starts_with(WARNING)) out.push_back(l);
  }
  return out;
}

// Calls the load and save functions in this process, without an agent run, on a state file in a
// temporary directory of its own.
class StateFile : public testing::Test {
 protected:
  void SetUp() override {
    path_ = (dir_ / "state.json").string();
  }
  void TearDown() override {
    // Both hooks outlive a test unless they are cleared, and the ones set here refer to local
    // variables of their test. TearDown also runs after a failed ASSERT, so no later test meets a
    // stale hook.
    set_save_step_hook(nullptr);
    set_directory_fsync_for_tests(nullptr);
  }
  // load_state_from with its output.
  std::pair<Json, std::string> load(const std::string& content) {
    write_file(path_, content);
    // The capture starts after the file is written and ends after the load, so the returned text
    // is what the load itself printed; "" means no warning.
    testing::internal::CaptureStdout();
    Json doc = load_state_from(path_, "u1");
    return {std::move(doc), testing::internal::GetCapturedStdout()};
  }
  testing_support::TempDir temp_{"state_faults_test", testing_support::TempDir::Access::Shared};
  // Must stay below temp_: members are initialised in the order of their declaration, and this one
  // asks temp_ for its path.
  const fs::path dir_ = temp_.path();
  std::string path_;
};

TEST_F(StateFile, BytesThatAreNotUtf8MakeItUnreadable) {
  struct Case {
    const char* what;
    std::string content;
    std::size_t offset;
    const char* byte;
  };
  const std::string head = "{\"user_id\": \"";  // 13 bytes
  // The offset is that of the first byte of the bad sequence, counted from 0. "caf" takes 13 to
  // 15, so the Latin-1 byte is at 16; the cut-off sequence is reported where it starts, not where
  // the file ends.
  const Case cases[] = {
      {"Latin-1 name", head + "caf\xE9\"}", 16, "e9"},
      {"stray continuation byte", head + "\x80\"}", 13, "80"},
      {"overlong slash", head + "\xC0\xAF\"}", 13, "c0"},
      {"encoded surrogate", head + "\xED\xA0\x80\"}", 13, "ed"},
      {"beyond U+10FFFF", head + "\xF4\x90\x80\x80\"}", 13, "f4"},
      {"sequence cut off by the end", head + "x\"}\xE2\x82", 16, "e2"},
      {"byte order mark of UTF-16", "\xFF\xFE{}", 0, "ff"},
  };
  for (const Case& c : cases) {
    const auto [doc, out] = load(c.content);
    EXPECT_EQ(doc, fresh_state("u1")) << c.what;
    EXPECT_EQ(out, std::string(WARNING) + "invalid UTF-8 at byte offset " + std::to_string(c.offset) +
                       " (byte 0x" + c.byte + ")\n")
        << c.what;
  }
}

TEST_F(StateFile, RawUtf8TextIsReadAsItStands) {
  const std::string content = "{\"user_id\": \"J\xC3\xBCrgen \xF0\x9F\x8E\xB5\", \"tracks\": {\"\xE2\x82\xAC.mp3\": {}}}";
  const auto [doc, out] = load(content);
  // No output means no warning: the two, three and four byte sequences are all accepted, in a key
  // as well as in values.
  EXPECT_EQ(out, "");
  EXPECT_EQ(doc.find("user_id")->as_string(), "J\xC3\xBCrgen \xF0\x9F\x8E\xB5");
  EXPECT_NE(doc.find("tracks")->find("\xE2\x82\xAC.mp3"), nullptr);
}

// A state file written by another program may hold lone surrogate escapes in any string; one
// of them must not throw away the whole state (and re-submit the whole library).
TEST_F(StateFile, LoneSurrogateEscapesLoadAndAreSavedBackAsTheyWere) {
  struct Case {
    const char* what;
    std::string content;
    std::string saved;  // empty: the content itself
  };
  // The saved file is compared byte for byte, so the contents have to be laid out just as a save
  // writes them, down to the indentation. In the upper-case row the first two escapes form a pair
  // and the third stands alone; all three come back as escapes.
  const Case cases[] = {
      {"high one in an extra member of a carried entry",
       state_with_a("1234", ",\n      \"note\": \"\\ud83d\""), ""},
      {"low one in an extra member", state_with_a("1234", ",\n      \"note\": \"x\\udc41y\""), ""},
      {"in a key and a value",
       state_with_a("1234", ",\n      \"\\udbff\": [\n        \"\\udfff\\ud800\"\n      ]"), ""},
      {"upper-case hex, written back in lower case",
       state_with_a("1234", ",\n      \"note\": \"\\uD83D\\uDC41\\uDC41\""),
       state_with_a("1234", ",\n      \"note\": \"\\ud83d\\udc41\\udc41\"")},
      {"beside the escaped bytes of a name that is not UTF-8",
       state_with_a("1234", ",\n      \"\\udced\\udca0\\udcbd\": \"\\ud83d\""), ""},
  };
  for (const Case& c : cases) {
    const auto [doc, out] = load(c.content);
    EXPECT_EQ(out, "") << c.what;
    ASSERT_NE(doc.find("tracks"), nullptr) << c.what;
    EXPECT_NE(doc.find("tracks")->find("a.mp3"), nullptr) << c.what;
    // Keeps the save's own message out of the test output; the text is thrown away.
    testing::internal::CaptureStdout();
    save_state_to(doc, path_);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(read_file(path_), c.saved.empty() ? c.content : c.saved) << c.what;
  }
}

TEST_F(StateFile, InjectedFailureAtEachSaveStepLeavesOneWholeDocument) {
  Json old_doc = fresh_state("u1");
  old_doc.as_object().set("library_version", Json(1));
  Json new_doc = fresh_state("u1");
  new_doc.as_object().set("library_version", Json(2));
  struct Case {
    SaveStep step;
    const Json* left;  // what the state file holds afterwards
  };
  // The rename is the turning point: a failure before it leaves the old document, one after it the
  // new one, although the save reports an error in both cases.
  for (const Case& c : {Case{SaveStep::BeforeWrite, &old_doc}, Case{SaveStep::AfterWrite, &old_doc},
                        Case{SaveStep::AfterRename, &new_doc}}) {
    const int step = static_cast<int>(c.step);
    testing::internal::CaptureStdout();
    // Saved without a hook, and again in each round, because the round that fails after the rename
    // leaves the new document in place.
    save_state_to(old_doc, path_);
    set_save_step_hook([&](SaveStep at) {
      if (at == c.step) throw std::system_error(EIO, std::generic_category(), "injected");
    });
    EXPECT_THROW(save_state_to(new_doc, path_), std::system_error) << step;
    set_save_step_hook(nullptr);
    // The capture spans both saves, so a single line means that only the first one claimed
    // success.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "💾 State saved to " + path_ + "\n")
        << "no line for the failed save";
    EXPECT_EQ(parse_json(read_file(path_)), *c.left) << step;
    // A save that fails with an exception clears its temporary file away, unlike the killed runs
    // further down, which get no chance to.
    EXPECT_FALSE(fs::exists(path_ + ".tmp")) << step;
  }
}

// Some FUSE and network file systems cannot sync a directory and answer EINVAL or ENOTSUP;
// the new file is in place by then, so that is no failure. Any other error still is.
TEST_F(StateFile, DirectorySyncMissingFromTheFileSystemIsPassedOverOtherErrorsFail) {
  struct Case {
    int error;
    bool fails;
  };
  Json doc = fresh_state("u1");
  doc.as_object().set("library_version", Json(7));
  const std::string token_file = (dir_ / "token").string();
  for (const Case& c : {Case{EINVAL, false}, Case{ENOTSUP, false}, Case{EIO, true},
                        Case{EACCES, true}}) {
    const std::string name = std::strerror(c.error);
    // Each round saves the same document, so a file left from the round before would pass the
    // content check even if nothing had been written.
    fs::remove(path_);
    fs::remove(token_file);
    int calls = 0;
    // Answers as the system call does, with -1 and the reason in errno, and counts how often it is
    // asked.
    set_directory_fsync_for_tests([&](int) {
      ++calls;
      errno = c.error;
      return -1;
    });
    const std::string expected_error = c.fails ? "fsync " + dir_.string() + ": " + name : "";
    std::string error;
    testing::internal::CaptureStdout();
    try {
      save_state_to(doc, path_);
    } catch (const std::system_error& e) {
      error = e.what();
    }
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(error, expected_error) << "state save, " << name;
    EXPECT_EQ(out, c.fails ? "" : "💾 State saved to " + path_ + "\n") << name;
    // Holds for EIO and EACCES too: the directory is synced after the rename, so a failed save may
    // already have put the new state in place.
    EXPECT_EQ(parse_json(read_file(path_)), doc) << name << ": the rename came first";

    error.clear();
    std::string token;
    try {
      token = load_or_create_token(token_file);
    } catch (const std::system_error& e) {
      error = e.what();
    }
    EXPECT_EQ(error, expected_error) << "token file, " << name;
    if (!c.fails) {
      EXPECT_EQ(read_file(token_file), token + "\n") << name;
    }
    // One directory sync for the state file and one for the token file, whether or not it failed.
    EXPECT_EQ(calls, 2) << name;
  }
}

// Stops a run in a forked child at one step of its save, as a crash or power cut would.
class StateFaults : public AgentRun {
 protected:
  RunResult run_killed_at(SaveStep step) {
    // The step's number is the index, so the names must stand in the order of SaveStep's values.
    static const char* const NAMES[] = {"before-write", "after-write", "after-rename"};
    RunChild child;
    child.test_options = {"--kill-at-save-step", NAMES[static_cast<int>(step)]};
    return run(child);
  }
  // The unprivileged user a permission test runs as; skips unless this process is root.
  const passwd* nobody() {
    // The entry belongs to the C library and a later lookup may overwrite it. Null means that this
    // process is not root or has no such user; the calling tests skip then.
    const passwd* user = ::getpwnam("nobody");
    return g_really_root && user != nullptr ? user : nullptr;
  }
  void give_home_to(const passwd* user) {
    // Hands over the home directory and the two files in it, where they exist, and nothing else.
    // Tests that want a file to stay with root have to give it back afterwards.
    for (const auto& p : {home_, fs::path(state_file_), fs::path(token_file_)}) {
      if (fs::exists(p)) {
        ASSERT_EQ(::chown(p.c_str(), user->pw_uid, user->pw_gid), 0) << p;
      }
    }
  }
  RunChild as(const passwd* user) {
    RunChild child;
    child.uid = user->pw_uid;
    child.gid = user->pw_gid;
    return child;
  }
};

TEST_F(StateFaults, RunKilledAtEachSaveStepLeavesTheLastWholeStateAndTheNextRunRecovers) {
  struct Case {
    SaveStep step;
    bool saved;  // the rename happened: the new state is the one in place
  };
  for (const Case& c : {Case{SaveStep::BeforeWrite, false}, Case{SaveStep::AfterWrite, false},
                        Case{SaveStep::AfterRename, true}}) {
    const int step = static_cast<int>(c.step);
    // Each round starts from a state that knows a.mp3 but not b.mp3, so b.mp3 in the file
    // afterwards tells whether the new state got there.
    write_file(state_file_, state_with_a("1234"));
    fs::remove(music_ / "b.mp3");
    put("a.mp3");
    put("b.mp3");
    const RunResult killed = run_killed_at(c.step);
    EXPECT_EQ(killed.status, 128 + SIGKILL) << step << killed.out << killed.err;
    // The answer's body is the last line, so the kill came after the submission was accepted and
    // before the save reported success, even when the rename was already done.
    EXPECT_THAT(killed.lines.back(), StartsWith("   Body: ")) << step;
    const Json left = parse_json(read_file(state_file_));
    EXPECT_EQ(left.find("tracks")->find("b.mp3") != nullptr, c.saved) << step;
    if (!c.saved) {
      EXPECT_EQ(read_file(state_file_), state_with_a("1234")) << step;
    }
    // A killed process cleans nothing up, so the temporary file stays unless the rename has used
    // it. It is there for BeforeWrite too, so the file is created before that step.
    EXPECT_EQ(fs::exists(state_file_.string() + ".tmp"), !c.saved) << step;

    const std::string sent = submissions().back().body;
    const RunResult next = run();
    ASSERT_EQ(next.status, 0) << step << next.out << next.err;
    if (c.saved) {
      EXPECT_EQ(next.lines.back(), "👌 No changes detected, nothing to send.") << step;
      EXPECT_EQ(parse_json(read_file(state_file_)), left) << step;
    } else {
      // The server accepted the tracks but the state never recorded them, so the next run submits
      // the same body once more.
      EXPECT_EQ(submissions().back().body, sent) << "the same tracks again, step " << step;
      EXPECT_EQ(next.lines.back(), "💾 State saved to " + state_file_.string());
      EXPECT_NE(parse_json(read_file(state_file_)).find("tracks")->find("b.mp3"), nullptr);
    }
    EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp")) << step;
  }
}

TEST_F(StateFaults, LeftOverTemporaryFileLongerThanTheStateIsReplacedWhole) {
  put("a.mp3");
  // Much longer than the new state: if it were written over without being emptied first, a tail of
  // "x" would remain and the JSON would not parse.
  write_file(state_file_.string() + ".tmp", std::string(100000, 'x'));
  const RunResult r = run();
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_EQ(parse_json(read_file(state_file_)).find("tracks")->as_object().size(), 1u);
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp"));
}

TEST_F(StateFaults, FullDiskFailsTheRunAndKeepsTheOldStateWhole) {
  if (!g_private_mounts) GTEST_SKIP() << "no private mount namespace here: cannot mount a small file system";
  // Three pages: the token file and the old state take one each, the new state needs four.
  ASSERT_EQ(::mount("tmpfs", home_.c_str(), "tmpfs", 0, "size=12k"), 0) << std::strerror(errno);
  // Has to come after the mount, which would hide a file written to the home before it.
  write_file(state_file_, state_with_a("1234"));
  put("a.mp3");
  for (int i = 0; i < 100; ++i) put("many/" + std::to_string(i) + ".mp3");
  const RunResult r = run();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // a.mp3 is already in the old state, so the 100 tracks are those under many/. The submission
  // succeeded, and it is the save afterwards that fails the run.
  EXPECT_EQ(r.lines.back(), "   Body: {\"received_tracks\": 100, \"fetched_stream_urls\": 3, \"problems\": []}");
  EXPECT_EQ(r.err, "thin_agent: write " + state_file_.string() + ".tmp: No space left on device\n");
  EXPECT_EQ(read_file(state_file_), state_with_a("1234"));
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp")) << "the partial file must give its space back";
}

TEST_F(StateFaults, ReadOnlyHomeFailsTheSaveAndKeepsTheOldStateWhole) {
  // Permission bits do not hold root back, so the run has to be made as another user.
  const passwd* user = nobody();
  if (user == nullptr) GTEST_SKIP() << "needs root and a user nobody to make a home read-only for real";
  put("a.mp3");
  give_home_to(user);
  // A first run while the home is still writable leaves a token file and a state that holds a.mp3,
  // both belonging to this user.
  ASSERT_EQ(run(as(user)).status, 0);
  const std::string saved = read_file(state_file_);

  put("b.mp3");
  // Takes the write permission from the directory, not from the state file. The save starts by
  // creating a new file beside the old one, and that is what fails.
  fs::permissions(home_, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read |
                             fs::perms::group_exec | fs::perms::others_read | fs::perms::others_exec);
  const RunResult r = run(as(user));
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // Just b.mp3 is sent, as an addition: the old state could still be read, and the submission
  // comes before the save.
  EXPECT_THAT(r.out, HasSubstr("with 1 tracks (replace=False"));
  EXPECT_EQ(r.err, "thin_agent: open " + state_file_.string() + ".tmp: Permission denied\n");
  EXPECT_EQ(read_file(state_file_), saved);
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp"));
}

TEST_F(StateFaults, UnreadableStateFileStartsFreshAndIsReplacedByTheNextSave) {
  const passwd* user = nobody();
  if (user == nullptr) GTEST_SKIP() << "needs root and a user nobody to make a file unreadable for real";
  put("a.mp3");
  ASSERT_EQ(run().status, 0);  // as root: the token file, and the state file root keeps
  give_home_to(user);
  // Back to root with mode 0600: the user can no longer open the file, but owns the directory,
  // which is what a rename over it needs.
  ASSERT_EQ(::chown(state_file_.c_str(), 0, 0), 0);
  fs::permissions(state_file_, fs::perms::owner_read | fs::perms::owner_write);
  const RunResult r = run(as(user));
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(warnings(r), testing::ElementsAre(std::string(WARNING) + "open " + state_file_.string() +
                                                ": Permission denied"));
  // With a fresh state the run sends the library as a replacement, not as an addition.
  EXPECT_THAT(r.out, HasSubstr("with 1 tracks (replace=True"));
  const Json saved = parse_json(read_file(state_file_));
  EXPECT_EQ(saved.find("tracks")->as_object().size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(state_file_.c_str(), &st), 0);
  // Writing into the old file would have kept root as its owner; the new owner shows that another
  // file took its place.
  EXPECT_EQ(st.st_uid, user->pw_uid) << "replaced by the run's own save";
}

TEST_F(StateFaults, DirectoryInPlaceOfTheStateFileIsNeitherReadNorReplaced) {
  // Writing a file below the state file's path makes that path a directory.
  write_file(state_file_ / "kept", "mine");
  put("a.mp3");
  const RunResult r = run();
  EXPECT_EQ(r.status, 1) << r.out << r.err;
  // A directory can be opened for reading, so it is the read that fails. Later the rename fails as
  // well, because a file cannot replace a directory.
  EXPECT_THAT(warnings(r), testing::ElementsAre(std::string(WARNING) + "read " + state_file_.string() +
                                                ": Is a directory"));
  EXPECT_THAT(r.out, HasSubstr("with 1 tracks (replace=True"));
  EXPECT_EQ(r.err, "thin_agent: rename " + state_file_.string() + ".tmp: Is a directory\n");
  EXPECT_EQ(read_file(state_file_ / "kept"), "mine");
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp"));
}

// Holds every submission's answer until released.
class Gate {
 public:
  // Counts the arrival before it waits, so wait_for_arrival sees it. Both conditions are kept in
  // members under the mutex, so a notification sent before the other side waits is not lost.
  void wait_at_gate() {
    std::unique_lock lock(mutex_);
    ++arrived_;
    changed_.notify_all();
    changed_.wait(lock, [&] { return open_; });
  }
  void wait_for_arrival() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return arrived_ > 0; });
  }
  // The gate stays open from then on, and later submissions pass without waiting.
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int arrived_ = 0;
  bool open_ = false;
};

TEST_F(StateFaults, SecondRunOnTheSameHomeEndsAtOnceAndTouchesNothing) {
  write_file(state_file_, state_with_a("1234"));
  put("a.mp3");
  put("b.mp3");
  Gate gate;
  receiver::ReceiverOptions options;
  // Runs while the receiver handles a submission and holds its answer back, which keeps the first
  // run between its submission and its save.
  options.on_submission = [&](const receiver::Submission&) { gate.wait_at_gate(); };
  start_receiver(std::move(options));
  RunChild first_child;
  first_child.name = "first";
  const pid_t first = start(first_child);
  gate.wait_for_arrival();  // the first run now waits for its answer, its state not yet saved

  const int first_port = agent_port_;
  // With a port of its own the second run cannot fail over an occupied port, so the lock is what
  // stops it.
  env_["AGENT_PORT"] = std::to_string(free_port());
  RunChild second_child;
  second_child.name = "second";
  const RunResult second = run(second_child);
  // Opened only when the second run has ended, so both really overlapped. finish() must come after
  // it, because the first run cannot end without its answer.
  gate.open();
  const RunResult r = finish(first, first_child);

  EXPECT_EQ(second.status, 1);
  EXPECT_EQ(second.out, "🎵 Serving & scanning: " + music_.string() + "\n") << "no server, no scan";
  EXPECT_EQ(second.err, "thin_agent: another thin_agent run is using " + home_.string() +
                            " (its access token file " + token_file_.string() +
                            " is locked); this run ends without starting\n");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  EXPECT_THAT(r.lines[1], StartsWith(g_private_network ? "🔌 Local file server base_url: http://127.0.0.1:" +
                                                             std::to_string(first_port)
                                                       : "🔌"));
  // The one submission is the first run's; the second ended before it sent anything.
  EXPECT_EQ(submissions().size(), 1u);
  const Json saved = parse_json(read_file(state_file_));
  EXPECT_EQ(saved.find("library_version")->as_int(), 1234);
  EXPECT_NE(saved.find("tracks")->find("b.mp3"), nullptr);
  EXPECT_FALSE(fs::exists(state_file_.string() + ".tmp"));

  // The lock ends with its run.
  const RunResult third = run();
  ASSERT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(third.lines.back(), "👌 No changes detected, nothing to send.");
}

}  // namespace
}  // namespace agent
