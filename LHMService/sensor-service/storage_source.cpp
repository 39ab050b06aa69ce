/*
 * Reports drive temperatures from the hwmon chips named "nvme" and "drivetemp". Each Collect
 * starts a new round of statics_, so that models, and the texts the hwmon helpers read through it,
 * are checked against the current folders once per answer.
 */
#include "LHMService/sensor-service/storage_source.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "LHMService/sensor-service/hwmon_chip.h"
#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::UnderRoot;
using platform::proc_text::NumberBetween;

StorageSource::StorageSource(std::filesystem::path root)
    : root_(std::move(root)), chip_folder_(UnderRoot(root_, "/sys/class/hwmon")) {}

void StorageSource::Collect(SensorReport& report) {
  statics_.BeginRound();
  int drive = 0;
  for (const HwmonChip& chip : ListHwmonChips(chip_folder_, &statics_)) {
    if (chip.name != "nvme" && chip.name != "drivetemp") continue;
    // The chip's device is the NVMe controller or the SCSI disk; both name
    // the model in "model", padded with blanks by some drives.
    std::string hardware = statics_.Read(chip.folder / "device", "model").value_or("");
    if (hardware.empty()) hardware = (chip.name == "nvme" ? "NVMe Drive " : "Drive ") + chip.folder.filename().string();
    // One counter serves both chip kinds: an nvme chip followed by a drivetemp chip gives
    // "/nvme/0/temperature/" and "/drivetemp/1/temperature/".
    const std::string prefix = "/" + chip.name + "/" + std::to_string(drive++) + "/temperature/";

    // Held back until the loop ends, so the drive's main temperature follows its numbered ones
    // whatever the channel order.
    std::optional<HwmonChannel> composite;
    for (const HwmonChannel& channel : ReadHwmonChannels(chip, HwmonKind::Temperature, &statics_)) {
      if (channel.label == "Composite" || (channel.label.empty() && channel.index == 1)) {
        composite = channel;
        continue;
      }
      // NVMe labels its extra sensors "Sensor 1", "Sensor 2", ...
      const auto number = NumberBetween(channel.label, "Sensor ", "");
      // Channel 1 is normally the main reading, so others without a "Sensor N" label count from
      // one less: channel 3 shows as "Temperature #2", while its identifier keeps the 3.
      const int shown = number ? *number : channel.index - 1;
      report.Add(Section::Storage, Sensor{"Temperature", "Temperature #" + std::to_string(shown), hardware,
                                          prefix + std::to_string(channel.index), channel.value});
    }
    if (composite) {
      report.Add(Section::Storage, Sensor{"Temperature", "Temperature", hardware,
                                          prefix + std::to_string(composite->index), composite->value});
    }
  }
}

}  // namespace brenmoor::sensor_service
