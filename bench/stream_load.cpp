// Opens N event-stream clients on the web API and records when each push
// arrives at each client. Reports, over the measuring time:
//   - the interval between consecutive pushes at one client (the collector's
//     cadence as the browser sees it),
//   - the push delay: for each push, how long after the first client had it
//     the last client got it (the fan-out cost of N streams),
//   - clients that were dropped or never connected.
//
//   stream_load [--port 8123] [--clients 50] [--seconds 20]
//
// Only the initial "connected" event and the cached replay are skipped; every
// later "data:" event is one push. A push counts towards the delay only when
// every connected client got it.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "bench/loopback_load.h"

namespace {

using Clock = std::chrono::steady_clock;

struct StreamClient {
  int fd = -1;
  std::string pending;
  int events_seen = 0;
  std::vector<Clock::time_point> pushes;
  bool dropped = false;
};

using brenmoor::bench::LoadOptions;

int ConnectStream(int port) {
  const int fd = brenmoor::bench::ConnectLoopback(port);
  if (fd < 0) return -1;
  const std::string request = "GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                              "\r\nAccept: text/event-stream\r\n\r\n";
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) {
    close(fd);
    return -1;
  }
  return fd;
}

// Splits what arrived into events (blank-line separated) and stamps each
// data event after the connected event and the replayed snapshot.
void TakeEvents(StreamClient& client, Clock::time_point now) {
  std::size_t end;
  while ((end = client.pending.find("\n\n")) != std::string::npos) {
    const std::string_view event(client.pending.data(), end);
    if (event.find("data:") != std::string_view::npos) {
      ++client.events_seen;
      if (client.events_seen > 2) client.pushes.push_back(now);
    }
    client.pending.erase(0, end + 2);
  }
}

double Percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const auto index = static_cast<std::size_t>(p / 100.0 * static_cast<double>(values.size() - 1) + 0.5);
  return values[std::min(index, values.size() - 1)];
}

void PrintSpread(const char* label, const std::vector<double>& values) {
  std::printf("%s: n=%zu p50=%.2f ms p90=%.2f ms p99=%.2f ms max=%.2f ms\n", label, values.size(),
              Percentile(values, 50), Percentile(values, 90), Percentile(values, 99),
              values.empty() ? 0.0 : *std::max_element(values.begin(), values.end()));
}

}  // namespace

namespace {

constexpr brenmoor::command_line::Program kProgram{
    "stream_load",
    "usage: stream_load [--port N] [--clients N] [--seconds N]\n"
    "       stream_load --help | --version\n"
    "N event-stream clients on the web API: push cadence and fan-out delay (the service\n"
    "must run).\n"};

}  // namespace

int main(int argc, char** argv) {
  std::optional<int> ended;
  const LoadOptions options = brenmoor::bench::ParseLoadOptions(kProgram, argc, argv, {8123, 50, 20}, 1000, ended);
  if (ended) return *ended;
  std::vector<StreamClient> clients(static_cast<std::size_t>(options.clients));
  int connected = 0;
  for (auto& client : clients) {
    client.fd = ConnectStream(options.port);
    if (client.fd >= 0) ++connected;
  }

  const auto deadline = Clock::now() + std::chrono::seconds(options.seconds);
  std::vector<pollfd> polls;
  char buffer[65536];
  while (Clock::now() < deadline) {
    polls.clear();
    for (const auto& client : clients) {
      if (client.fd >= 0 && !client.dropped) polls.push_back({client.fd, POLLIN, 0});
    }
    if (polls.empty()) break;
    if (poll(polls.data(), polls.size(), 100) <= 0) continue;
    const auto now = Clock::now();
    for (const auto& entry : polls) {
      if ((entry.revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
      auto it = std::find_if(clients.begin(), clients.end(), [&](const StreamClient& c) { return c.fd == entry.fd; });
      const ssize_t n = recv(entry.fd, buffer, sizeof buffer, 0);
      if (n <= 0) {
        it->dropped = true;
        continue;
      }
      it->pending.append(buffer, static_cast<std::size_t>(n));
      TakeEvents(*it, now);
    }
  }

  std::vector<double> intervals;
  std::size_t pushes = 0;
  int dropped = 0;
  for (const auto& client : clients) {
    if (client.dropped) ++dropped;
    pushes = std::max(pushes, client.pushes.size());
    for (std::size_t i = 1; i < client.pushes.size(); ++i) {
      intervals.push_back(std::chrono::duration<double, std::milli>(client.pushes[i] - client.pushes[i - 1]).count());
    }
  }
  // One push reaches the clients within far less than the cadence: arrivals
  // closer than 300 ms to the one before belong to the same push.
  std::vector<Clock::time_point> arrivals;
  for (const auto& client : clients) arrivals.insert(arrivals.end(), client.pushes.begin(), client.pushes.end());
  std::sort(arrivals.begin(), arrivals.end());
  std::vector<double> fan_out;
  std::size_t first = 0;
  for (std::size_t i = 1; i <= arrivals.size(); ++i) {
    if (i < arrivals.size() && arrivals[i] - arrivals[i - 1] < std::chrono::milliseconds(300)) continue;
    if (static_cast<int>(i - first) == connected) {
      fan_out.push_back(std::chrono::duration<double, std::milli>(arrivals[i - 1] - arrivals[first]).count());
    }
    first = i;
  }

  std::printf("stream clients: %d asked, %d connected, %d dropped, %zu pushes in %d s\n", options.clients, connected,
              dropped, pushes, options.seconds);
  PrintSpread("interval between pushes", intervals);
  PrintSpread("push delay, first to last client", fan_out);
  for (auto& client : clients) {
    if (client.fd >= 0) close(client.fd);
  }
  return connected == options.clients && dropped == 0 ? 0 : 1;
}
