#pragma once

#include <filesystem>
#include <string>

#include "Core/service-engine/service_manager.h"

namespace Brenmoor {

// Where the installed service keeps its things, as a person needs them.
struct ServicePlaces {
  std::filesystem::path data_folder;
  std::filesystem::path log_file;  // the host's own log
  int http_port = 0;               // the configured one
};

// The data folder, the service_main log and HTTP_PORT of the configuration
// (8123 when unset), read without changing anything.
ServicePlaces DescribeServicePlaces();

// What the program prints when run by hand: whether the service was
// installed and started (or already ran), where its data and log are, the
// page's address and how to stop it.
std::string HandRunReport(bool installed, const ServiceStartOutcome& started, const ServicePlaces& places);

// What the service prints when run in the foreground: the page's address
// (`address`, empty when the web server did not start) and how to stop it.
std::string ForegroundStartText(const std::string& address);

}  // namespace Brenmoor
