// Opens N connections to the web API that send their request head one byte
// a second and never finish it, and meanwhile asks /health ten times a
// second on connections of its own. Reports how many slow connections the
// server still holds at the end, and the answer times of /health
// (median, 99th percentile, worst) with the failures among them.
//
//   slow_drip_load [--port 8123] [--clients 2000] [--seconds 10]
//
// Needs as many descriptors as clients (ulimit -n).

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "bench/loopback_load.h"

namespace {

using Clock = std::chrono::steady_clock;

using brenmoor::bench::ConnectLoopback;
using brenmoor::bench::LoadOptions;

bool SendText(int fd, std::string_view text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// One /health request on a fresh connection; the time to the end of its
// answer, or a negative time when it failed or was not answered 200.
double TimeHealth(int port) {
  const auto start = Clock::now();
  const int fd = ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /health HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  std::string answer;
  if (SendText(fd, request)) {
    char buffer[4096];
    pollfd waiting{fd, POLLIN, 0};
    while (poll(&waiting, 1, 5000) > 0) {
      const ssize_t got = recv(fd, buffer, sizeof buffer, 0);
      if (got <= 0) break;
      answer.append(buffer, static_cast<std::size_t>(got));
    }
  }
  close(fd);
  const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  return answer.rfind("HTTP/1.1 200", 0) == 0 ? ms : -1;
}

// Whether the server has closed this connection (an answer or end of file
// waits on it).
bool ServerLetGo(int fd) {
  pollfd waiting{fd, POLLIN, 0};
  return poll(&waiting, 1, 0) > 0;
}

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "slow_drip_load",
    "usage: slow_drip_load [--port N] [--clients N] [--seconds N]\n"
    "       slow_drip_load --help | --version\n"
    "/health answer times while many clients drip their requests (the service must run).\n"};

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> ended;
  const LoadOptions options = brenmoor::bench::ParseLoadOptions(kProgram, argc, argv, {8123, 2000, 10}, 20000, ended);
  if (ended) return *ended;
  const std::string head = "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Drip: ";
  std::vector<int> slow;
  for (int i = 0; i < options.clients; ++i) {
    const int fd = ConnectLoopback(options.port);
    if (fd < 0) break;
    slow.push_back(fd);
  }
  std::printf("slow clients connected: %zu of %d\n", slow.size(), options.clients);

  std::vector<double> times;
  int failures = 0;
  std::size_t sent = 0;
  const auto end = Clock::now() + std::chrono::seconds(options.seconds);
  auto next_drip = Clock::now();
  while (Clock::now() < end) {
    if (Clock::now() >= next_drip) {
      const char byte = sent < head.size() ? head[sent] : 'a';
      for (const int fd : slow) SendText(fd, std::string_view(&byte, 1));
      ++sent;
      next_drip += std::chrono::seconds(1);
    }
    const double ms = TimeHealth(options.port);
    if (ms < 0) {
      ++failures;
    } else {
      times.push_back(ms);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  std::size_t held = 0;
  for (const int fd : slow) {
    if (!ServerLetGo(fd)) ++held;
    close(fd);
  }
  std::sort(times.begin(), times.end());
  const auto at = [&](double q) { return times.empty() ? 0.0 : times[std::min(times.size() - 1, static_cast<std::size_t>(q * times.size()))]; };
  std::printf("slow clients still held by the server at the end: %zu\n", held);
  std::printf("/health: %zu answered, %d failed; median %.2f ms, p99 %.2f ms, worst %.2f ms\n", times.size(),
              failures, at(0.5), at(0.99), times.empty() ? 0.0 : times.back());
  return 0;
}
