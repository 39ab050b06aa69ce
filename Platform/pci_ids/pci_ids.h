#pragma once

#include <cstdint>
#include <filesystem>
#include <istream>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace brenmoor::platform::pci_ids {

// What the database lists for one vendor:device pair.
struct PciNames {
  std::optional<std::string> vendor;  // "NVIDIA Corporation"
  std::optional<std::string> device;  // "AD102 [GeForce RTX 4090]"
};

// The names of `vendor` and its `device` in the text of a pci.ids database.
PciNames FindPciNames(std::istream& database, std::uint16_t vendor, std::uint16_t device);

// The places where distributions install the database, below `root`, in the
// order they are tried.
std::vector<std::filesystem::path> DatabasePaths(const std::filesystem::path& root = "/");

// Names of PCI makers and devices from the first of `candidates` that has
// any content. The database is large and its answers never change while we
// run, so every answer (also "not listed") is kept after the first look-up.
class PciIds {
 public:
  explicit PciIds(std::vector<std::filesystem::path> candidates = DatabasePaths());

  // The database's names alone.
  PciNames Names(std::uint16_t vendor, std::uint16_t device);
  // The maker as the database names it; without it, a short built-in list
  // of the common graphics and virtual machine makers.
  std::optional<std::string> VendorName(std::uint16_t vendor);
  // The device name, database only.
  std::optional<std::string> DeviceName(std::uint16_t vendor, std::uint16_t device);

 private:
  PciNames Scan(std::uint16_t vendor, std::uint16_t device) const;

  std::vector<std::filesystem::path> candidates_;
  std::mutex mutex_;
  std::map<std::pair<std::uint16_t, std::uint16_t>, PciNames> known_;
};

// The everyday names of the common graphics makers ("NVIDIA", "AMD",
// "Intel"), which the readers of adapter names look for.
std::optional<std::string> CommonMakerName(std::uint16_t vendor);

// The maker's short name: a common maker's everyday name, any other the
// database's name without its legal form ("Technical Corp." -> "Technical").
std::string ShortVendorName(std::uint16_t vendor, const std::string& database_name);

// "AD102 [GeForce RTX 4090]" with maker "NVIDIA" -> "NVIDIA GeForce RTX
// 4090": the bracket holds the marketing name where the database has one,
// and the maker goes in front unless the name already starts with it.
std::string ProductName(const std::string& short_vendor, const std::string& device_name);

}  // namespace brenmoor::platform::pci_ids
