/*
 * Checks the command line at two levels. The first tests call the functions directly and hold the
 * help text against a list of defaults, the manual page and the example settings file, both read
 * from the source tree. The ProgramArguments tests start the built thin_agent in a temporary home
 * and compare its exit status, its two output streams and the files it leaves behind. A new
 * setting therefore usually means a change to the help table, the list here and the manual page
 * together.
 */
#include "agent/command_line.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cctype>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "agent/env_file.h"
#include "testing/temp_dir.h"

namespace agent {
namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The vectors convert to the span that parse_command_line takes, so no program name belongs in a
// row. The text in why is shown only when a row fails.
TEST(ParseCommandLine, RunsWithNoneAnswersExactlyOneKnownOptionAndRefusesTheRest) {
  struct Case {
    std::vector<const char*> args;
    Command expected;
    const char* why;
  };
  const Case cases[] = {
      {{}, Command::Run, "no arguments: a run, as always"},
      {{"--help"}, Command::Help, ""},
      {{"--version"}, Command::Version, ""},
      {{"--resync"}, Command::Resync, "a run that submits the whole library"},
      {{"--resync", "--resync"}, Command::Usage, ""},
      {{"--RESYNC"}, Command::Usage, ""},
      {{"-h"}, Command::Usage, "no short forms"},
      {{"--HELP"}, Command::Usage, "options are matched exactly"},
      {{"--version=1"}, Command::Usage, "no values"},
      {{"--help", "--version"}, Command::Usage, "one option at most"},
      {{"--version", "extra"}, Command::Usage, "nothing after an option"},
      {{""}, Command::Usage, "an empty argument is still an argument"},
      {{"--"}, Command::Usage, ""},
      {{"Music"}, Command::Usage, "the library comes from LIBRARY_PATH, not the command line"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_command_line(c.args), c.expected)
        << (c.args.empty() ? "(none)" : c.args[0]) << " (" << c.args.size() << " args) " << c.why;
  }
}

TEST(HelpText, ListsEverySettingWithItsDefault) {
  const std::string help = help_text();
  // The defaults are written out again rather than taken from the code, so a changed default, the
  // one behind DEFAULT_SERVER_URL included, fails here until this list is changed as well.
  const std::pair<const char*, const char*> settings[] = {
      {"SERVER_URL", "https://streaming-service.invalid/streamer/api/submit-scan"},
      {"USER_ID", "test-user-001"},
      {"LIBRARY_PATH", "./Music"},
      {"AGENT_PORT", "8765"},
      {"VALID_AUDIO_EXTENSIONS", ".mp3,.flac,.wav,.m4a"},
      {"AGENT_KEEP_SERVING", "off"},
      {"AGENT_RESCAN_SECONDS", "3600"},
      {"AGENT_SETTLE_SECONDS", "10"},
      {"AGENT_BYTE_RANGES", "off"},
      {"AGENT_PUBLIC_BASE_URL", "unset"},
      {"AGENT_BIND_ADDRESS", "0.0.0.0"},
      {"AGENT_SEND_REMOVALS", "off"},
      {"AGENT_REMOVAL_LIMIT", "50"},
  };
  for (const auto& [name, default_text] : settings) {
    // Rebuilds the whole first line of an entry: USER_ID has 7 characters and gets 17 blanks. The
    // newlines on both sides make the match cover the full line, so a default with extra text
    // after it does not pass.
    const std::string padded = std::string(name) + std::string(24 - std::strlen(name), ' ');
    EXPECT_THAT(help, HasSubstr("\n  " + padded + default_text + "\n")) << name;
  }
  EXPECT_TRUE(help.starts_with(std::string(USAGE_LINE) + "\n"));
  for (const char* part : {"Modes:", "Files", "Exit status:", "Signals", "one pass", "keep serving",
                           "~/.orvane_agent_state.json", "~/.orvane_agent_token", "./.env"}) {
    EXPECT_THAT(help, HasSubstr(part));
  }
}

// Goes on searching behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty: it would match at every position and
// the loop would not end.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
}

