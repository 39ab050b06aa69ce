// A sensor service that accepts connections and requests but never answers
// one, for the client's bounded waits. It ends on "SHUTDOWN", when the
// process named on its command line is gone, or after half a minute.

#include <signal.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/sensor_pipe/sensor_pipe.h"

int main(int argc, char** argv) {
  using namespace std::chrono_literals;
  namespace platform = brenmoor::platform;
  const pid_t parent = argc > 1 ? static_cast<pid_t>(std::atoi(argv[1])) : 0;
  auto server = platform::SensorPipeServer::Listen(platform::SensorPipePath(brenmoor::hardware::kLHMPipeName));
  if (!server) return 2;

  std::vector<std::unique_ptr<platform::SensorPipeConnection>> clients;
  const auto deadline = std::chrono::steady_clock::now() + 30s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (auto client = server->Accept(20ms)) clients.push_back(std::move(client));
    for (auto it = clients.begin(); it != clients.end();) {
      std::string request;
      const platform::PipeError error = (*it)->Receive(request, 64, 0ms);
      if (error == platform::PipeError::None && request == "SHUTDOWN\n") return 0;
      it = error == platform::PipeError::Broken ? clients.erase(it) : it + 1;
    }
    if (parent > 0 && ::kill(parent, 0) != 0 && errno == ESRCH) return 0;
  }
  return 1;
}
