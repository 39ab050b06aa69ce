#include "Core/database/smart_collection.h"

#include <algorithm>
#include <set>
#include <string>

#include "Core/shared-utils/src/config/config_manager.h"

namespace Brenmoor::Database {
namespace {

using brenmoor::hardware::CdiSmartReader;
using brenmoor::hardware::DriveSmartInfo;
using brenmoor::hardware::SmartAttributeInfo;
using brenmoor::hardware::SmartDataProvider;

struct SmartctlDriveMatch {
  std::string drive;
  std::string serial_number;
  std::string device_model;
};

void FillCommon(DiskSmartData& record, const DriveSmartInfo& reading) {
  record.device_model = reading.model;
  record.serial_number = reading.serial_number;
  record.temperature_celsius = static_cast<int>(reading.temperature_celsius);
  record.power_on_hours = static_cast<int>(reading.power_on_hours);
  record.power_cycles = static_cast<int>(reading.power_cycles);
  // A disk that gave no verdict is of unknown health, not a failed one.
  if (reading.smart_health_known) {
    record.health_status = reading.smart_passed ? "Good" : "Bad";
    record.health_percentage = reading.smart_passed ? 100 : 0;
  }
  for (const auto& attribute : reading.attributes) {
    DiskSmartData::Attribute out;
    out.id = attribute.id;
    out.name = attribute.name;
    out.current_value = static_cast<int>(attribute.current_value);
    out.worst_value = static_cast<int>(attribute.worst_value);
    out.threshold = static_cast<int>(attribute.threshold);
    out.raw_value = static_cast<std::uint32_t>(attribute.raw_value & 0xFFFFFFFFULL);
    record.attributes.push_back(std::move(out));
  }
}

void NameLibraryDisks(std::vector<DiskSmartData>& records, SmartDataProvider& provider) {
  std::vector<SmartctlDriveMatch> matches;
  for (char letter = 'C'; letter <= 'Z'; ++letter) {
    const std::string drive = std::string(1, letter) + ":";
    try {
      const DriveSmartInfo reading = provider.ReadDriveSmart(drive);
      if (reading.smart_available && (!reading.serial_number.empty() || !reading.model.empty())) {
        matches.push_back({drive, reading.serial_number, reading.model});
      }
    } catch (...) {
      // This letter stays unmatched; the others are still read.
    }
  }
  // Each letter names one record: two disks of one model without serial
  // numbers must not both become the same drive.
  std::set<std::string> given;
  for (DiskSmartData& record : records) {
    const SmartctlDriveMatch* found = nullptr;
    for (const auto& match : matches) {
      if (!given.count(match.drive) && !record.serial_number.empty() && !match.serial_number.empty() &&
          match.serial_number == record.serial_number) {
        found = &match;
        break;
      }
    }
    if (!found && !record.device_model.empty()) {
      for (const auto& match : matches) {
        if (!given.count(match.drive) && !match.device_model.empty() && match.device_model == record.device_model) {
          found = &match;
          break;
        }
      }
    }
    if (found) {
      record.drive_letter = found->drive;
      given.insert(found->drive);
    }
  }
}

}  // namespace

std::vector<DiskSmartData> CollectDiskSmartData(const SmartCollectionSources& sources) {
  const auto smartctl_enabled = [&] {
    return sources.smartctl_enabled ? sources.smartctl_enabled()
                                    : Brenmoor::ConfigManager::GetInstance().GetSnapshot().enableSmartctl;
  };
  const auto make_provider = [&] {
    return sources.make_provider ? sources.make_provider() : std::make_unique<SmartDataProvider>();
  };
  std::vector<DiskSmartData> records;
  std::unique_ptr<CdiSmartReader> reader =
      sources.make_library_reader ? sources.make_library_reader() : std::make_unique<CdiSmartReader>();
  if (reader && reader->Usable()) {
    const int count = reader->GetDiskCount();
    for (int i = 0; i < count; ++i) {
      const DriveSmartInfo reading = reader->ReadDisk(i);
      DiskSmartData record;
      record.drive_letter = "Disk" + std::to_string(i);
      FillCommon(record, reading);
      // The library gives no sector counters or wear figures: they stay
      // unknown rather than zero and a full life.
      records.push_back(std::move(record));
    }
    if (smartctl_enabled()) {
      try {
        auto provider = make_provider();
        if (provider && provider->LocateSmartctl() && provider->smartctl_available) NameLibraryDisks(records, *provider);
      } catch (...) {
        // The library records stand as they are.
      }
    }
    return records;
  }
  if (!smartctl_enabled()) return records;
  auto provider = make_provider();
  if (!provider || !provider->LocateSmartctl() || !provider->smartctl_available) return records;
  for (const char* drive : {"C:", "D:", "E:", "F:"}) {
    DriveSmartInfo reading;
    try {
      reading = provider->ReadDriveSmart(drive);
    } catch (...) {
      break;
    }
    if (!reading.smart_available) continue;
    DiskSmartData record;
    record.drive_letter = drive;
    FillCommon(record, reading);
    record.reallocated_sectors = static_cast<int>(reading.reallocated_sectors);
    record.pending_sectors = static_cast<int>(reading.pending_sectors);
    record.uncorrectable_errors = static_cast<int>(reading.uncorrectable_sectors);
    // smartctl gives a CRC count only as an ATA attribute and a drive's
    // life only in the NVMe health log; what the drive did not report stays
    // unknown instead of a clean zero and a full life.
    const bool reports_crc = std::any_of(reading.attributes.begin(), reading.attributes.end(),
                                         [](const SmartAttributeInfo& attribute) { return attribute.id == 199; });
    if (reports_crc) record.crc_errors = static_cast<int>(reading.crc_error_count);
    if (reading.is_nvme) record.ssd_life_left = 100 - std::min<int>(reading.percentage_used, 100);
    records.push_back(std::move(record));
  }
  return records;
}

}  // namespace Brenmoor::Database

std::vector<Brenmoor::Database::DiskSmartData> CollectDiskSmartData() {
  return Brenmoor::Database::CollectDiskSmartData(Brenmoor::Database::SmartCollectionSources{});
}
