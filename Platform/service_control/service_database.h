#pragma once

#include <string>
#include <string_view>

#include "Platform/registry/registry.h"
#include "Platform/service_control/service_control.h"

// The services' entries in the registry, one key per service under
// HKLM\SYSTEM\CurrentControlSet\Services, with the values a Windows service
// entry has under the same names, so that an administrator finds them where
// they are used to.

namespace brenmoor::platform {

// True when `name` can be a service name: it is used in file names and in a
// systemd unit name.
bool IsValidServiceName(std::string_view name);

// The installed service's entry. NotFound when the service is not installed
// (an entry without a program, left by an install that did not finish,
// counts as not installed).
RegistryStatus ReadServiceEntry(const Registry& registry, std::string_view name, ServiceDefinition& service);

// Writes the entry; the program path goes last, as it marks the entry as
// complete.
RegistryStatus WriteServiceEntry(const Registry& registry, const ServiceDefinition& service);

}  // namespace brenmoor::platform
