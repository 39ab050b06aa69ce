#include "LHMService/sensor-service/hwmon_source.h"

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <tuple>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"
#include "LHMService/sensor-service/board_name.h"
#include "LHMService/sensor-service/cpu_topology.h"
#include "LHMService/sensor-service/hwmon_chip.h"
#include "LHMService/sensor-service/static_attributes.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::FolderEntries;
using platform::proc_text::UnderRoot;
using platform::proc_text::ReadAttribute;
using platform::proc_text::ListNumbered;
using platform::proc_text::NumberBetween;

namespace {

bool IsCpuChip(const std::string& name) { return name == "coretemp" || name == "k10temp" || name == "zenpower"; }

// Chips that the drive and graphics sources read through their devices.
bool IsChipOfOtherSource(const std::string& name) {
  static const std::set<std::string> kNames = {"nvme", "drivetemp", "amdgpu", "radeon", "nouveau", "i915", "xe"};
  return kNames.count(name) != 0;
}

// The kernel names the hwmon mirror of a thermal zone after the zone's type,
// with the characters hwmon does not allow replaced.
std::string MirrorName(std::string_view text) {
  std::string result(text);
  for (char& c : result) {
    if (c == '-' || c == ' ' || c == '*' || c == '\t') c = '_';
  }
  return result;
}

std::set<std::string> MirroredNames(const std::filesystem::path& root, StaticAttributes& statics) {
  std::set<std::string> names;
  for (const auto& zone : ListNumbered(UnderRoot(root, "/sys/class/thermal"), "thermal_zone")) {
    if (auto type = statics.Read(zone, "type")) names.insert(MirrorName(*type));
  }
  for (const std::string& supply :
       FolderEntries(UnderRoot(root, "/sys/class/power_supply")).value_or(std::vector<std::string>{})) {
    names.insert(MirrorName(supply));
  }
  return names;
}

// The maker's name for a Super I/O chip driver's chip name ("nct6798" ->
// "Nuvoton NCT6798"); empty for a chip that is no Super I/O chip.
std::string SuperIoName(const std::string& chip) {
  static const std::pair<const char*, const char*> kMakers[] = {
      {"nct", "Nuvoton"}, {"it8", "ITE"}, {"w83", "Winbond"}, {"f71", "Fintek"}, {"f81", "Fintek"}, {"sch5", "SMSC"},
  };
  const std::string lower = text::ToLower(chip);
  for (const auto& [prefix, maker] : kMakers) {
    if (lower.starts_with(prefix)) return std::string(maker) + " " + text::ToUpper(chip);
  }
  return {};
}

// Temperature inputs whose Super I/O pin names hide what they measure.
std::string BoardTemperatureName(const HwmonChannel& channel) {
  if (channel.label.empty()) return "Temperature #" + std::to_string(channel.index);
  if (channel.label == "SYSTIN") return "System";
  if (channel.label == "CPUTIN") return "CPU";
  if (auto aux = NumberBetween(channel.label, "AUXTIN", "")) return "Auxiliary #" + std::to_string(*aux + 1);
  return channel.label;
}

// The voltage inputs of the Nuvoton NCT67xx family, whose driver gives no
// labels: the rails the chip's fixed pins are wired to.
std::string BoardVoltageName(const std::string& chip, const HwmonChannel& channel) {
  if (!channel.label.empty()) return channel.label;
  if (text::ToLower(chip).starts_with("nct6")) {
    static const std::map<int, const char*> kPins = {
        {0, "Vcore"}, {2, "AVCC"}, {3, "+3.3V"}, {7, "3VSB"}, {8, "VBAT"}, {9, "VTT"},
    };
    if (auto pin = kPins.find(channel.index); pin != kPins.end()) return pin->second;
  }
  return "Voltage #" + std::to_string(channel.index + 1);
}

std::string LabelOr(const HwmonChannel& channel, const std::string& stem) {
  return channel.label.empty() ? stem + " #" + std::to_string(channel.index) : channel.label;
}

}  // namespace

HwmonSource::HwmonSource(std::filesystem::path root)
    : root_(std::move(root)),
      cpu_name_(ReadCpuName(root_)),
      board_name_(ReadBoardName(root_)),
      chip_folder_(UnderRoot(root_, "/sys/class/hwmon")) {
  if (ListHwmonChips(chip_folder_.path()).empty()) {
    BRENMOOR_LOG(Sensors, Debug, "[LHM] No hwmon chips below " + chip_folder_.path().string());
  }
}

bool HwmonSource::HasCpuChip() const {
  const auto chips = ListHwmonChips(chip_folder_.path());
  return std::any_of(chips.begin(), chips.end(), [](const HwmonChip& chip) { return IsCpuChip(chip.name); });
}

void HwmonSource::Collect(SensorReport& report) {
  statics_.BeginRound();
  // One listing serves both passes of an answer.
  std::vector<HwmonChip> chips = ListHwmonChips(chip_folder_, &statics_);
  CollectCpu(chips, report);
  CollectBoard(std::move(chips), report);
}

