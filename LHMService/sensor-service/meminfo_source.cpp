/*
 * Turns one read of /proc/meminfo into load and size readings for physical memory and for memory
 * and swap together. Used memory is derived from the total and what is available, and the swap
 * figures are then added on top. The object keeps only its root folder, so each round stands
 * alone.
 */
#include "LHMService/sensor-service/meminfo_source.h"

#include <algorithm>
#include <map>
#include <string>
#include <utility>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ParseKeyNumbers;
using platform::proc_text::ReadFile;

namespace {

constexpr const char* kHardware = "Generic Memory";
constexpr double kKibPerGib = 1024.0 * 1024.0;

}  // namespace

MeminfoSource::MeminfoSource(std::filesystem::path root) : root_(std::move(root)) {}

void MeminfoSource::Collect(SensorReport& report) {
  constexpr std::string_view kKeys[] = {"MemTotal", "MemAvailable", "MemFree",  "Buffers",
                                        "Cached",   "SwapTotal",    "SwapFree"};
  // An unreadable file is parsed as empty text, which leaves the total at 0 and ends the round
  // without readings.
  const auto kib = ParseKeyNumbers(ReadFile(UnderRoot(root_, "/proc/meminfo")).value_or(""), kKeys);
  const auto get = [&](const char* key) {
    const auto it = kib.find(key);
    // A missing key counts as 0, so without swap lines the virtual figures equal the physical
    // ones.
    return it == kib.end() ? 0.0 : static_cast<double>(it->second);
  };
  const double total = get("MemTotal");
  // This also protects the divisions below, since virtual_total is never less than total.
  if (total <= 0) return;
  // Kernels before 3.14 have no MemAvailable; what can be freed at once is
  // then the free memory and the caches.
  const double available = kib.count("MemAvailable") != 0 ? get("MemAvailable")
                                                          : get("MemFree") + get("Buffers") + get("Cached");
  const double used = std::max(0.0, total - available);
  const double virtual_total = total + get("SwapTotal");
  const double virtual_used = used + std::max(0.0, get("SwapTotal") - get("SwapFree"));

  const auto add = [&](const char* type, const char* name, const char* id, double value) {
    report.Add(Section::Memory, Sensor{type, name, kHardware, id, value});
  };
  // With 16777216 KiB in total and 4194304 available, this gives 12 GiB used and a load of 75
  // percent.
  add("Data", "Memory Used", "/ram/data/0", used / kKibPerGib);
  add("Data", "Memory Available", "/ram/data/1", available / kKibPerGib);
  add("Load", "Memory", "/ram/load/0", 100.0 * used / total);
  add("Data", "Virtual Memory Used", "/ram/data/2", virtual_used / kKibPerGib);
  add("Data", "Virtual Memory Available", "/ram/data/3", (virtual_total - virtual_used) / kKibPerGib);
  add("Load", "Virtual Memory", "/ram/load/1", 100.0 * virtual_used / virtual_total);
}

}  // namespace brenmoor::sensor_service
