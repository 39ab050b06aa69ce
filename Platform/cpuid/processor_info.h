#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

// What the system records about its first processor (the description a
// Windows machine keeps in its processor registry key) and the processor's
// power capabilities.

namespace brenmoor::platform {

// Frequency scaling as a power-capability query reports it.
struct ProcessorPowerCapabilities {
  bool processor_throttle = false;        // the clock can be lowered under load control
  std::uint8_t min_throttle_percent = 0;  // lowest clock as a percentage of the highest
};

class ProcessorInfoSource {
 public:
  virtual ~ProcessorInfoSource() = default;

  // The processor's identifier text in the form "Intel64 Family 6 Model 151
  // Stepping 2" ("AMD64 ..." on AMD); empty when it cannot be read.
  virtual std::optional<std::string> ReadIdentifier() const = 0;

  // The processor's brand text as the system holds it, untrimmed ("Intel(R)
  // Core(TM) i9-13900K"); empty when it cannot be read.
  virtual std::optional<std::string> ReadBrandName() const = 0;

  // Empty when the query fails.
  virtual std::optional<ProcessorPowerCapabilities> ReadPowerCapabilities() const = 0;
};

// Linux: /proc/cpuinfo for the identifier and brand text, cpufreq of the
// first processor in sysfs for the power capabilities. None of them changes
// while the system runs: each object reads them once, at its first use.
class LinuxProcessorInfo final : public ProcessorInfoSource {
 public:
  explicit LinuxProcessorInfo(std::filesystem::path proc_root = "/proc",
                              std::filesystem::path sys_root = "/sys");

  std::optional<std::string> ReadIdentifier() const override;
  std::optional<std::string> ReadBrandName() const override;
  std::optional<ProcessorPowerCapabilities> ReadPowerCapabilities() const override;

 private:
  struct Facts {
    std::optional<std::string> identifier;
    std::optional<std::string> brand_name;
    ProcessorPowerCapabilities power;
  };
  const Facts& Read() const;

  std::filesystem::path proc_root_;
  std::filesystem::path sys_root_;
  mutable std::once_flag read_;
  mutable Facts facts_;
};

// This machine's processor description.
std::shared_ptr<const ProcessorInfoSource> MachineProcessorInfo();

}  // namespace brenmoor::platform
