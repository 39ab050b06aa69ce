#include "Core/hardware-monitoring/capabilities/sensor_capabilities.h"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <string>
#include <string_view>
#include <system_error>

#include "Platform/paths/paths.h"

namespace brenmoor::service {
namespace {

namespace fs = std::filesystem;

constexpr const char* kSmartctlNames[] = {"smartctl64", "smartctl", "smartctlx64"};
constexpr const char* kLibcdiNames[] = {"libcdi64.so", "libcdi32.so", "libcdi.so"};
// The name a system package installs smartctl under.
constexpr const char* kSystemSmartctl = "smartctl";
// Where the system keeps its programs, looked at even when the service's
// PATH leaves them out (a service started without a login shell often has
// no sbin folders on it, and smartctl lives in /usr/sbin).
constexpr const char* kSystemProgramFolders[] = {"/usr/local/sbin", "/usr/local/bin", "/usr/sbin",
                                                 "/usr/bin",        "/sbin",          "/bin"};
constexpr const char* kProductKey = "SOFTWARE\\Brenmoor";
constexpr const char* kAdvancedSensorsValue = "EnableAdvancedSensors";
// Kernel module names are lower case; the driver service is "PawnIO".
constexpr const char* kPawnIoModule = "pawnio";

// True when something of any kind is there. A path that cannot be checked
// (no access, a link loop) counts as absent: failing the whole probe for it
// would keep the sensor service from ever reading as ready.
bool AnyPathExists(const std::vector<fs::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    if (!ec && fs::exists(status)) return true;
  }
  return false;
}

std::vector<fs::path> Beside(const fs::path& folder, const auto& names) {
  std::vector<fs::path> paths;
  if (folder.empty()) return paths;
  for (const char* name : names) paths.push_back(folder / name);
  return paths;
}

// A program as the shell would run it from a search folder: a regular file
// that someone may execute.
bool IsRunnableProgram(const fs::path& path) {
  std::error_code ec;
  const fs::file_status status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return false;
  constexpr auto kAnyExecute = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
  return (status.permissions() & kAnyExecute) != fs::perms::none;
}

bool IsSmartctlPresent(const SensorProbeSources& sources) {
  if (AnyPathExists(Beside(sources.executable_folder, kSmartctlNames))) return true;
  return std::any_of(sources.command_folders.begin(), sources.command_folders.end(),
                     [](const fs::path& folder) { return IsRunnableProgram(folder / kSystemSmartctl); });
}

bool IsLibcdiPresent(const SensorProbeSources& sources) {
  return AnyPathExists(Beside(sources.executable_folder, kLibcdiNames));
}

bool IsAdvancedSensorsEnabled(const SensorProbeSources& sources) {
  if (!sources.registry) return false;
  const auto key = sources.registry->OpenKey(platform::RegistryRoot::LocalMachine, kProductKey);
  if (!key) return false;
  const auto value = key->ReadDword(kAdvancedSensorsValue);
  return value && *value != 0;
}

// A driver service runs while its kernel module is loaded and live. A
// module being loaded or unloaded ("coming", "going") is pending, not
// running; a built-in module has no state file and is always live.
bool IsDriverRunning(const fs::path& module_root, std::string_view module) {
  if (module_root.empty()) return false;
  const fs::path folder = module_root / module;
  std::error_code ec;
  if (!fs::is_directory(folder, ec)) return false;
  const fs::path state_file = folder / "initstate";
  const bool has_state = fs::exists(state_file, ec);
  if (ec) return false;
  if (!has_state) return true;
  std::ifstream in(state_file);
  std::string state;
  if (!(in >> state)) return false;
  return state == "live";
}

std::vector<fs::path> CommandFolders() {
  std::vector<fs::path> folders;
  const auto add = [&folders](const fs::path& folder) {
    // An empty entry would mean the current folder, which says nothing
    // about what the system has installed.
    if (folder.empty() || !folder.is_absolute()) return;
    if (std::find(folders.begin(), folders.end(), folder) == folders.end()) folders.push_back(folder);
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest(path);
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      add(fs::path(rest.substr(0, colon)));
      if (colon == std::string_view::npos) break;
      rest.remove_prefix(colon + 1);
    }
  }
  for (const char* folder : kSystemProgramFolders) add(folder);
  return folders;
}

}  // namespace

SensorProbeSources SensorProbeSources::Machine() {
  SensorProbeSources sources;
  sources.is_elevated = [] { return ::geteuid() == 0; };
  sources.executable_folder = platform::ExecutableFolder();
  sources.command_folders = CommandFolders();
  sources.module_root = "/sys/module";
  sources.registry = platform::Registry::Machine();
  return sources;
}

SensorCapabilities ProbeSensorCapabilities(bool lhm_ready) {
  try {
    return ProbeSensorCapabilities(lhm_ready, SensorProbeSources::Machine());
  } catch (const std::exception&) {
    // Only allocation can fail in gathering the sources; report what is certain.
    SensorCapabilities capabilities;
    capabilities.lhmAvailable = lhm_ready;
    return capabilities;
  }
}

SensorCapabilities ProbeSensorCapabilities(bool lhm_ready, const SensorProbeSources& sources) {
  SensorCapabilities capabilities;
  capabilities.lhmAvailable = lhm_ready;
  try {
    capabilities.adminRights = sources.is_elevated && sources.is_elevated();
    capabilities.smartmonAvailable = IsSmartctlPresent(sources);
    capabilities.cdiAvailable = IsLibcdiPresent(sources);
    capabilities.adv = IsAdvancedSensorsEnabled(sources);
    capabilities.r0 = IsDriverRunning(sources.module_root, kPawnIoModule);
  } catch (const std::exception&) {
    // Only allocation can fail in these queries; the flags not yet filled stay false.
  }
  capabilities.dcm = false;
  return capabilities;
}

}  // namespace brenmoor::service
