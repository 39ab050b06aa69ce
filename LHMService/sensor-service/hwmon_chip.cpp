#include "LHMService/sensor-service/hwmon_chip.h"

#include <set>
#include <string_view>
#include <system_error>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::ReadAttribute;
using platform::proc_text::ReadAttributeInteger;
using platform::proc_text::ListNumbered;
using platform::proc_text::NumberBetween;

namespace {

struct KindFiles {
  std::string_view prefix;
  std::string_view suffix;
  std::string_view fallback_suffix;  // read when the main file is missing
  double scale;                      // kernel unit to reply unit
};

KindFiles FilesOf(HwmonKind kind) {
  switch (kind) {
    case HwmonKind::Temperature: return {"temp", "_input", "", 1e-3};
    case HwmonKind::Fan: return {"fan", "_input", "", 1.0};
    case HwmonKind::Voltage: return {"in", "_input", "", 1e-3};
    case HwmonKind::Current: return {"curr", "_input", "", 1e-3};
    // Some drivers (amdgpu before 6.x among them) only give the average.
    case HwmonKind::Power: return {"power", "_input", "_average", 1e-6};
    case HwmonKind::Frequency: return {"freq", "_input", "", 1e-6};
    case HwmonKind::Pwm: return {"pwm", "", "", 100.0 / 255.0};
  }
  return {"", "", "", 1.0};
}

}  // namespace

std::vector<HwmonChip> ListHwmonChips(const std::filesystem::path& folder) {
  std::vector<HwmonChip> chips;
  for (const auto& path : ListNumbered(folder, "hwmon")) {
    HwmonChip chip;
    chip.folder = path;
    chip.attributes = path;
    auto name = ReadAttribute(path / "name");
    // Drivers of old kernels keep their files on the parent device.
    if (!name) {
      name = ReadAttribute(path / "device" / "name");
      if (name) chip.attributes = path / "device";
    }
    if (!name || name->empty()) continue;
    chip.name = *name;
    chips.push_back(std::move(chip));
  }
  return chips;
}

std::vector<HwmonChannel> ReadHwmonChannels(const HwmonChip& chip, HwmonKind kind) {
  const KindFiles files = FilesOf(kind);
  std::set<int> indices;
  std::error_code ec;
  std::filesystem::directory_iterator it(chip.attributes, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (auto index = NumberBetween(name, files.prefix, files.suffix)) indices.insert(*index);
    if (!files.fallback_suffix.empty()) {
      if (auto index = NumberBetween(name, files.prefix, files.fallback_suffix)) indices.insert(*index);
    }
  }
  std::vector<HwmonChannel> channels;
  for (const int index : indices) {
    const std::string stem = std::string(files.prefix) + std::to_string(index);
    auto raw = ReadAttributeInteger(chip.attributes / (stem + std::string(files.suffix)));
    if (!raw && !files.fallback_suffix.empty()) {
      raw = ReadAttributeInteger(chip.attributes / (stem + std::string(files.fallback_suffix)));
    }
    if (!raw) continue;
    HwmonChannel channel;
    channel.index = index;
    channel.label = ReadAttribute(chip.attributes / (stem + "_label")).value_or("");
    channel.value = static_cast<double>(*raw) * files.scale;
    channels.push_back(std::move(channel));
  }
  return channels;
}

}  // namespace brenmoor::sensor_service
