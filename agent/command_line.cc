/*
 * Turns the program's arguments into a Command and answers those that need no pass.
 * parse_command_line does the classifying; answer_command_line acts on it, printing the help, the
 * version or a complaint, and hands back an exit status, or nullopt when the caller should go on
 * to a pass. command_of classifies the same argv again, so that after a nullopt the caller can
 * tell Run from Resync. The help is joined from a fixed head, a table of settings and a fixed
 * tail. The defaults in that table are display text: except for DEFAULT_SERVER_URL, nothing here
 * ties them to the values a pass uses.
 */
#include "agent/command_line.h"

#include <algorithm>
#include <cstdio>
#include <string_view>

#include "agent/settings.h"

namespace agent {
namespace {

// One entry of the settings list. The name and default_text share a line and the meaning follows
// on the next, indented by six blanks; a meaning that runs on must bring its own newline and
// blanks, as that of VALID_AUDIO_EXTENSIONS does.
struct SettingHelp {
  const char* name;
  const char* default_text;
  const char* meaning;
};

// The longest name, VALID_AUDIO_EXTENSIONS, has 22 characters, so at least two blanks stand before
// every default. The help test spells out the same 24, so the two change together.
constexpr std::size_t NAME_WIDTH = 24;

// In the order the README and the manual page list them.
constexpr SettingHelp SETTINGS[] = {
    {"SERVER_URL", DEFAULT_SERVER_URL, "where the submission is posted"},
    {"USER_ID", "test-user-001", "your user id at the streaming service"},
    {"LIBRARY_PATH", "./Music", "the music folder, served and scanned; relative to the working directory, ~ not expanded"},
    {"AGENT_PORT", "8765", "TCP port of the file server, 1 to 65535"},
    {"VALID_AUDIO_EXTENSIONS", ".mp3,.flac,.wav,.m4a",
     "file name endings that count as audio, split at \",\"; to add others, list them all:\n"
     "      .mp3,.flac,.wav,.m4a,.ogg,.opus"},
    {"AGENT_KEEP_SERVING", "off", "1, true, yes or on: keep serving after the first pass; 0, false, no or off: one pass"},
    {"AGENT_RESCAN_SECONDS", "3600", "while serving, the longest time between two passes, 1 to 604800"},
    {"AGENT_SETTLE_SECONDS", "10", "while serving, the quiet time after a change before the next pass, 0 to 3600"},
    {"AGENT_BYTE_RANGES", "off", "on (the same words as AGENT_KEEP_SERVING): answer Range requests, so players can seek, on connections kept open"},
    {"AGENT_PUBLIC_BASE_URL", "unset", "http:// or https:// URL to build stream URLs on, instead of a probed address"},
    {"AGENT_BIND_ADDRESS", "0.0.0.0", "IPv4 address to listen on; 127.0.0.1 lets only a proxy on this machine in"},
    {"AGENT_SEND_REMOVALS", "off", "on (the same words as AGENT_KEEP_SERVING): when tracks are gone, submit the whole library"},
    {"AGENT_REMOVAL_LIMIT", "50", "the largest share of the tracks, in percent (0 to 100), one pass may remove"},
};

// Starts with a newline because help_text puts USAGE_LINE and its line end first, and ends with
// the list's heading because the settings follow directly. A setting, file or option named here
// must also be in the manual page, which a test compares with this text.
constexpr std::string_view HELP_HEAD =
    "\n"
    "Serves a music folder over HTTP (every request must carry an access token), scans it\n"
    "incrementally against a state file in your home directory, and posts the records of new and\n"
    "changed audio files to a streaming service, each with a stream URL back to this machine.\n"
    "\n"
    "Options:\n"
    "  --help     print this text and exit\n"
    "  --version  print the version and exit\n"
    "  --resync   one pass that reads every file's tags again and submits the whole library,\n"
    "             also with AGENT_KEEP_SERVING on (see Removals below)\n"
    "\n"
    "Modes:\n"
    "  one pass      (the default) serve, scan, submit what is new or changed, save the state, exit\n"
    "  keep serving  (AGENT_KEEP_SERVING on) serve on after the first pass, and pass again when the\n"
    "                library changes, when a rescan is due, when a failed pass is retried, and on\n"
    "                SIGHUP; SIGUSR1 asks for a resync; SIGTERM or SIGINT stops it\n"
    "\n"
    "Removals (AGENT_SEND_REMOVALS on): a pass that finds tracks gone (deleted, renamed, moved out)\n"
    "submits the whole library with replace, so the service drops them; the tags of every file are\n"
    "read again for it, about as long as a first run. Never while the library folder is missing,\n"
    "holds no audio file, or a folder that held tracks is empty (an unmounted disk), nor for more\n"
    "than AGENT_REMOVAL_LIMIT percent of the tracks at once: such removals are held back, and\n"
    "--resync (or SIGUSR1 to a serving agent) submits them past the percentage. Ghosts left from\n"
    "before removals were turned on need one resync. A resync also picks up tag edits that kept a\n"
    "file's size and time.\n"
    "\n"
    "Settings, read from the environment, or from ./.env for those the environment does not set\n"
    "(name, default, meaning):\n";

constexpr std::string_view HELP_TAIL =
    "\n"
    "Files (~ is $HOME, else your password-database entry):\n"
    "  ./.env                      settings in KEY=value lines, read from the working directory\n"
    "  ~/.orvane_agent_state.json  what was last submitted; replaced after each accepted submission\n"
    "  ~/.orvane_agent_token       the access token every stream URL carries (mode 0600)\n"
    "  ~/.orvane_agent_base_url    the base URL the service holds for every track\n"
    "  ~/.orvane_agent_record_cache  with AGENT_SEND_REMOVALS: tags of the last whole submission\n"
    "  ~/.config/thin_agent/env    the settings file the systemd user units read\n"
    "\n"
    "Signals, when keeping serving:\n"
    "  SIGHUP           a pass now (systemctl --user reload thin_agent)\n"
    "  SIGUSR1          a resync now (systemctl --user kill --kill-whom=main -s USR1 thin_agent);\n"
    "                   a one-pass run ignores it\n"
    "  SIGTERM, SIGINT  stop after the save in progress, if any; a second one ends it at once\n"
    "\n"
    "Exit status:\n"
    "  0        the pass ended normally, also when nothing changed; or, keeping serving, stopped\n"
    "  1        a failure, described in one line \"thin_agent: ...\" on standard error\n"
    "  2        an unknown command-line argument\n"
    "  128 + n  keeping serving, a second stop signal n arrived while stopping\n"
    "\n"
    "See thin_agent(1) for more.\n";

}  // namespace

Command parse_command_line(std::span<const char* const> args) noexcept {
  if (args.empty()) return Command::Run;
  // Options count only when they stand alone: "--help --version" skips this block and is Usage,
  // though both words are known. The comparison is exact, so "--version=1" and an empty argument
  // end up as Usage too.
  if (args.size() == 1) {
    const std::string_view arg = args[0];
    if (arg == "--help") return Command::Help;
    if (arg == "--version") return Command::Version;
    if (arg == "--resync") return Command::Resync;
  }
  return Command::Usage;
}

std::string usage_error(std::span<const char* const> args) {
  const auto quoted = [](std::string_view arg) {
    std::string out = "'";
    for (const char c : arg) {
      // Where char is signed, a byte from 0x80 up would be negative, pass the test for less than
      // 0x20 and be escaped. As unsigned char it is copied unchanged, so UTF-8 names stay
      // readable.
      const auto byte = static_cast<unsigned char>(c);
      if (byte < 0x20 || byte == 0x7f) {  // kept to one line, and no terminal control
        static constexpr char HEX[] = "0123456789abcdef";
        out += "\\x";
        // High half first, then low: a newline, 0x0a, gives digits 0 and a, hence \x0a.
        out += HEX[byte >> 4];
        out += HEX[byte & 0xf];
      } else {
        out += c;
      }
    }
    return out + "'";
  };
  // Keeps args[0] below from reading an empty span. answer_command_line does not get here with
  // one, since no arguments mean Run.
  if (args.empty()) return "thin_agent: no argument";
  const std::string_view first = args[0];
  // A known option in front is not at fault, what follows it is: "--version x y" names x. With
  // "--x --help" the first word is already unknown, so that one is named.
  if (args.size() > 1 && (first == "--help" || first == "--version" || first == "--resync")) {
    return "thin_agent: unexpected argument " + quoted(args[1]) + " after " + quoted(first);
  }
  return "thin_agent: unknown argument " + quoted(first);
}

std::string version_text() { return std::string("thin_agent ") + TA_VERSION + "\n"; }

std::string help_text() {
  std::string text = std::string(USAGE_LINE) + "\n";
  text += HELP_HEAD;
  for (const SettingHelp& s : SETTINGS) {
    text += "  ";
    text += s.name;
    // Pads the name to the column: AGENT_PORT, 10 characters, gets 14 blanks. The sizes are
    // unsigned, so without std::min a name longer than NAME_WIDTH would wrap round to a huge
    // count; with it, such a name gets no blanks.
    text += std::string(NAME_WIDTH - std::min(NAME_WIDTH, std::string_view(s.name).size()), ' ');
    text += s.default_text;
    text += "\n      ";
    text += s.meaning;
    text += "\n";
  }
  text += HELP_TAIL;
  return text;
}

Command command_of(int argc, const char* const* argv) noexcept {
  // Steps over the program name. An argc of 0 means there is no such entry, so the pointer stays
  // put and the count is 0, which parses as Run; an argc of 3 gives two arguments from argv[1] on.
  return parse_command_line(
      std::span<const char* const>(argv + (argc > 0 ? 1 : 0), argc > 1 ? argc - 1 : 0));
}

std::optional<int> answer_command_line(int argc, const char* const* argv) {
  const std::span<const char* const> args(argv + (argc > 0 ? 1 : 0), argc > 1 ? argc - 1 : 0);
  const Command command = parse_command_line(args);
  // Has to come before any output: a caller that gets nullopt goes on to a pass with nothing
  // printed yet.
  if (command == Command::Run || command == Command::Resync) return std::nullopt;
  if (command == Command::Usage) {
    const std::string named = usage_error(args);
    std::fprintf(stderr, "%s\n%s\n", named.c_str(), USAGE_LINE);
    return 2;
  }
  // Only Help and Version are left at this point, so anything that is not Help is the version.
  const std::string text = command == Command::Help ? help_text() : version_text();
  std::fwrite(text.data(), 1, text.size(), stdout);
  // Buffered output may fail only when it is flushed, for example on a full disk, so a failed
  // flush becomes status 1.
  return std::fflush(stdout) == 0 ? 0 : 1;
}

}  // namespace agent
