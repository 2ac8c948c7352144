/*
 * Checks the .env loader in two parts. The EnvFileParse cases give parse_env_file a text and
 * compare the variables, in order, and the numbers of the malformed lines. The EnvFileLoad tests
 * write real files and let load_env_file change this process's own environment, so each has to
 * undo what it sets; they check who wins when a name is set in both places, and what may appear on
 * standard error.
 */
#include "agent/env_file.h"
#include "testing/temp_dir.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>
#include <system_error>

namespace agent {
namespace {

using Vars = std::vector<std::pair<std::string, std::string>>;

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. A case that leaves malformed out expects no bad lines.
struct ParseCase {
  const char* name;
  std::string text;
  Vars variables;
  std::vector<int> malformed = {};
};

class EnvFileParse : public testing::TestWithParam<ParseCase> {};

TEST_P(EnvFileParse, ReadsValuesAndListsMalformedLines) {
  const EnvFileContents got = parse_env_file(GetParam().text);
  EXPECT_EQ(got.variables, GetParam().variables);
  EXPECT_EQ(got.malformed_lines, GetParam().malformed);
}

// Some inputs are spelled with care. The byte order mark is a literal of its own, since the A
// after it would otherwise be read as another hex digit. The text with a NUL byte passes its
// length, 9, because a plain literal would end at the NUL. "export=3" shows that export is a
// prefix only when a blank follows; otherwise it is a key. In the malformed case the seven lines
// between A and F each break one rule, and F shows that parsing goes on after them.
INSTANTIATE_TEST_SUITE_P(
    Cases, EnvFileParse,
    testing::Values(
        ParseCase{"plain", "A=1\nB=two words\n", {{"A", "1"}, {"B", "two words"}}},
        ParseCase{"blanks_around", "  A = 1  \n\tB=\t2\t\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"export_prefix", "export A=1\nexport\tB=2\nexport=3\n",
                  {{"A", "1"}, {"B", "2"}, {"export", "3"}}},
        ParseCase{"comments_and_blank_lines", "# c\n\n   # indented\nA=1 # note\nB=x#y\n",
                  {{"A", "1"}, {"B", "x#y"}}},
        ParseCase{"empty_value", "A=\nB=  # only a comment\n", {{"A", ""}, {"B", ""}}},
        ParseCase{"single_quotes_literal", R"(A='a \n "b" # c' # note)", {{"A", R"(a \n "b" # c)"}}},
        ParseCase{"double_quote_escapes", R"(A="x\ny\t\"q\" \\ \z #k")",
                  {{"A", "x\ny\t\"q\" \\ \\z #k"}}},
        ParseCase{"url_with_fragment_and_equals", "SERVER_URL=https://h/p?a=b&c=d#frag\n",
                  {{"SERVER_URL", "https://h/p?a=b&c=d#frag"}}},
        ParseCase{"crlf_and_bom", "\xEF\xBB\xBF" "A=1\r\nB='2'\r\n", {{"A", "1"}, {"B", "2"}}},
        ParseCase{"last_duplicate_wins_in_first_place", "A=1\nB=2\nA=3\n", {{"A", "3"}, {"B", "2"}}},
        ParseCase{"malformed_lines_skipped",
                  "A=1\nno equals sign\n1BAD=x\nB='unterminated\nC=\"open\nD='x'y\nE=\"x\"y\n=v\n"
                  "F=ok\n",
                  {{"A", "1"}, {"F", "ok"}},
                  {2, 3, 4, 5, 6, 7, 8}},
        ParseCase{"nul_byte_is_malformed", std::string("A=x\0y\nB=1", 9), {{"B", "1"}}, {1}},
        ParseCase{"no_final_newline", "A=1", {{"A", "1"}}}),
    [](const testing::TestParamInfo<ParseCase>& info) { return info.param.name; });

class EnvFileLoad : public testing::Test {
 protected:
  // The loader leaves existing variables alone, so a value left over from one test would win over
  // the file of the next.
  void TearDown() override {
    for (const char* name : {"TA_ENV_TEST_A", "TA_ENV_TEST_B", "TA_ENV_TEST_SECRET"}) ::unsetenv(name);
  }
  std::string write(const std::string& text) {
    const auto path = dir_ / ".env";
    // Binary mode keeps the bytes as given. The stream is a temporary that closes at the end of
    // this statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << text;
    return path.string();
  }
  testing_support::TempDir temp_{"env_file_test"};
  // Depends on temp_ being declared first, as members are initialised in that order.
  const std::filesystem::path dir_ = temp_.path();
};

TEST_F(EnvFileLoad, EnvironmentWinsAndFileFillsTheRest) {
  ::setenv("TA_ENV_TEST_A", "from environment", 1);
  load_env_file(write("TA_ENV_TEST_A=from file\nTA_ENV_TEST_B=also from file\n"));
  EXPECT_STREQ(std::getenv("TA_ENV_TEST_A"), "from environment");
  EXPECT_STREQ(std::getenv("TA_ENV_TEST_B"), "also from file");
}

// The environment wins over .env, but a setting it overrides with another value is said by
// name: LIBRARY_PATH is also the C toolchain's, and a shell set up for compilers exports it.
// Values are never shown (they may be secrets); variables that are not settings are not the
// agent's business.
TEST_F(EnvFileLoad, EnvironmentOverridingASettingIsSaidByNameOnly) {
  struct Row {
    const char* name;
    const char* environment;  // nullptr: not set
    const char* file;
    bool said;
  };
  // A message is expected only when the name is a setting and the two values differ. An
  // environment value that is empty still counts as set, and AGENT_NEW_KNOB, which the help does
  // not list, is expected to count as a setting.
  const Row rows[] = {
      {"LIBRARY_PATH", "/opt/cuda/lib64", "/srv/music", true},
      {"USER_ID", "env-user", "file-user", true},
      {"SERVER_URL", "https://same.example/x", "https://same.example/x", false},
      {"VALID_AUDIO_EXTENSIONS", "", ".mp3", true},  // set, though empty
      {"AGENT_PORT", nullptr, "8765", false},
      {"AGENT_NEW_KNOB", "knob-env", "knob-file", true},
      {"TA_ENV_TEST_A", "mine", "theirs", false},  // not a setting
  };
  std::string text;
  std::string expected;
  // Holds copies, because the pointer getenv returns may no longer be good once setenv has changed
  // the variable. TearDown clears only the TA_ENV_TEST names, so this test has to put the others
  // back itself.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  for (const Row& r : rows) {
    const char* before = std::getenv(r.name);
    saved.emplace_back(r.name, before ? std::optional<std::string>(before) : std::nullopt);
    if (r.environment != nullptr) {
      ::setenv(r.name, r.environment, 1);
    } else {
      ::unsetenv(r.name);
    }
    text += std::string(r.name) + "=" + r.file + "\n";
    if (r.said) {
      // The expected lines are in row order, which is also the order of the file and so of the
      // loader's messages.
      expected += "thin_agent: " + std::string(r.name) + " is set in the environment, so " +
                  dir_.string() + "/.env's value is not used\n";
    }
  }
  const std::string path = write(text);
  testing::internal::CaptureStderr();
  load_env_file(path);
  const std::string err = testing::internal::GetCapturedStderr();
  std::vector<std::string> values;
  // Read before the old environment is restored below. No row can give a null pointer here: each
  // name is set either by the test or from the file.
  for (const Row& r : rows) values.push_back(std::getenv(r.name));
  for (const auto& [name, value] : saved) {
    if (value) {
      ::setenv(name.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name.c_str());
    }
  }

