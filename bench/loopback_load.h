#pragma once

// What the loopback load programs share: their command line, a connection
// to the service's web port, the CPU a process or thread has used, and room
// for as many sockets as the system lets them open.

#include <arpa/inet.h>
#include <sys/resource.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
#include <string>
#include <string_view>

#include "Core/shared-utils/src/command_line/command_line.h"

namespace brenmoor::bench {

struct LoadOptions {
  int port = 8123;
  int clients = 1;
  int seconds = 10;
};

// "--port N --clients N --seconds N" over `defaults`; clients kept within
// 1..max_clients, seconds within 1..3600. --help and --version are answered
// and anything else refused as every program of the project does: the exit
// code is then in `ended`.
inline LoadOptions ParseLoadOptions(const command_line::Program& program, int argc, char** argv,
                                    LoadOptions defaults, int max_clients, std::optional<int>& ended) {
  LoadOptions options = defaults;
  ended = command_line::AnswerHelpOrVersion(program, argc, argv);
  if (ended) return options;
  for (int i = 1; i < argc; i += 2) {
    const std::string_view name = argv[i];
    if (i + 1 >= argc || (name != "--port" && name != "--clients" && name != "--seconds")) {
      ended = command_line::RefuseArguments(program,
                                            "unknown argument, or one without its value: " + std::string(name));
      return options;
    }
    const int value = std::atoi(argv[i + 1]);
    if (name == "--port") options.port = value;
    if (name == "--clients") options.clients = value;
    if (name == "--seconds") options.seconds = value;
  }
  options.clients = std::clamp(options.clients, 1, max_clients);
  options.seconds = std::clamp(options.seconds, 1, 3600);
  return options;
}

// A connected socket to 127.0.0.1:`port`, or -1.
inline int ConnectLoopback(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// An option's value as a number within [low, high]; anything else ends the
// program with exit code 2, as a bad option does.
inline int OptionNumber(const char* text, int low, int high) {
  const int value = std::atoi(text);
  if (value < low || value > high) {
    std::fprintf(stderr, "value out of range: %s\n", text);
    std::exit(2);
  }
  return value;
}

// CPU seconds (user and system) that a /proc/<pid>/stat or
// /proc/<pid>/task/<tid>/stat file tells; 0 when it cannot be read.
inline double CpuSecondsOfStat(const std::string& stat) {
  std::ifstream in(stat);
  std::string line;
  if (!std::getline(in, line)) return 0;
  // The command name in parentheses may hold spaces: fields are counted
  // from the last ')'.
  const std::size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(line.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// Thousands of loopback sockets need more than the usual soft limit.
inline void RaiseOpenFileLimit() {
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }
}

}  // namespace brenmoor::bench
