/*
 * Translates between a ServiceDefinition and the values of its registry key, and decides which
 * names may be used for that key. The program path doubles as the mark of a complete entry:
 * writing stores it last and reading looks for it first. An install that broke off halfway
 * therefore reads as NotFound, and a later one can write the values again.
 */
#include "Platform/service_control/service_database.h"

#include <cstdint>

namespace brenmoor::platform {
namespace {

constexpr std::string_view kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// The numbers Windows keeps in a service's "Start" value.
constexpr std::uint32_t kAutomaticStart = 2;
constexpr std::uint32_t kDemandStart = 3;
constexpr std::uint32_t kDisabledStart = 4;

std::uint32_t StartValue(ServiceStartType type) {
  switch (type) {
    case ServiceStartType::Automatic:
      return kAutomaticStart;
    case ServiceStartType::Manual:
      return kDemandStart;
    case ServiceStartType::Disabled:
      return kDisabledStart;
  }
  return kDemandStart;
}

// Any number other than 2 and 4 reads as Manual, so an entry with 0 or 1 is started only on
// request.
ServiceStartType StartTypeFromValue(std::uint32_t value) {
  if (value == kAutomaticStart) return ServiceStartType::Automatic;
  if (value == kDisabledStart) return ServiceStartType::Disabled;
  return ServiceStartType::Manual;
}

std::string KeyPath(std::string_view name) { return std::string(kServicesKey) + std::string(name); }

}  // namespace

bool IsValidServiceName(std::string_view name) {
  // Refusing a leading dot rules out "." and ".." as names. The limit of 200 leaves room for a
  // suffix: with ".status" a name has at most 207 bytes, below the usual limit of 255 for a file
  // name.
  if (name.empty() || name.size() > 200 || name.front() == '.') return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                         c == '_' || c == '-' || c == '.';
    if (!allowed) return false;
  }
  return true;
}

RegistryStatus ReadServiceEntry(const Registry& registry, std::string_view name, ServiceDefinition& service) {
  RegistryStatus status = RegistryStatus::Ok;
  auto key = registry.OpenKey(RegistryRoot::LocalMachine, KeyPath(name), &status);
  if (!key) return status;
  auto image_path = key->ReadString("ImagePath");
  // Up to here service is unchanged, so a caller that gets NotFound keeps what it passed in.
  if (!image_path || image_path->empty()) return RegistryStatus::NotFound;
  service.name = std::string(name);
  service.image_path = *image_path;
  service.display_name = key->ReadString("DisplayName").value_or("");
  service.description = key->ReadString("Description").value_or("");
  service.start_type = StartTypeFromValue(key->ReadDword("Start").value_or(kDemandStart));
  return RegistryStatus::Ok;
}

RegistryStatus WriteServiceEntry(const Registry& registry, const ServiceDefinition& service) {
  RegistryStatus status = RegistryStatus::Ok;
  auto key = registry.CreateKey(RegistryRoot::LocalMachine, KeyPath(service.name), &status);
  if (!key) return status;
  for (auto [name, value] : {std::pair<const char*, RegistryValue>{"DisplayName", service.display_name},
                             std::pair<const char*, RegistryValue>{"Description", service.description},
                             std::pair<const char*, RegistryValue>{"Start", StartValue(service.start_type)},
                             std::pair<const char*, RegistryValue>{"ImagePath", service.image_path.string()}}) {
    // Stops at the first failure, so ImagePath is not written after a value that could not be
    // stored.
    status = key->WriteValue(name, value);
    if (status != RegistryStatus::Ok) return status;
  }
  return RegistryStatus::Ok;
}

}  // namespace brenmoor::platform