  EXPECT_EQ(err, expected);
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const Row& r = rows[i];
    // A value in the environment wins even when it is empty, so VALID_AUDIO_EXTENSIONS must still
    // be "" and not ".mp3".
    EXPECT_EQ(values[i], r.environment != nullptr ? r.environment : r.file) << r.name;
    for (const char* value : {r.environment, r.file}) {
      // Very short values are left out: an empty one is found in every string, and the check would
      // fail without any value having been shown.
      if (value != nullptr && std::strlen(value) > 4) {
        EXPECT_EQ(err.find(value), std::string::npos) << r.name;
      }
    }
  }
}

TEST_F(EnvFileLoad, WarningNamesTheLineButNeverItsText) {
  // The second line has no "=", so it is malformed; its text stands for a secret that was
  // mistyped.
  const std::string path = write("TA_ENV_TEST_A=1\nTA_ENV_TEST_SECRET hunter2\n");
  testing::internal::CaptureStderr();
  load_env_file(path);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_THAT(err, testing::HasSubstr("line 2"));
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("hunter2")));
  // Not even the name may be shown, as the loader cannot tell which part of a malformed line is
  // the secret.
  EXPECT_THAT(err, testing::Not(testing::HasSubstr("SECRET")));
  EXPECT_EQ(::getenv("TA_ENV_TEST_SECRET"), nullptr);
  EXPECT_STREQ(std::getenv("TA_ENV_TEST_A"), "1");
}

TEST_F(EnvFileLoad, MissingFileIsNoErrorButAnUnreadableOneIs) {
  EXPECT_NO_THROW(load_env_file((dir_ / "absent.env").string()));
  // A directory exists but cannot be read as a file, and unlike a file without read permission it
  // fails for root too.
  std::filesystem::create_directory(dir_ / "dir.env");
  EXPECT_THROW(load_env_file((dir_ / "dir.env").string()), std::system_error);
}

}  // namespace
}  // namespace agent
