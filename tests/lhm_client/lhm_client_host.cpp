// Owns a sensor-service client the way the service does, so that a test can
// kill the owner outright: starts the client with the sibling from the
// folder given as argv[1], writes the sibling's pid to argv[2] and waits
// (at most a minute) to be killed.

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>

#include "LHMService/integration/lhm_service_loader.h"

int main(int argc, char** argv) {
  if (argc < 3) return 2;
  brenmoor::hardware::LHMServiceOptions options;
  options.executable_folder = argv[1];
  options.working_folder = argv[1];
  brenmoor::hardware::LHMServiceWrapper client(options);
  if (!client.Initialize()) return 1;
  {
    const std::string temp = std::string(argv[2]) + ".tmp";
    std::ofstream(temp) << client.sibling_pid() << "\n";
    std::rename(temp.c_str(), argv[2]);
  }
  std::this_thread::sleep_for(std::chrono::minutes(1));
  return 0;
}
