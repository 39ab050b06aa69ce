#pragma once

#include <optional>
#include <string_view>

// The arguments every program of the project answers the same way, before it
// does anything else: "--help" (or "-h") prints its usage on standard output
// and ends it with 0, "--version" prints its name and the project's version
// and ends it with 0, and an argument it does not take prints the usage on
// standard error and ends it with 2.

namespace brenmoor::command_line {

struct Program {
  std::string_view name;
  // The whole usage text, ending in a line feed.
  std::string_view usage;
};

// The version of every program of this build (the project's).
std::string_view Version();

// The exit code (0) when one of the arguments after the program's name, up to
// a "--", asks for the usage or the version, which have then been printed;
// nothing when none does.
std::optional<int> AnswerHelpOrVersion(const Program& program, int argc, const char* const* argv);

// Refuses the arguments: "<name>: <problem>" when a problem is given, then
// the usage, on standard error. Returns 2, the exit code for it.
int RefuseArguments(const Program& program, std::string_view problem = {});

}  // namespace brenmoor::command_line
