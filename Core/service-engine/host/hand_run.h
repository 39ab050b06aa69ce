#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <utility>
#include <string>
#include <vector>

#include "Core/service-engine/service_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/net_tables/net_tables.h"
#include "Platform/runtime/runtime.h"

namespace Brenmoor {

// Where the installed service keeps its things, as a person needs them.
struct ServicePlaces {
  std::filesystem::path data_folder;
  std::filesystem::path log_file;  // the host's own log
  int http_port = 0;               // the configured one: the first port the service tries
  // The port the running service's page is served on; empty when it serves
  // none (yet).
  std::optional<int> page_port;
  // Without a page: every port it may take is held by other programs, the
  // lowest and the highest of them.
  std::optional<std::pair<int, int>> page_ports_taken;
};

// The data folder, the service_main log and HTTP_PORT of the configuration
// (8123 when unset), read without changing anything; no page port.
ServicePlaces DescribeServicePlaces();

// The port process `pid` serves its page on: the first of `ports` on which
// it listens at 127.0.0.1. Empty while it listens on none of them, or when
// its sockets cannot be seen.
std::optional<int> ServedPagePort(brenmoor::platform::NetTables& tables, int pid, const std::vector<int>& ports);

// Whether every one of `ports` is listened on by a process other than `pid`,
// at an address that the page's 127.0.0.1 cannot share: the page then has
// no port to take.
bool PagePortsTakenByOthers(brenmoor::platform::NetTables& tables, int pid, const std::vector<int>& ports);

// ServedPagePort, asked again every 200 ms (on `runtime`) until it finds the
// port or `limit` has passed: the service reports that it runs before its
// web server has taken a port, and the configuration still names the port
// it was asked to try first, not the one it got. Gives up at once when
// every one of `ports` is taken by other programs.
std::optional<int> WaitForServedPagePort(brenmoor::platform::NetTables& tables, brenmoor::platform::Runtime& runtime,
                                         int pid, const std::vector<int>& ports, std::chrono::milliseconds limit);

// What the program prints when run by hand: whether the service was
// installed and started (or already ran), where its data and log are, the
// page's address (the port it is served on) and how to stop it.
std::string HandRunReport(bool installed, const ServiceStartOutcome& started, const ServicePlaces& places);

// What the service prints when run in the foreground, once its web server
// listens (or found no free port).
struct ForegroundStart {
  std::filesystem::path data_folder;
  std::filesystem::path log_folder;
  std::string address;  // empty when the web server did not start
  int pid = 0;
  // The page first asks for the machine's company and user names.
  bool names_asked = false;
  // The log's lines are mirrored to this console (DEV_VERBOSE_CONSOLE).
  bool log_mirrored = false;
  // Where the start moved a damaged database; empty when it moved none.
  std::string database_set_aside;
  // Why the log folder takes no file; empty when it does.
  std::string log_failure;
  // Why the database is not open; empty when it is.
  std::string database_error;
  // The writable bytes left on the data folder's drive when it counts as
  // full (the history cannot be written); empty when it does not.
  std::optional<std::uint64_t> data_folder_full_free;
};
std::string ForegroundStartText(const ForegroundStart& start);

// The lines of a foreground run's stop: when it begins (saving the models and
// the history may take a few seconds) and when it is done.
std::string ForegroundStoppingText();
std::string ForegroundStoppedText();

// Whether the page still asks for the company and user names: the database
// is open and its identity row lacks one of them.
bool PageAsksForNames();

}  // namespace Brenmoor
