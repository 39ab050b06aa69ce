#include "LHMService/sensor-service/rapl_source.h"

#include <algorithm>
#include <utility>

#include "LHMService/sensor-service/cpu_topology.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttribute;
using platform::proc_text::ReadAttributeInteger;
using platform::proc_text::NumberBetween;

namespace {

// The sensor name of a zone, from its "name" file and the package number in
// its folder name ("intel-rapl:1:0" belongs to package 1). Empty for zones
// that are not the processor's (psys, the whole platform).
std::string ZoneName(const std::string& kind, int package) {
  const std::string suffix = package > 0 ? " #" + std::to_string(package + 1) : "";
  if (kind.starts_with("package-")) return "CPU Package" + suffix;
  if (kind == "core") return "CPU Cores" + suffix;
  if (kind == "uncore") return "CPU Graphics" + suffix;
  if (kind == "dram") return "CPU Memory" + suffix;
  return {};
}

}  // namespace

RaplSource::RaplSource(std::filesystem::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)), cpu_name_(ReadCpuName(root_)) {
  std::vector<std::pair<std::string, Zone>> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(UnderRoot(root_, "/sys/class/powercap"), ec)) {
    // "intel-rapl-mmio:*" repeats the package zone through another interface.
    const std::string folder = entry.path().filename().string();
    if (!folder.starts_with("intel-rapl:")) continue;
    const std::string kind = ReadAttribute(entry.path() / "name").value_or("");
    const std::string numbers = folder.substr(std::string("intel-rapl:").size());
    const auto package = NumberBetween(numbers.substr(0, numbers.find(':')), "", "");
    if (!package) continue;
    Zone zone;
    zone.folder = entry.path();
    zone.name = ZoneName(kind, *package);
    zone.package = kind.starts_with("package-");
    if (zone.name.empty()) continue;
    // The readers take the last processor power they see: packages go last.
    found.emplace_back((zone.package ? "1" : "0") + folder, std::move(zone));
  }
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  const auto now = clock_();
  for (auto& item : found) {
    Sample(item.second, now);
    zones_.push_back(std::move(item.second));
  }
}

bool RaplSource::Sample(Zone& zone, std::chrono::steady_clock::time_point now) {
  const auto energy = ReadAttributeInteger(zone.folder / "energy_uj");
  if (!energy || *energy < 0) return false;
  const auto current = static_cast<unsigned long long>(*energy);
  if (zone.sampled) {
    if (now - zone.previous_time < kMinRateInterval) return true;
    unsigned long long used;
    if (current >= zone.previous_energy) {
      used = current - zone.previous_energy;
    } else {
      // The counter wrapped around at max_energy_range_uj.
      const auto range = ReadAttributeInteger(zone.folder / "max_energy_range_uj");
      if (!range || static_cast<unsigned long long>(*range) < zone.previous_energy) {
        zone.previous_energy = current;
        zone.previous_time = now;
        return true;
      }
      used = static_cast<unsigned long long>(*range) - zone.previous_energy + current;
    }
    const double seconds = std::chrono::duration<double>(now - zone.previous_time).count();
    zone.watts = static_cast<double>(used) / 1e6 / seconds;
  }
  zone.previous_energy = current;
  zone.previous_time = now;
  zone.sampled = true;
  return true;
}

void RaplSource::Collect(SensorReport& report) {
  const auto now = clock_();
  for (std::size_t i = 0; i < zones_.size(); ++i) {
    Zone& zone = zones_[i];
    // A zone that cannot be read this round is left out; it must not hold
    // the whole section back.
    if (!Sample(zone, now)) continue;
    if (!zone.watts) {
      report.MarkInitializing(Section::Cpu);
      continue;
    }
    report.Add(Section::Cpu, Sensor{"Power", zone.name, cpu_name_, "/cpu/0/power/" + std::to_string(i), *zone.watts});
  }
}

}  // namespace brenmoor::sensor_service