// What --help names that the manual page must name too: settings and signals (upper-case
// words), files, options.
std::set<std::string> names_in(const std::string& help) {
  std::set<std::string> names;
  std::string word;
  // Ends the current word: strips trailing dots, keeps the word if it is a name, and clears it for
  // the next. Dots belong to words because file names hold them, so a name at the end of a
  // sentence would otherwise carry its full stop. An empty word, as between two blanks, adds
  // nothing.
  const auto take = [&] {
    while (!word.empty() && (word.back() == '.' || word.back() == ',')) word.pop_back();
    // Five characters is the least, which leaves out short capitals such as HTTP, HOME and KEY
    // that are neither settings nor signals.
    const bool upper = word.size() >= 5 && std::all_of(word.begin(), word.end(), [](char c) {
                         return (c >= 'A' && c <= 'Z') || c == '_';
                       });
    // "./.env" is compared as a whole, so other relative paths such as ./Music are not collected,
    // and the size check drops a bare "--".
    if (upper || word.starts_with("~/") || word == "./.env" ||
        (word.starts_with("--") && word.size() > 2)) {
      names.insert(word);
    }
    word.clear();
  };
  for (const char c : help) {
    // The cast is needed because isalnum is undefined for negative values, which a plain char can
    // have. Characters outside this set, such as brackets, commas and "=", separate words, so
    // "[--help |" yields --help.
    const bool part = std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '.' ||
                      c == '/' || c == '~' || c == '-';
    if (part) {
      word += c;
    } else {
      take();
    }
  }
  // Takes a word that runs up to the very end of the text, where no separator follows to end it.
  take();
  return names;
}

// The manual page is written by hand: everything --help names must be in it too.
TEST(HelpText, ManualPageNamesEverySettingFileAndOptionTheHelpNames) {
  std::ifstream page_file(fs::path(TA_SOURCE_DIR) / "doc/thin_agent.1");
  ASSERT_TRUE(page_file) << "doc/thin_agent.1 is missing";
  std::stringstream ss;
  ss << page_file.rdbuf();
  // roff escapes hyphens, tildes and dots at a line's start; compare in their plain form.
  std::string page = ss.str();
  // With these three replacements "\-\-resync" in the page reads "--resync" and can be found by
  // the name the help uses.
  replace_all(page, "\\-", "-");
  replace_all(page, "\\&", "");
  replace_all(page, "\\(ti", "~");
  // Gathers the missing names first, so that one failure shows them all.
  std::set<std::string> missing;
  for (const std::string& name : names_in(help_text())) {
    if (page.find(name) == std::string::npos) missing.insert(name);
  }
  EXPECT_THAT(missing, testing::IsEmpty());
  // Guards the check above, which would also hold if names_in found nothing: at least one setting,
  // signal, option and file of each form must have been collected.
  EXPECT_THAT(names_in(help_text()), testing::IsSupersetOf({"AGENT_BIND_ADDRESS", "SIGHUP", "--version",
                                                            "~/.orvane_agent_token", "./.env"}));
}

TEST(HelpText, ManualPageTitleCarriesTheProjectVersion) {
  std::ifstream page(fs::path(TA_SOURCE_DIR) / "doc/thin_agent.1");
  std::string line;
  // Stops with the title line still in line. If the page cannot be opened, line stays empty and
  // the expectation below fails.
  while (std::getline(page, line) && !line.starts_with(".TH ")) {
  }
  // The quotes are part of the match, so a title with 1.2.30 does not pass for version 1.2.3.
  EXPECT_THAT(line, HasSubstr(std::string("\"thin_agent ") + TA_VERSION + "\""));
}

