#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

#include "Platform/service_control/service_control.h"

// A systemd unit for an installed service, so that systemd starts an
// automatic service with the machine just as the service manager would:
// same program, same environment marker, same working folder.

namespace brenmoor::platform {

// The unit file's text; empty when a field holds a character a unit file
// cannot carry (a line break or another control character).
std::optional<std::string> SystemdUnitText(const ServiceDefinition& service,
                                           const std::filesystem::path& working_folder);

// Writes <unit_folder>/<name>.service and, for an automatic service, enables
// it (the link in multi-user.target.wants), as `systemctl enable` would.
std::error_code InstallSystemdUnit(const std::filesystem::path& unit_folder, const ServiceDefinition& service,
                                   const std::filesystem::path& working_folder);

}  // namespace brenmoor::platform
