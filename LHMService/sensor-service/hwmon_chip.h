#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "Platform/proc_text/proc_text.h"

// Reading the channels of one hwmon chip (/sys/class/hwmon/hwmonN, or the
// hwmon folder below a graphics card or a drive).

namespace brenmoor::sensor_service {

struct HwmonChip {
  std::filesystem::path folder;      // hwmonN
  std::filesystem::path attributes;  // where the channel files are
  std::string name;                  // the chip's "name" file
};

class StaticAttributes;

// The chips in a folder of hwmonN entries, in numeric order. With `statics`,
// each chip's name is read once per chip (see StaticAttributes).
std::vector<HwmonChip> ListHwmonChips(const std::filesystem::path& folder, StaticAttributes* statics = nullptr);
std::vector<HwmonChip> ListHwmonChips(platform::proc_text::HeldClassFolder& folder, StaticAttributes* statics);

// The names of the files where a chip's channel files are, for reading
// several kinds of channels from one listing.
std::vector<std::string> ListChannelFiles(const HwmonChip& chip);

enum class HwmonKind { Temperature, Fan, Voltage, Current, Power, Frequency, Pwm };

struct HwmonChannel {
  int index = 0;      // N of tempN_input, fanN_input, inN_input, pwmN, ...
  std::string label;  // the channel's _label file; empty when it has none
  double value = 0;   // in °C, RPM, V, A, W, MHz or percent
};

// Every readable channel of `kind`, in channel order, converted from the
// kernel's units (millidegrees, millivolts, milliamperes, microwatts, hertz,
// PWM duty 0-255) to the reply's. A channel whose read fails is left out.
// With `statics`, the labels are read once per chip; with `files`, the chip's
// folder is not listed again.
std::vector<HwmonChannel> ReadHwmonChannels(const HwmonChip& chip, HwmonKind kind,
                                            StaticAttributes* statics = nullptr,
                                            const std::vector<std::string>* files = nullptr);

}  // namespace brenmoor::sensor_service
