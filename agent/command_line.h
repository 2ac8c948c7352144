// The agent's command line. A run takes no arguments (its settings come from the environment);
// the only others are --help and --version, so a scheduler entry with a typo fails loudly
// instead of running a pass nobody asked for.
#pragma once

#include <optional>
#include <span>
#include <string>

namespace agent {

enum class Command { Run, Help, Version, Usage };

constexpr const char* USAGE_LINE = "usage: thin_agent [--help | --version]";

// What `args` (argv without the program name) ask for: Run for none, Help or Version for
// exactly "--help" or "--version", Usage for anything else. Never throws.
Command parse_command_line(std::span<const char* const> args) noexcept;

// The line naming what is wrong with `args`, for which parse_command_line gave Usage:
// "thin_agent: unknown argument '{arg}'", or "thin_agent: unexpected argument '{arg}' after
// '--help'" (or '--version'). Control characters in an argument are shown as \xNN.
std::string usage_error(std::span<const char* const> args);

// "thin_agent {version}" and a newline.
std::string version_text();

// The settings with their defaults, the two modes, the files, the signals and the exit statuses.
std::string help_text();

// Answers every command but Run: the help or the version on standard output (status 0), or
// usage_error's line and then USAGE_LINE on standard error (status 2). Returns nullopt when a run is asked for, having
// printed nothing.
std::optional<int> answer_command_line(int argc, const char* const* argv);

}  // namespace agent
