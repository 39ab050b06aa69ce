/*
 * Gathers the readings of one graphics card from its device folder, its hwmon chips and the
 * driver's own files. Collect orders the cards, names each from its PCI ids and tries them in turn
 * until one yields a reading. The small helpers above it turn channel labels and link speeds into
 * the names and numbers that are reported. A value that cannot be read is simply left out, so the
 * set of readings depends on the driver.
 */
#include "LHMService/sensor-service/drm_source.h"

#include <algorithm>
#include <cstdio>
#include <sstream>
#include <vector>

#include "LHMService/sensor-service/hwmon_chip.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttribute;
using platform::proc_text::ReadAttributeInteger;
using platform::proc_text::ListNumbered;

namespace {

constexpr long long kIntel = 0x8086;
constexpr double kBytesPerMegabyte = 1024.0 * 1024.0;

// Keeps the low 16 bits and pads with zeros, so 0x2 becomes "0002".
std::string Hex4(long long value) {
  char text[16];
  std::snprintf(text, sizeof text, "%04llx", value & 0xffff);
  return text;
}

// The readers look for the makers' short names ("NVIDIA", "AMD", "Intel"), and
// a device the database lacks still shows its ids.
std::string AdapterNameFrom(const platform::pci_ids::PciNames& names, std::uint16_t vendor, std::uint16_t device) {
  const std::string vendor_short = platform::pci_ids::ShortVendorName(vendor, names.vendor.value_or(""));
  const std::string device_name = names.device.value_or("");
  if (!device_name.empty()) return platform::pci_ids::ProductName(vendor_short, device_name);
  const std::string ids = "(" + Hex4(vendor) + ":" + Hex4(device) + ")";
  return vendor_short.empty() ? "Graphics Adapter " + ids : vendor_short + " Graphics Adapter " + ids;
}

// An unlabelled channel takes the fallback, which carries its number so that several of them stay
// distinct.
std::string GpuPart(const std::string& label, const std::string& fallback) {
  return label.empty() ? fallback : "GPU " + label;
}

// amdgpu labels its temperatures edge, junction and mem; nouveau has one
// unlabelled temperature, the core's.
std::string GpuTemperatureName(const HwmonChannel& channel) {
  // Temperature channels count from 1, so an unlabelled channel 1 is taken as the core's; an
  // unlabelled channel 2 becomes "GPU Temperature #2".
  if (channel.label == "edge" || (channel.label.empty() && channel.index == 1)) return "GPU Core";
  if (channel.label == "junction") return "GPU Hot Spot";
  if (channel.label == "mem") return "GPU Memory";
  return GpuPart(channel.label, "GPU Temperature #" + std::to_string(channel.index));
}

// amdgpu: vddgfx feeds the graphics core, vddnb the rest of an APU's chip.
std::string GpuVoltageName(const HwmonChannel& channel) {
  // Voltage channels count from 0, unlike temperatures. Hence the test for index 0 here and the
  // added 1 below: an unlabelled channel 2 becomes "GPU Voltage #3".
  if (channel.label == "vddgfx" || (channel.label.empty() && channel.index == 0)) return "GPU Core";
  if (channel.label == "vddnb") return "GPU SoC";
  return GpuPart(channel.label, "GPU Voltage #" + std::to_string(channel.index + 1));
}

// "8.0 GT/s PCIe" -> 3: the transfer rate of each PCI Express generation.
int PcieGeneration(const std::string& speed) {
  double rate = 0;
  // Only the leading number is read and the unit after it is ignored. Text without a number, such
  // as an empty string for an unreadable file, gives 0.
  if (std::sscanf(speed.c_str(), "%lf", &rate) != 1) return 0;
  static const std::pair<double, int> kRates[] = {{2.5, 1}, {5, 2}, {8, 3}, {16, 4}, {32, 5}, {64, 6}};
  for (const auto& [gts, generation] : kRates) {
    // The tolerance avoids an exact comparison of doubles. A rate outside the table falls through
    // to 0, which makes Collect leave out the link readings.
    if (rate > gts - 0.1 && rate < gts + 0.1) return generation;
  }
  return 0;
}

}  // namespace

// Searches the given database text on each call, while DrmSource::AdapterName asks the pci_ids_
// member; both build the name in AdapterNameFrom, so the wording stays the same.
std::string GraphicsAdapterName(const std::string& pci_ids, long long vendor, long long device) {
  std::istringstream database(pci_ids);
  const auto vendor_id = static_cast<std::uint16_t>(vendor);
  const auto device_id = static_cast<std::uint16_t>(device);
  return AdapterNameFrom(platform::pci_ids::FindPciNames(database, vendor_id, device_id), vendor_id, device_id);
}

// The other two members are built from root_, so it must stay declared first.
DrmSource::DrmSource(std::filesystem::path root)
    : root_(std::move(root)),
      card_folder_(UnderRoot(root_, "/sys/class/drm")),
      pci_ids_(platform::pci_ids::DatabasePaths(root_)) {}

std::string DrmSource::AdapterName(long long vendor, long long device) {
  const auto vendor_id = static_cast<std::uint16_t>(vendor);
  const auto device_id = static_cast<std::uint16_t>(device);
  return AdapterNameFrom(pci_ids_.Names(vendor_id, device_id), vendor_id, device_id);
}