// The example settings file is read by systemd (EnvironmentFile=), which does not expand or
// unquote as a shell would: it must hold plain KEY=value lines of known settings only.
TEST(ExampleSettingsFile, HoldsOnlyPlainLinesOfKnownSettingsAndLeavesTheModeToTheUnits) {
  std::ifstream file(fs::path(TA_SOURCE_DIR) / "dist/env.example");
  ASSERT_TRUE(file);
  const std::string help = help_text();
  std::string uncommented;
  int settings = 0;
  for (std::string line; std::getline(file, line);) {
    // Drops one leading "#", so a setting that is commented out is checked like an active one.
    // Prose starts with "# " and keeps its blank: "# A=b" becomes " A=b", whose key holds a blank
    // and so is no setting.
    const std::string body = line.substr(line.starts_with("#") ? 1 : 0);
    const auto equals = body.find('=');
    const std::string key = body.substr(0, equals);
    // Without a "=" the key is the whole line, so the position has to be tested as well as the
    // letters.
    const bool is_setting =
        equals != std::string::npos && !key.empty() &&
        key.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZ_") == std::string::npos;
    if (is_setting) {
      ++settings;
      // The newline and two blanks in front and the blank behind tie the key to the start of an
      // entry in the help's list; a mention inside some description is not enough.
      EXPECT_THAT(help, HasSubstr("\n  " + key + " ")) << line;
      EXPECT_NE(key, "AGENT_KEEP_SERVING") << "each unit sets its own mode";
      EXPECT_EQ(body.find_first_of(" \t\"'#", equals), std::string::npos)
          << "systemd takes quotes and blanks literally: " << line;
      // Collects commented-out settings in their active form, so the agent's own parser is tried
      // on all of them below.
      uncommented += body + "\n";
    } else {
      EXPECT_TRUE(line.empty() || line.starts_with("# ") || line == "#") << line;
    }
  }
  // Keeps the test from passing on a file in which no settings were recognised.
  EXPECT_GE(settings, 5);
  const EnvFileContents parsed = parse_env_file(uncommented);
  EXPECT_THAT(parsed.malformed_lines, testing::IsEmpty());
  // parse_env_file merges repeated keys, so equal counts also show that no setting stands in the
  // file twice.
  EXPECT_EQ(static_cast<int>(parsed.variables.size()), settings);
}

TEST(VersionText, IsTheProgramNameAndTheProjectVersion) {
  EXPECT_EQ(version_text(), std::string("thin_agent ") + TA_VERSION + "\n");
  // MatchesRegex compares the whole string: three numbers with dots between them and no suffix.
  EXPECT_THAT(TA_VERSION, testing::MatchesRegex(R"([0-9]+\.[0-9]+\.[0-9]+)"));
}

// The built program, run with arguments in an empty home and working directory.
class ProgramArguments : public testing::Test {
 protected:
  // Only the home is made; the music folder that run names in LIBRARY_PATH does not exist.
  void SetUp() override { fs::create_directories(root_ / "home"); }

