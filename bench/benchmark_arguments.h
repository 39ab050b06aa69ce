#pragma once

// The command line of the benchmark programs built on the benchmark library:
// --help, --version and an argument neither they nor the library take are
// answered as every program of the project answers them.

#include <benchmark/benchmark.h>

#include <optional>
#include <string>
#include <string_view>

#include "Core/shared-utils/src/command_line/command_line.h"

namespace brenmoor::bench {

// The library's flags ("--benchmark_filter=REGEX" and the like) are taken
// out of argc/argv. Returns the exit code when the program is to end now.
inline std::optional<int> TakeBenchmarkArguments(const command_line::Program& program, int& argc, char** argv) {
  if (const auto answered = command_line::AnswerHelpOrVersion(program, argc, argv)) return answered;
  benchmark::Initialize(&argc, argv);
  if (argc > 1) return command_line::RefuseArguments(program, std::string("unknown argument ") + argv[1]);
  return std::nullopt;
}

// The whole of such a program's main: its arguments, then its benchmarks.
inline int RunBenchmarkProgram(const command_line::Program& program, int argc, char** argv) {
  if (const auto ended = TakeBenchmarkArguments(program, argc, argv)) return *ended;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// The usage line every one of them shares, after which its own text follows.
#define BRENMOOR_BENCHMARK_USAGE(name)                                                          \
  "usage: " name " [--benchmark_filter=REGEX] [--benchmark_repetitions=N] [--benchmark_...]\n" \
  "       " name " --help | --version\n"

}  // namespace brenmoor::bench
