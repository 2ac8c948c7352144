// The agent's command line. A run takes no arguments (its settings come from the environment);
// the only others are --help, --version and --resync, so a scheduler entry with a typo fails
// loudly instead of running a pass nobody asked for.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace agent {

enum class Command { Run, Resync, Help, Version, Usage };

constexpr const char* USAGE_LINE = "usage: thin_agent [--help | --version | --resync]";

// What `args` (argv without the program name) ask for: Run for none, Help, Version or Resync
// for exactly "--help", "--version" or "--resync", Usage for anything else. Never throws.
Command parse_command_line(std::span<const char* const> args) noexcept;

// The line naming what is wrong with `args`, for which parse_command_line gave Usage:
// "thin_agent: unknown argument '{arg}'", or "thin_agent: unexpected argument '{arg}' after
// '--help'" (or '--version', '--resync'). Control characters in an argument are shown as \xNN.
std::string usage_error(std::span<const char* const> args);
// parse_command_line over a whole argv, program name included.
Command command_of(int argc, const char* const* argv) noexcept;

// "thin_agent {version}" and a newline.
std::string version_text();

// The settings with their defaults, the two modes, the files, the signals and the exit statuses.
std::string help_text();

// Answers every command but Run and Resync: the help or the version on standard output
// (status 0), or usage_error's line and then USAGE_LINE on standard error (status 2). Returns
// nullopt when a run is asked for (command_of says which), having printed nothing.
std::optional<int> answer_command_line(int argc, const char* const* argv);

}  // namespace agent
