#include "Platform/cpuid/processor_info.h"

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

// The first processor block of /proc/cpuinfo, values as the kernel wrote
// them: the brand text is handed on untrimmed.
proc_text::CpuinfoBlock FirstProcessorBlock(const std::filesystem::path& proc_root) {
  auto blocks = proc_text::ReadCpuinfoBlocks(proc_root / "cpuinfo", proc_text::CpuinfoValues::kAsWritten);
  if (blocks.empty()) return {};
  return std::move(blocks.front());
}

}  // namespace

LinuxProcessorInfo::LinuxProcessorInfo(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

std::optional<std::string> LinuxProcessorInfo::ReadIdentifier() const {
  return proc_text::ProcessorIdentifier(FirstProcessorBlock(proc_root_));
}

std::optional<std::string> LinuxProcessorInfo::ReadBrandName() const {
  auto block = FirstProcessorBlock(proc_root_);
  auto name = block.find("model name");
  if (name == block.end()) return std::nullopt;
  return name->second;
}

std::optional<ProcessorPowerCapabilities> LinuxProcessorInfo::ReadPowerCapabilities() const {
  ProcessorPowerCapabilities caps;
  const auto cpufreq = sys_root_ / "devices/system/cpu/cpu0/cpufreq";
  auto min_khz = proc_text::ReadNumberFile(cpufreq / "cpuinfo_min_freq");
  auto max_khz = proc_text::ReadNumberFile(cpufreq / "cpuinfo_max_freq");
  // A frequency-scaling driver with a range to scale over is what throttling
  // means here; the lowest clock over the highest is the minimum throttle.
  if (min_khz && max_khz && *max_khz > 0 && *min_khz < *max_khz) {
    caps.processor_throttle = true;
    caps.min_throttle_percent = static_cast<std::uint8_t>(*min_khz * 100 / *max_khz);
  }
  return caps;
}

std::shared_ptr<const ProcessorInfoSource> MachineProcessorInfo() {
  static const std::shared_ptr<const ProcessorInfoSource> source = std::make_shared<LinuxProcessorInfo>();
  return source;
}

}  // namespace brenmoor::platform
