#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "Platform/runtime/runtime.h"

// Management queries: every instance of a management class as a row of
// named properties, the way the hardware readers ask for the processor, the
// video controllers or the operating system. On Linux each class is computed
// from the kernel's own files (/proc, /sys, /etc/os-release); a class or a
// namespace without such a source answers no rows, and so does a class whose
// source is missing on this machine.

namespace brenmoor::platform {

// The namespaces the callers name. Namespace and class names match without
// regard to ASCII letter case; "/" and "\" are the same separator.
inline constexpr std::string_view kWmiCimv2Namespace = "ROOT\\CIMV2";
inline constexpr std::string_view kWmiWmiNamespace = "ROOT\\WMI";
inline constexpr std::string_view kWmiDcimSysmanNamespace = "ROOT\\dcim\\sysman";

// A property's value. Sizes and counts are unsigned; a text is UTF-8.
using WmiValue = std::variant<std::string, std::uint64_t, std::int64_t, double, bool>;

// One instance: properties in the order the class sets them. A property the
// source could not read is absent rather than zero.
class WmiRow {
 public:
  // Adds the property or replaces its value.
  void Set(std::string_view name, WmiValue value);

  const WmiValue* Find(std::string_view name) const;
  bool Has(std::string_view name) const { return Find(name) != nullptr; }

  // Typed reads; empty when the property is absent or of another kind. A
  // number is read by GetUnsigned when it is whole and not negative, by
  // GetDouble whatever its kind.
  std::optional<std::string> GetString(std::string_view name) const;
  std::optional<std::uint64_t> GetUnsigned(std::string_view name) const;
  std::optional<double> GetDouble(std::string_view name) const;
  std::optional<bool> GetBool(std::string_view name) const;

  const std::vector<std::pair<std::string, WmiValue>>& properties() const { return properties_; }

 private:
  std::vector<std::pair<std::string, WmiValue>> properties_;
};

class Wmi {
 public:
  virtual ~Wmi() = default;

  // Every instance of `class_name` in `wmi_namespace`, e.g.
  // QueryClass(kWmiCimv2Namespace, "Win32_Processor").
  virtual std::vector<WmiRow> QueryClass(std::string_view wmi_namespace,
                                         std::string_view class_name) const = 0;
};

// Where the Linux sources live; tests point them at a fixture tree.
struct WmiRoots {
  std::filesystem::path proc = "/proc";
  std::filesystem::path sys = "/sys";
  std::filesystem::path etc = "/etc";
  // The PCI id database, the first that exists; without one, adapters are
  // named after a small built-in list of makers.
  std::vector<std::filesystem::path> pci_ids = {"/usr/share/misc/pci.ids",
                                                "/usr/share/hwdata/pci.ids"};
};

// Queries answered from the Linux sources below `roots`. `runtime` times
// the host name's re-reads; empty means SystemRuntime().
std::shared_ptr<Wmi> MakeLinuxWmi(WmiRoots roots = {}, std::shared_ptr<Runtime> runtime = {});

// True when the two namespace texts name the same namespace.
bool SameWmiNamespace(std::string_view a, std::string_view b);

}  // namespace brenmoor::platform