  // The status stays -1 when the program could not be started, which none of the expected values
  // equals.
  struct Result {
    int status = -1;
    std::string out, err;
  };
  // Starts the program, waits for it to end and returns what it printed. The arguments are taken
  // by value because argv needs writable char pointers into them, and they must live until the
  // spawn is done.
  Result run(std::vector<std::string> args) {
    const std::string binary = TA_BINARY_DIR "/thin_agent";
    std::vector<char*> argv{const_cast<char*>(binary.c_str())};
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // A broken port: a run would fail on it at once, so a zero status shows no run started.
    std::string home = "HOME=" + (root_ / "home").string();
    std::string port = "AGENT_PORT=not-a-port";
    std::string library = "LIBRARY_PATH=" + (root_ / "music").string();
    // This is the child's whole environment. Nothing is inherited, so settings exported in the
    // shell that runs the tests cannot change a result.
    char* envp[] = {home.data(), port.data(), library.data(), nullptr};
    const std::string out = (root_ / "out").string(), err = (root_ / "err").string();
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Output goes to files, not pipes, so the child cannot block on a full pipe while this side is
    // still waiting for it. They lie beside the home, not in it, or home_entries would list them.
    posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    // The home is also the working directory, so a file written by relative path shows up in
    // home_entries too.
    posix_spawn_file_actions_addchdir_np(&actions, (root_ / "home").c_str());
    pid_t pid = -1;
    Result r;
    const int spawned = posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), envp);
    // Done before the result is looked at, so the actions are released whether or not the spawn
    // worked.
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) return r;
    int wstatus = 0;
    ::waitpid(pid, &wstatus, 0);
    // A death by signal is reported the way shells do it: signal 11 gives 139, which cannot be
    // taken for one of the statuses expected here.
    r.status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : 128 + WTERMSIG(wstatus);
    r.out = slurp(out);
    r.err = slurp(err);
    return r;
  }
  // A file that cannot be opened reads as an empty string.
  static std::string slurp(const std::string& path) {
    std::ifstream f(path);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::vector<std::string> home_entries() const {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(root_ / "home")) names.push_back(e.path().filename());
    return names;
  }

  testing_support::TempDir temp_{"thin_agent_cli"};
  // Must stay below temp_: members are initialised in the order they are declared, and this one
  // asks temp_ for its path.
  const fs::path root_ = temp_.path();
};

TEST_F(ProgramArguments, VersionAndHelpPrintOnStandardOutputAndStartNothing) {
  const Result version = run({"--version"});
  EXPECT_EQ(version.status, 0);
  EXPECT_EQ(version.out, std::string("thin_agent ") + TA_VERSION + "\n");
  EXPECT_EQ(version.err, "");

  const Result help = run({"--help"});
  EXPECT_EQ(help.status, 0);
  // Compares the output with help_text as linked into this test, so text cut short or added by the
  // program would show.
  EXPECT_EQ(help.out, help_text());
  EXPECT_EQ(help.err, "");
  EXPECT_THAT(home_entries(), testing::IsEmpty()) << "no token, no state, no lock";
}

TEST_F(ProgramArguments, AnyOtherArgumentPrintsTheUsageLineAndExitsTwo) {
  struct Case {
    std::vector<std::string> args;
    const char* named;  // the line before the usage line
  };
  const Case cases[] = {
      {{"-h"}, "thin_agent: unknown argument '-h'"},
      {{"--verbose"}, "thin_agent: unknown argument '--verbose'"},
      {{"/srv/music"}, "thin_agent: unknown argument '/srv/music'"},
      {{"--help", "--version"}, "thin_agent: unexpected argument '--version' after '--help'"},
      {{"--version", "x", "y"}, "thin_agent: unexpected argument 'x' after '--version'"},
      {{"--x", "--help"}, "thin_agent: unknown argument '--x'"},
      {{""}, "thin_agent: unknown argument ''"},
      {{"a\nb\x1b"}, "thin_agent: unknown argument 'a\\x0ab\\x1b'"},  // still one line
  };
  for (const Case& c : cases) {
    const Result r = run(c.args);
    EXPECT_EQ(r.status, 2) << c.named;
    EXPECT_EQ(r.out, "") << c.named;
    // Compares all of standard error, so exactly two lines are allowed. The row with a newline and
    // an escape character relies on this: unescaped, they would make a third line.
    EXPECT_EQ(r.err, std::string(c.named) + "\n" + USAGE_LINE + "\n");
  }
  EXPECT_THAT(home_entries(), testing::IsEmpty());
}

// Failing on the port shows that a run did start: without arguments the program gets as far as
// reading its settings, and answers with status 1 rather than the 2 of a usage error.
TEST_F(ProgramArguments, NoArgumentsIsARunAsBefore) {
  const Result r = run({});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "thin_agent: AGENT_PORT must be a whole number from 1 to 65535, not 'not-a-port'\n");
}

}  // namespace
}  // namespace agent
