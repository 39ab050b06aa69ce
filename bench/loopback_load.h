#pragma once

// What the loopback load programs share: their command line and a
// connection to the service's web port.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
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

}  // namespace brenmoor::bench