void HwmonSource::CollectCpu(const std::vector<HwmonChip>& chips, SensorReport& report) {
  std::vector<std::tuple<int, int, double>> cores;  // package, core id, °C
  std::map<int, double> packages;
  std::map<int, double> ccds;
  std::vector<double> control_temperatures;  // one per AMD processor
  int intel_chip = 0;

  for (const HwmonChip& chip : chips) {
    if (!IsCpuChip(chip.name)) continue;
    const auto channels = ReadHwmonChannels(chip, HwmonKind::Temperature, &statics_);
    if (chip.name == "coretemp") {
      // One coretemp chip per package; its core labels count within it.
      int package = intel_chip++;
      for (const auto& channel : channels) {
        if (auto id = NumberBetween(channel.label, "Package id ", "")) package = *id;
      }
      for (const auto& channel : channels) {
        if (auto id = NumberBetween(channel.label, "Package id ", "")) {
          packages[*id] = channel.value;
        } else if (auto core = NumberBetween(channel.label, "Core ", "")) {
          cores.emplace_back(package, *core, channel.value);
        }
      }
      continue;
    }
    // k10temp and zenpower: Tdie is the die temperature; Tctl may carry an
    // offset for fan control, so it only stands in when Tdie is missing.
    std::optional<double> tctl;
    std::optional<double> tdie;
    for (const auto& channel : channels) {
      if (channel.label == "Tdie") {
        tdie = channel.value;
      } else if (channel.label == "Tctl" || (channel.label.empty() && channel.index == 1)) {
        tctl = channel.value;
      } else if (auto ccd = NumberBetween(channel.label, "Tccd", "")) {
        ccds[*ccd] = channel.value;
      }
    }
    if (tdie || tctl) control_temperatures.push_back(tdie ? *tdie : *tctl);
  }

  // The readers take the last processor-wide temperature they see, so the
  // per-core and per-die readings come first and the package ones last.
  int id = 0;
  const auto add = [&](std::string name, double value) {
    report.Add(Section::Cpu,
               Sensor{"Temperature", std::move(name), cpu_name_, "/cpu/0/temperature/" + std::to_string(id++), value});
  };
  std::sort(cores.begin(), cores.end());
  int number = 1;
  for (const auto& core : cores) add("CPU Core #" + std::to_string(number++), std::get<2>(core));
  for (const auto& [ccd, value] : ccds) add("CCD" + std::to_string(ccd) + " (Tdie)", value);
  number = 1;
  for (const auto& [package, value] : packages) {
    add(number == 1 ? "CPU Package" : "CPU Package #" + std::to_string(number), value);
    ++number;
  }
  number = 1;
  for (const double value : control_temperatures) {
    add(number == 1 ? "Core (Tctl/Tdie)" : "Core (Tctl/Tdie) #" + std::to_string(number), value);
    ++number;
  }
}

void HwmonSource::CollectBoard(std::vector<HwmonChip> chips, SensorReport& report) {
  // The zones and supplies are looked at only when a chip could be theirs.
  std::optional<std::set<std::string>> mirrored;
  std::vector<HwmonChip> super_io;
  std::vector<HwmonChip> others;
  for (HwmonChip& chip : chips) {
    if (IsCpuChip(chip.name) || IsChipOfOtherSource(chip.name)) continue;
    if (!mirrored) mirrored = MirroredNames(root_, statics_);
    if (mirrored->count(chip.name) != 0) continue;
    (SuperIoName(chip.name).empty() ? others : super_io).push_back(std::move(chip));
  }
  // The Super I/O chip comes first: the board's readers take the first
  // hardware name of this section as the board's sensor chip.
  for (const auto* group : {&super_io, &others}) {
    for (const HwmonChip& chip : *group) {
      const std::string maker_name = SuperIoName(chip.name);
      const std::string hardware = maker_name.empty() ? board_name_ : maker_name;
      const std::string prefix = (maker_name.empty() ? "/hwmon/" : "/lpc/") + text::ToLower(chip.name) + "/";
      const auto add = [&](const char* type, const char* kind, const HwmonChannel& channel, std::string name) {
        report.Add(Section::Motherboard, Sensor{type, std::move(name), hardware,
                                                prefix + kind + "/" + std::to_string(channel.index), channel.value});
      };
      // One listing of the chip's files serves every kind of channel.
      const std::vector<std::string> files = ListChannelFiles(chip);
      const auto channels = [&](HwmonKind kind) { return ReadHwmonChannels(chip, kind, &statics_, &files); };
      for (const auto& channel : channels(HwmonKind::Voltage)) {
        add("Voltage", "voltage", channel, BoardVoltageName(chip.name, channel));
      }
      for (const auto& channel : channels(HwmonKind::Temperature)) {
        add("Temperature", "temperature", channel, BoardTemperatureName(channel));
      }
      for (const auto& channel : channels(HwmonKind::Fan)) {
        add("Fan", "fan", channel, LabelOr(channel, "Fan"));
      }
      for (const auto& channel : channels(HwmonKind::Pwm)) {
        add("Control", "control", channel, "Fan Control #" + std::to_string(channel.index));
      }
      for (const auto& channel : channels(HwmonKind::Current)) {
        add("Current", "current", channel, LabelOr(channel, "Current"));
      }
      for (const auto& channel : channels(HwmonKind::Power)) {
        add("Power", "power", channel, LabelOr(channel, "Power"));
      }
    }
  }
}

}  // namespace brenmoor::sensor_service
