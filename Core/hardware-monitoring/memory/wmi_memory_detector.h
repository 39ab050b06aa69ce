#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "Core/hardware-monitoring/records/memory_info.h"
#include "Platform/wmi/wmi.h"

// Lists the installed memory modules through the physical-memory management
// class, with display texts for maker, part number, memory type, speeds,
// capacity, serial number, form factor, bank label and voltage, and sums the
// list up into the memory record. The hardware monitor runs it once, while
// it is being built; nothing here is on the telemetry path.

namespace brenmoor::hardware {

class WMIMemoryDetector {
 public:
  explicit WMIMemoryDetector(std::shared_ptr<const platform::Wmi> wmi);
  ~WMIMemoryDetector();

  WMIMemoryDetector(const WMIMemoryDetector&) = delete;
  WMIMemoryDetector& operator=(const WMIMemoryDetector&) = delete;

  // True when the detector has a management source to ask.
  bool Initialize();
  // One module per instance of the class, in the order the source gives
  // them; empty when there is no source or no module.
  std::vector<MemoryModuleInfo> DetectMemoryModules();
  // Detects the modules and writes the list and its summary into `info`;
  // false, with `info` untouched, when there is no module.
  bool FillMemoryInfo(MemoryInfo& info);
  // Lets go of the source until the next Initialize.
  void Cleanup();

  // Property readers. A property that is absent or of another kind gives
  // "Unknown" (texts, trimmed of blanks and line breaks; an empty text is
  // "Unknown" too) or 0 (numbers). A 64-bit size may come as decimal text;
  // text that is no decimal number, or one beyond 64 bits, is 0.
  static std::string GetStringProperty(const platform::WmiRow& row, std::string_view name);
  static std::uint32_t GetUInt32Property(const platform::WmiRow& row, std::string_view name);
  static std::uint16_t GetUInt16Property(const platform::WmiRow& row, std::string_view name);
  static std::uint64_t GetUInt64Property(const platform::WmiRow& row, std::string_view name);

  // One module from one instance; `module_number` counts from 1.
  static MemoryModuleInfo BuildModule(const platform::WmiRow& row, std::int32_t module_number);

 private:
  std::shared_ptr<const platform::Wmi> wmi_;
  bool initialized_ = false;
};

}  // namespace brenmoor::hardware
