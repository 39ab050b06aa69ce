#include "Core/service-engine/host/hand_run.h"

#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {

ServicePlaces DescribeServicePlaces() {
  ServicePlaces places;
  places.data_folder = brenmoor::platform::DataFolder();
  places.log_file = Logging::Logger::GetInstance().GetLogDirectory() / "service_main.log";
  places.http_port = 8123;
  try {
    ConfigManager config;
    config.Initialize(places.data_folder / "config");
    const auto port = config.GetInt("HTTP_PORT");
    if (port && *port >= 1024 && *port <= 65535) places.http_port = *port;
  } catch (...) {
    // An unreadable configuration leaves the service on its default port.
  }
  return places;
}

std::string HandRunReport(bool installed, const ServiceStartOutcome& started, const ServicePlaces& places) {
  const std::string pid = std::to_string(started.pid);
  std::string text;
  if (!started.running) {
    text = installed ? "BrenmoorService was installed but did not start within 30 s; its log may say why.\n"
                     : "BrenmoorService did not start within 30 s; its log may say why.\n";
  } else if (started.was_running) {
    text = "BrenmoorService is already running (pid " + pid + ").\n";
  } else if (installed) {
    text = "BrenmoorService installed and started (pid " + pid + ").\n";
  } else {
    text = "BrenmoorService started (pid " + pid + ").\n";
  }
  text += "  Data folder: " + places.data_folder.string() + "\n";
  text += "  Log:         " + places.log_file.string() + "\n";
  if (started.running) {
    text += "  Page:        http://127.0.0.1:" + std::to_string(places.http_port) + "/\n";
    text += "  To stop it:  kill " + pid + "\n";
  }
  return text;
}

std::string ForegroundStartText(const std::string& address) {
  if (address.empty()) {
    return "Brenmoor is running without its page: no port from 8123 to 8140 was free.\nPress Ctrl+C to stop.\n";
  }
  return "Brenmoor is running: " + address + "\nPress Ctrl+C to stop.\n";
}

}  // namespace Brenmoor
