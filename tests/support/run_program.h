#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "Platform/process/process.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// What a program run to its end printed and how it ended.
struct ProgramRun {
  int exit_code = -1000;  // -1000: it did not exit normally
  std::string out;        // standard output
  std::string err;        // standard error
};

// Runs `program` with `arguments` to its end, with this process's environment
// and the variables of `environment` ("NAME", "value" pairs) set. Its two
// outputs go to files, so that neither can fill a pipe while the other is
// read.
inline ProgramRun RunProgram(const std::filesystem::path& program, std::vector<std::string> arguments,
                             const std::vector<std::pair<std::string, std::string>>& environment = {}) {
  const TempFolder outputs;
  const auto out_path = outputs.path() / "out";
  const auto err_path = outputs.path() / "err";
  const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  platform::SpawnOptions options;
  options.arguments = std::move(arguments);
  auto variables = platform::CurrentEnvironment();
  for (const auto& [name, value] : environment) platform::SetEnvironmentValue(variables, name, value);
  options.environment = std::move(variables);
  options.descriptors = {{STDOUT_FILENO, out}, {STDERR_FILENO, err}};
  auto spawned = platform::SpawnProcess(program, options);
  ::close(out);
  ::close(err);
  ProgramRun run;
  if (!spawned.ok()) return run;
  const auto status = spawned.child.Wait();
  if (status && status->exited) run.exit_code = status->code;
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  return run;
}

}  // namespace brenmoor::testing
