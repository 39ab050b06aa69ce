/*
 * Finds hwmon chips below a folder and reads the channels of one kind from a chip, scaled to the
 * units of the reply. Listing settles which folder holds a chip's files, and both the file listing
 * and the channel read then work in that folder. A channel read takes its indices from the file
 * names first and opens the value and label files after that. Nothing is cached here: reuse of
 * names and labels is left to the StaticAttributes a caller may pass.
 */
#include "LHMService/sensor-service/hwmon_chip.h"

#include <set>
#include <string_view>
#include <system_error>

#include "LHMService/sensor-service/static_attributes.h"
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
    // The duty value is in the bare pwmN file, hence the empty suffix; a raw 255 becomes 100
    // percent.
    case HwmonKind::Pwm: return {"pwm", "", "", 100.0 / 255.0};
  }
  // Only a value outside the enumerators gets here. With no default label, a compiler can warn
  // when a new kind lacks its case.
  return {"", "", "", 1.0};
}

std::vector<HwmonChip> ChipsIn(const std::vector<std::filesystem::path>& folders, StaticAttributes* statics) {
  const auto read_name = [statics](const std::filesystem::path& dir) {
    return statics != nullptr ? statics->Read(dir, "name") : ReadAttribute(dir / "name");
  };
  std::vector<HwmonChip> chips;
  for (const auto& path : folders) {
    HwmonChip chip;
    chip.folder = path;
    chip.attributes = path;
    auto name = read_name(path);
    // Drivers of old kernels keep their files on the parent device.
    if (!name) {
      name = read_name(path / "device");
      if (name) chip.attributes = path / "device";
    }
    // An empty name file counts as found, so it does not lead to the device folder; such a chip is
    // dropped here, like one with no name at all.
    if (!name || name->empty()) continue;
    chip.name = *name;
    chips.push_back(std::move(chip));
  }
  return chips;
}

}  // namespace

std::vector<HwmonChip> ListHwmonChips(const std::filesystem::path& folder, StaticAttributes* statics) {
  return ChipsIn(ListNumbered(folder, "hwmon"), statics);
}

std::vector<HwmonChip> ListHwmonChips(platform::proc_text::HeldClassFolder& folder, StaticAttributes* statics) {
  return ChipsIn(ListNumbered(folder, "hwmon"), statics);
}

std::vector<std::string> ListChannelFiles(const HwmonChip& chip) {
  std::vector<std::string> names;
  std::error_code ec;
  std::filesystem::directory_iterator it(chip.attributes, ec);
  // A folder that cannot be opened gives an empty list, and so a chip without channels.
  if (ec) return names;
  for (const auto& entry : it) names.push_back(entry.path().filename().string());
  return names;
}

std::vector<HwmonChannel> ReadHwmonChannels(const HwmonChip& chip, HwmonKind kind, StaticAttributes* statics,
                                            const std::vector<std::string>* files) {
  const KindFiles kind_files = FilesOf(kind);
  std::vector<std::string> listed;
  if (files == nullptr) {
    listed = ListChannelFiles(chip);
    files = &listed;
  }
  // The set merges power1_input and power1_average into one channel 1, and sorts by number, so
  // that channel 10 follows 2.
  std::set<int> indices;
  for (const std::string& name : *files) {
    if (auto index = NumberBetween(name, kind_files.prefix, kind_files.suffix)) indices.insert(*index);
    if (!kind_files.fallback_suffix.empty()) {
      if (auto index = NumberBetween(name, kind_files.prefix, kind_files.fallback_suffix)) indices.insert(*index);
    }
  }
  std::vector<HwmonChannel> channels;
  for (const int index : indices) {
    const std::string stem = std::string(kind_files.prefix) + std::to_string(index);
    auto raw = ReadAttributeInteger(chip.attributes / (stem + std::string(kind_files.suffix)));
    // The fallback also serves when the main file exists but its read fails.
    if (!raw && !kind_files.fallback_suffix.empty()) {
      raw = ReadAttributeInteger(chip.attributes / (stem + std::string(kind_files.fallback_suffix)));
    }
    if (!raw) continue;
    HwmonChannel channel;
    channel.index = index;
    const std::string label_file = stem + "_label";
    channel.label = (statics != nullptr ? statics->Read(chip.attributes, label_file)
                                        : ReadAttribute(chip.attributes / label_file))
                        .value_or("");
    // A temp1_input of 45500 becomes 45.5 °C.
    channel.value = static_cast<double>(*raw) * kind_files.scale;
    channels.push_back(std::move(channel));
  }
  return channels;
}

}  // namespace brenmoor::sensor_service
