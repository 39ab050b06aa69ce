#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "Platform/registry/registry.h"

namespace brenmoor::platform {

// A key path below a root, one name per level; empty for the root itself.
using RegistryPath = std::vector<std::string>;

// One key of a tree held in memory. Names are looked up without regard to
// ASCII letter case and kept as first written.
class HiveKey {
 public:
  explicit HiveKey(std::string name = {}) : name_(std::move(name)) {}
  HiveKey(HiveKey&&) = default;
  HiveKey& operator=(HiveKey&&) = default;

  const std::string& name() const { return name_; }

  const RegistryValue* FindValue(std::string_view name) const;
  // Replaces the value's content; an existing value keeps its name's case.
  void SetValue(std::string_view name, RegistryValue value);
  bool RemoveValue(std::string_view name);
  std::vector<std::string> ValueNames() const;

  const HiveKey* FindSubkey(std::string_view name) const;
  HiveKey* FindSubkey(std::string_view name);
  HiveKey& CreateSubkey(std::string_view name);
  bool RemoveSubkey(std::string_view name);
  std::vector<std::string> SubkeyNames() const;

  // Visits values and subkeys in case-insensitive name order.
  template <typename Visit>
  void ForEachValue(Visit visit) const {
    for (const auto& [folded, entry] : values_) visit(entry.name, entry.value);
  }
  template <typename Visit>
  void ForEachSubkey(Visit visit) const {
    for (const auto& [folded, key] : subkeys_) visit(*key);
  }

 private:
  struct NamedValue {
    std::string name;
    RegistryValue value;
  };
  std::string name_;
  std::map<std::string, NamedValue, std::less<>> values_;
  std::map<std::string, std::unique_ptr<HiveKey>, std::less<>> subkeys_;
};

// A whole tree (one root) held in memory.
class Hive {
 public:
  const HiveKey& root() const { return root_; }
  HiveKey& root() { return root_; }

  const HiveKey* Find(const RegistryPath& path) const;
  HiveKey* Find(const RegistryPath& path);
  // Finds the key, creating it and every missing key above it.
  HiveKey& Create(const RegistryPath& path);
  // Removes the key with everything below it. False when it does not exist
  // or is the root.
  bool Delete(const RegistryPath& path);

 private:
  HiveKey root_;
};

// Key and value names are compared in this form.
std::string FoldName(std::string_view name);

// The text form a hive is stored in. Every byte of every name and value
// survives the round trip.
std::string WriteHiveText(const Hive& hive);
// Empty when `text` is not a complete hive text.
std::optional<Hive> ReadHiveText(std::string_view text);

}  // namespace brenmoor::platform
