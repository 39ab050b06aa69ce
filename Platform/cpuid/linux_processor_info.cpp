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

ProcessorPowerCapabilities ReadPowerRange(const std::filesystem::path& sys_root) {
  ProcessorPowerCapabilities caps;
  const auto cpufreq = sys_root / "devices/system/cpu/cpu0/cpufreq";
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

}  // namespace

LinuxProcessorInfo::LinuxProcessorInfo(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

const LinuxProcessorInfo::Facts& LinuxProcessorInfo::Read() const {
  std::call_once(read_, [this] {
    const auto block = FirstProcessorBlock(proc_root_);
    facts_.identifier = proc_text::ProcessorIdentifier(block);
    if (const auto name = block.find("model name"); name != block.end()) facts_.brand_name = name->second;
    facts_.power = ReadPowerRange(sys_root_);
  });
  return facts_;
}

std::optional<std::string> LinuxProcessorInfo::ReadIdentifier() const { return Read().identifier; }

std::optional<std::string> LinuxProcessorInfo::ReadBrandName() const { return Read().brand_name; }

std::optional<ProcessorPowerCapabilities> LinuxProcessorInfo::ReadPowerCapabilities() const { return Read().power; }

std::shared_ptr<const ProcessorInfoSource> MachineProcessorInfo() {
  static const std::shared_ptr<const ProcessorInfoSource> source = std::make_shared<LinuxProcessorInfo>();
  return source;
}

}  // namespace brenmoor::platform
