/*
 * Builds the texts a person sees when starting the service by hand or in the foreground, and finds
 * out which port its page is really served on. DescribeServicePlaces gathers the folder, the log
 * and the configured port, but leaves page_port and page_ports_taken for its caller to fill.
 * WaitForServedPagePort looks for the port by polling two checks on the kernel's socket tables,
 * one for the service's own listener and one for listeners of other processes. HandRunReport and
 * ForegroundStartText only return strings made from the structs they are given, so they print
 * nothing and look nothing up.
 */
#include "Core/service-engine/host/hand_run.h"

#include <algorithm>

#include "Bridge/browser/http-server/first_run_identity.h"
#include "Core/shared-utils/src/config/config_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {
namespace {

constexpr std::uint32_t kTcpListen = 10;  // the kernel's TCP_LISTEN state
// The pause between two looks at the sockets, so a wait can outlast its limit by about one pause:
// with a limit of 500 ms the looks come at about 0, 200, 400 and 600 ms, and the last one gives
// up.
constexpr auto kPagePortPoll = std::chrono::milliseconds(200);

// Where the log's lines, warnings and errors among them, can be read.
std::string LogShare(bool mirrored) {
  return mirrored ? " (every line also on this console: DEV_VERBOSE_CONSOLE is on)"
                  : " (warnings and errors go there, not to this console)";
}

std::string PageAddress(int port) { return "http://127.0.0.1:" + std::to_string(port) + "/"; }

}  // namespace

ServicePlaces DescribeServicePlaces() {
  ServicePlaces places;
  places.data_folder = brenmoor::platform::DataFolder();
  places.log_file = Logging::Logger::GetInstance().GetLogDirectory() / "service_main.log";
  // Set before the configuration is read, so that a throw, a missing value or a refused one leaves
  // this port in place.
  places.http_port = 8123;
  try {
    ConfigManager config;
    config.Initialize(places.data_folder / "config");
    const auto port = config.GetInt("HTTP_PORT");
    // Ports below 1024 are refused as well as impossible ones: a configured 80 or 70000 leaves
    // 8123.
    if (port && *port >= 1024 && *port <= 65535) places.http_port = *port;
  } catch (...) {
    // An unreadable configuration leaves the service on its default port.
  }
  return places;
}

std::optional<int> ServedPagePort(brenmoor::platform::NetTables& tables, int pid, const std::vector<int>& ports) {
  // Without a real process there is nothing to find, and the cast below would turn -1 into a huge
  // unsigned pid.
  if (pid <= 0) return std::nullopt;
  const auto sockets = tables.ReadSocketOwners(brenmoor::platform::SocketTable::kTcp4);
  // An unreadable table looks the same to the caller as a service that is not listening yet, so
  // WaitForServedPagePort keeps asking.
  if (!sockets) return std::nullopt;
  // The order of `ports` decides, not that of the table: if the process listens on both 8124 and
  // 8123 and the list starts with 8123, the answer is 8123.
  for (const int port : ports) {
    const bool served = std::any_of(sockets->begin(), sockets->end(), [&](const brenmoor::platform::SocketOwner& s) {
      return s.pid == static_cast<std::uint32_t>(pid) && s.state == kTcpListen && s.local_address == "127.0.0.1" &&
             s.local_port == port;
    });
    if (served) return port;
  }
  return std::nullopt;
}

bool PagePortsTakenByOthers(brenmoor::platform::NetTables& tables, int pid, const std::vector<int>& ports) {
  using brenmoor::platform::SocketTable;
  std::vector<brenmoor::platform::SocketOwner> listeners;
  // A listener on every interface holds the loopback port as well; on IPv6,
  // one on every interface takes IPv4 too unless it is IPv6 only, which the
  // table does not tell: counted as taken.
  for (const auto& [table, addresses] :
       {std::pair{SocketTable::kTcp4, std::vector<std::string>{"127.0.0.1", "0.0.0.0"}},
        std::pair{SocketTable::kTcp6, std::vector<std::string>{"::", "::ffff:127.0.0.1"}}}) {
    const auto sockets = tables.ReadSocketOwners(table);
    // A table that cannot be read adds no listeners. That leans towards "not taken", so the wait
    // goes on instead of giving up on a guess.
    if (!sockets) continue;
    for (const auto& socket : *sockets) {
      // The service's own listeners must not count, or a port it has just taken would look lost to
      // it.
      if (socket.state != kTcpListen || socket.pid == static_cast<std::uint32_t>(pid)) continue;
      if (std::find(addresses.begin(), addresses.end(), socket.local_address) != addresses.end()) {
        listeners.push_back(socket);
      }
    }
  }
  // all_of is true for an empty list, hence the check for one: no ports to try is not the same as
  // every port taken. The holders may differ: 8123 held by one program and 8124 by another makes
  // {8123, 8124} taken, while a free 8124 makes the answer false.
  return !ports.empty() && std::all_of(ports.begin(), ports.end(), [&](int port) {
    return std::any_of(listeners.begin(), listeners.end(),
                       [port](const brenmoor::platform::SocketOwner& s) { return s.local_port == port; });
  });
}

