#include <fstream>
#include <map>
#include <sstream>

#include "Platform/cpuid/processor_info.h"

namespace brenmoor::platform {
namespace {

std::optional<std::string> ReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<unsigned long long> ReadNumber(const std::filesystem::path& path) {
  auto line = ReadLine(path);
  if (!line) return std::nullopt;
  try {
    size_t used = 0;
    unsigned long long value = std::stoull(*line, &used);
    return value;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// "key : value" lines of the first processor block of /proc/cpuinfo.
std::map<std::string, std::string> FirstProcessorBlock(const std::filesystem::path& proc_root) {
  std::map<std::string, std::string> block;
  std::ifstream in(proc_root / "cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty()) {
      if (!block.empty()) break;
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string key = line.substr(0, colon);
    while (!key.empty() && (key.back() == ' ' || key.back() == '\t')) key.pop_back();
    std::string value = line.substr(colon + 1);
    if (!value.empty() && value.front() == ' ') value.erase(0, 1);
    block.emplace(key, value);
  }
  return block;
}

}  // namespace

LinuxProcessorInfo::LinuxProcessorInfo(std::filesystem::path proc_root, std::filesystem::path sys_root)
    : proc_root_(std::move(proc_root)), sys_root_(std::move(sys_root)) {}

std::optional<std::string> LinuxProcessorInfo::ReadIdentifier() const {
  auto block = FirstProcessorBlock(proc_root_);
  auto vendor = block.find("vendor_id");
  auto family = block.find("cpu family");
  auto model = block.find("model");
  auto stepping = block.find("stepping");
  if (vendor == block.end() || family == block.end() || model == block.end() || stepping == block.end()) {
    return std::nullopt;
  }
  // The form Windows keeps for the first processor.
  std::string architecture = vendor->second == "GenuineIntel"   ? "Intel64"
                             : vendor->second == "AuthenticAMD" ? "AMD64"
                                                                : vendor->second;
  return architecture + " Family " + family->second + " Model " + model->second + " Stepping " +
         stepping->second;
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
  auto min_khz = ReadNumber(cpufreq / "cpuinfo_min_freq");
  auto max_khz = ReadNumber(cpufreq / "cpuinfo_max_freq");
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