void DrmSource::Collect(SensorReport& report) {
  std::vector<std::filesystem::path> cards = ListNumbered(card_folder_, "card");
  // The partition is stable, so each group keeps its listed order: Intel card0, AMD card1 and
  // NVIDIA card2 are tried as card1, card2, card0. A card whose vendor cannot be read counts as
  // non-Intel here and is skipped in the loop.
  std::stable_partition(cards.begin(), cards.end(), [](const std::filesystem::path& card) {
    return ReadAttributeInteger(card / "device" / "vendor").value_or(0) != kIntel;
  });

  for (const auto& card : cards) {
    const auto device = card / "device";
    const auto vendor = ReadAttributeInteger(device / "vendor");
    const auto device_id = ReadAttributeInteger(device / "device");
    if (!vendor || !device_id) continue;
    const std::string hardware = AdapterName(*vendor, *device_id);
    const std::string prefix = "/gpu/" + card.filename().string() + "/";
    // Serves as the next identifier number and as the sign that this card gave a reading. Numbers
    // follow the order of the add calls, so when a reading is absent the later ones move up: an
    // identifier such as "/gpu/card0/3" is not tied to one kind of sensor.
    int id = 0;
    const auto add = [&](const char* type, std::string name, double value) {
      report.Add(Section::Gpu, Sensor{type, std::move(name), hardware, prefix + std::to_string(id++), value});
    };

    // The chips are listed once per card, and the lambda below then joins the channels of one kind
    // from all of them.
    std::vector<HwmonChip> chips = ListHwmonChips(device / "hwmon");
    const auto channels = [&](HwmonKind kind) {
      std::vector<HwmonChannel> all;
      for (const auto& chip : chips) {
        auto more = ReadHwmonChannels(chip, kind);
        all.insert(all.end(), more.begin(), more.end());
      }
      return all;
    };

    for (const auto& channel : channels(HwmonKind::Temperature)) {
      add("Temperature", GpuTemperatureName(channel), channel.value);
    }

    if (auto busy = ReadAttributeInteger(device / "gpu_busy_percent")) add("Load", "GPU Core", static_cast<double>(*busy));
    if (auto busy = ReadAttributeInteger(device / "mem_busy_percent")) {
      add("Load", "GPU Memory Controller", static_cast<double>(*busy));
    }

    bool core_clock = false;
    for (const auto& channel : channels(HwmonKind::Frequency)) {
      if (channel.label == "sclk") {
        core_clock = true;
        add("Clock", "GPU Core", channel.value);
      } else if (channel.label == "mclk") {
        add("Clock", "GPU Memory", channel.value);
      } else {
        add("Clock", GpuPart(channel.label, "GPU Clock #" + std::to_string(channel.index)), channel.value);
      }
    }
    // The driver's frequency files are a fallback for cards without an sclk channel; reading them
    // regardless could report "GPU Core" clock twice. The second path is tried only when the first
    // gives nothing.
    if (!core_clock) {
      auto mhz = ReadAttributeInteger(card / "gt_cur_freq_mhz");
      if (!mhz) mhz = ReadAttributeInteger(card / "gt" / "gt0" / "rps_cur_freq_mhz");
      if (mhz) add("Clock", "GPU Core", static_cast<double>(*mhz));
    }

    for (const auto& channel : channels(HwmonKind::Voltage)) {
      add("Voltage", GpuVoltageName(channel), channel.value);
    }

    // The first power channel is the board's; the readers take the last GPU
    // power they see, so it goes after the others.
    const auto powers = channels(HwmonKind::Power);
    // Starts at 1 because channel 0 of the list is added last. Three channels go out as second,
    // third, first; a single one skips the loop and becomes "GPU Package".
    for (std::size_t i = 1; i < powers.size(); ++i) {
      add("Power", GpuPart(powers[i].label, "GPU Power #" + std::to_string(powers[i].index)), powers[i].value);
    }
    if (!powers.empty()) add("Power", "GPU Package", powers.front().value);

    for (const auto& channel : channels(HwmonKind::Fan)) {
      add("Fan", "GPU Fan " + std::to_string(channel.index), channel.value);
    }
    for (const auto& channel : channels(HwmonKind::Pwm)) {
      add("Control", "GPU Fan " + std::to_string(channel.index), channel.value);
    }

    const auto vram_total = ReadAttributeInteger(device / "mem_info_vram_total");
    const auto vram_used = ReadAttributeInteger(device / "mem_info_vram_used");
    // The sizes are in bytes: a total of 8589934592 is reported as 8192 MB. Without a positive
    // total nothing is added, and without the used size only the total is.
    if (vram_total && *vram_total > 0) {
      add("SmallData", "GPU Memory Total", static_cast<double>(*vram_total) / kBytesPerMegabyte);
      if (vram_used) {
        add("SmallData", "GPU Memory Used", static_cast<double>(*vram_used) / kBytesPerMegabyte);
        add("SmallData", "GPU Memory Free", static_cast<double>(*vram_total - *vram_used) / kBytesPerMegabyte);
      }
    }

    const auto width = ReadAttributeInteger(device / "current_link_width");
    const int generation = PcieGeneration(ReadAttribute(device / "current_link_speed").value_or(""));
    // Width and generation are reported together or not at all.
    if (width && *width > 0 && generation > 0) {
      add("Data", "GPU PCIe Link Width", static_cast<double>(*width));
      add("Data", "GPU PCIe Link Generation", static_cast<double>(generation));
    }
    // One card per reply; see the header for why.
    if (id > 0) break;
  }
}

}  // namespace brenmoor::sensor_service
