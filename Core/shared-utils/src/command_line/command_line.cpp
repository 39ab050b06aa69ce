/*
 * Answers help and version arguments and refuses bad ones, handing back an exit code and leaving
 * it to the caller to end the program.
 */
#include "Core/shared-utils/src/command_line/command_line.h"

#include <cstdio>
#include <string>

namespace brenmoor::command_line {

namespace {

void Write(std::FILE* stream, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stream);
  std::fflush(stream);
}

}  // namespace

std::string_view Version() { return BRENMOOR_PROJECT_VERSION; }

std::optional<int> AnswerHelpOrVersion(const Program& program, int argc, const char* const* argv) {
  // The first match decides: `--version --help` prints the version only. A null entry ends the
  // scan like the end of the count.
  for (int i = 1; i < argc && argv[i] != nullptr; ++i) {
    const std::string_view argument = argv[i];
    if (argument == "--") break;
    if (argument == "--help" || argument == "-h") {
      Write(stdout, program.usage);
      return 0;
    }
    if (argument == "--version") {
      Write(stdout, std::string(program.name) + " " + std::string(Version()) + "\n");
      return 0;
    }
  }
  return std::nullopt;
}

int RefuseArguments(const Program& program, std::string_view problem) {
  std::string text;
  // Without a problem text, the usage stands alone.
  if (!problem.empty()) text.append(program.name).append(": ").append(problem).append("\n");
  text.append(program.usage);
  Write(stderr, text);
  return 2;
}

}  // namespace brenmoor::command_line