std::optional<int> WaitForServedPagePort(brenmoor::platform::NetTables& tables, brenmoor::platform::Runtime& runtime,
                                         int pid, const std::vector<int>& ports, std::chrono::milliseconds limit) {
  const auto start = runtime.SteadyNow();
  while (true) {
    // The service's own port is looked for first, and the limit is checked last, so even a limit
    // of zero gets one full look.
    if (const auto port = ServedPagePort(tables, pid, ports)) return port;
    if (PagePortsTakenByOthers(tables, pid, ports)) return std::nullopt;
    if (runtime.SteadyNow() - start >= limit) return std::nullopt;
    runtime.Sleep(kPagePortPoll);
  }
}

std::string HandRunReport(bool installed, const ServiceStartOutcome& started, const ServicePlaces& places) {
  const std::string pid = std::to_string(started.pid);
  std::string text;
  if (!started.running) {
    const std::string why = started.failure.empty() ? "it did not start" : started.failure;
    text = (installed ? "BrenmoorService was installed but does not run: " : "BrenmoorService does not run: ") + why +
           "; its log may say more.\n";
  } else if (started.was_running) {
    // A service that already ran is reported as such even when `installed` is true.
    text = "BrenmoorService is already running (pid " + pid + ").\n";
  } else if (installed) {
    text = "BrenmoorService installed and started (pid " + pid + ").\n";
  } else {
    text = "BrenmoorService started (pid " + pid + ").\n";
  }
  text += "  Data folder: " + places.data_folder.string() + "\n";
  text += "  Log:         " + places.log_file.string() + "\n";
  // The page and the kill command make sense only for a live process; without one the report ends
  // with the log's place.
  if (started.running) {
    if (places.page_port) {
      text += "  Page:        " + PageAddress(*places.page_port) + "\n";
    } else if (places.page_ports_taken) {
      text += "  Page:        none: every port from " + std::to_string(places.page_ports_taken->first) + " to " +
              std::to_string(places.page_ports_taken->second) + " is taken by another program\n";
    } else {
      text += "  Page:        none yet; its log may say why\n";
    }
    text += "  To stop it:  kill " + pid + "\n";
  }
  return text;
}

std::string ForegroundStartText(const ForegroundStart& start) {
  std::string text = "Brenmoor is running (pid " + std::to_string(start.pid) + ").\n";
  text += "  Data folder: " + start.data_folder.string() + "\n";
  if (start.log_failure.empty()) {
    text += "  Logs:        " + start.log_folder.string() + LogShare(start.log_mirrored) + "\n";
  } else {
    text += "  Logs:        none: " + start.log_folder.string() + " cannot be written (" + start.log_failure +
            "); warnings and errors go to the system log\n";
  }
  // The presence of the figure decides, not its size, so 0 bytes free is still reported. The
  // division rounds down: 33,000,000 bytes show as 31 MB.
  if (start.data_folder_full_free) {
    text += "  Disk:        full (" + std::to_string(*start.data_folder_full_free / (1024 * 1024)) +
            " MB free): the history is not being written\n";
  }
  if (!start.database_error.empty()) {
    text += "  Database:    not open: " + start.database_error + "; tried again every minute\n";
  }
  // Independent of the line before: a damaged database may have been set aside and the new one
  // still not be open, and then both lines appear.
  if (!start.database_set_aside.empty()) {
    text += "  Database:    was damaged; set aside as " + start.database_set_aside + ", a new one was made\n";
  }
  if (start.address.empty()) {
    text += "  Page:        none: no port from 8123 to 8140 was free\n";
  } else {
    text += "  Page:        " + start.address + "\n";
    // Printed only beneath an address, since without a page nobody can be asked.
    if (start.names_asked) text += "  First run:   the page first asks for the company and user names of this machine\n";
  }
  text += "  To stop it:  Ctrl+C (or kill " + std::to_string(start.pid) + ")\n";
  return text;
}

std::string ForegroundStoppingText() { return "Brenmoor is stopping (saving what it learned)...\n"; }

std::string ForegroundStoppedText() { return "Brenmoor stopped.\n"; }

bool PageAsksForNames() {
  try {
    const auto store = brenmoor::service::DatabaseIdentityStore();
    std::vector<std::vector<std::string>> rows;
    const bool answered = store.query(rows);
    // Only NotSet counts as asking; any other state, like an exception on the way, merely leaves
    // the hint out of the start text.
    return brenmoor::service::IdentityStateFromRows(answered, rows) == brenmoor::service::IdentityState::NotSet;
  } catch (...) {
    return false;
  }
}

}  // namespace Brenmoor
