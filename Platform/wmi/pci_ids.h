#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmoor::platform::wmi_detail {

// Names of PCI makers and devices from the system's PCI id database. The
// database is large and its answers never change while we run, so every
// answer (also "not listed") is kept after the first look-up.
class PciIds {
 public:
  explicit PciIds(std::vector<std::filesystem::path> candidates);

  // The maker as the database names it ("NVIDIA Corporation"); without a
  // database, a short built-in list of the common graphics makers.
  std::optional<std::string> VendorName(std::uint16_t vendor);
  // The device name ("AD102 [GeForce RTX 4090]"), database only.
  std::optional<std::string> DeviceName(std::uint16_t vendor, std::uint16_t device);

 private:
  struct Entry {
    std::optional<std::string> vendor;
    std::optional<std::string> device;
  };
  Entry Scan(std::uint16_t vendor, std::uint16_t device) const;

  std::vector<std::filesystem::path> candidates_;
  std::mutex mutex_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, Entry> known_;
};

// The maker's everyday name for the adapter name ("NVIDIA", "AMD", "Intel");
// the database's text when it is none of the common makers.
std::string ShortVendorName(std::uint16_t vendor, const std::string& database_name);

}  // namespace brenmoor::platform::wmi_detail
