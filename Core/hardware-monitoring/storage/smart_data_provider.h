#pragma once

#include <json/value.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/smart_record.h"
#include "Core/hardware-monitoring/storage/cdi_smart_reader.h"
#include "Platform/block_devices/block_devices.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

struct SmartctlResult {
  bool success = false;
  // The tool gave no answer at all: it ran into its time-out or was ended by
  // the stop request.
  bool no_answer = false;
  // smartctl could not take its command line for the device (exit-status
  // bit 0): a device node whose type it cannot tell gets the same refusal
  // at every run of the same program.
  bool command_refused = false;
  std::string error;
  Json::Value document;  // parsed output, or {"raw_output": text}
};

// Where the provider finds smartctl, the SMART library and the drives.
// Unset members take this machine's.
struct SmartSources {
  // Folders searched for "smartctl" after the executable's folder and its
  // external/smartmontools; unset: the PATH of this process, then /usr/sbin
  // and /sbin (smartmontools installs there, off an ordinary user's PATH).
  // Relative folders are skipped, and a program is run only when no other
  // account can replace it or a folder above it.
  std::optional<std::string> search_path;
  std::shared_ptr<const platform::BlockDevices> block_devices;
  CdiLibraryOptions cdi;
  // One smartctl run, start to reaping.
  std::chrono::milliseconds smartctl_timeout{30000};
  std::size_t smartctl_output_cap = 4 * 1024 * 1024;
  std::shared_ptr<platform::Runtime> runtime;
  // Once requested, a run in progress is ended and no new one starts.
  platform::StopSignal stop;
};

// The SMART data of the drive behind a drive string, from smartctl or the
// SMART library. One thread at a time. A drive whose smartctl run gives no
// answer is not asked again in that read: a tool that hangs on a device
// would hang on the fallback questions too. A device node for which every
// question was refused as a command smartctl cannot take (a virtual disk
// whose type it cannot tell) gives no SMART data, and is not asked again
// while the same smartctl program is installed, for up to kRefusalKept:
// each refused run costs a start of smartctl, tens of milliseconds of CPU,
// every minute for an answer that cannot change.
class SmartDataProvider {
 public:
  static constexpr std::chrono::hours kRefusalKept{1};

  explicit SmartDataProvider(SmartSources sources = {});
  ~SmartDataProvider();

  bool LocateSmartctl();
  DriveSmartInfo ReadDriveSmart(const std::string& drive);
  // The device node of the whole disk beneath a drive ("/dev/vda"); empty
  // when the drive is not a mounted block device.
  std::string DeviceNodeForDrive(const std::string& drive) const;

  DriveSmartInfo QuerySmartctl(const std::string& device);
  SmartctlResult RunSmartctl(const std::vector<std::string>& arguments);

  static DriveSmartInfo ParseSmartctlJson(const Json::Value& document);
  static void ParseDeviceInfo(const Json::Value& device, DriveSmartInfo& info);
  static void ParseAtaAttributes(const Json::Value& attributes, DriveSmartInfo& info);
  static void ParseDeviceStatistics(const Json::Value& document, DriveSmartInfo& info);
  static void ParseNvmeHealthLog(const Json::Value& log, DriveSmartInfo& info);
  // The exit-status rule: a run fails only when smartctl could not parse
  // its command line or open the device (bits 0 and 1).
  static bool ExitStatusIsAnswer(int status) { return (status & 0x3) == 0; }

  bool smartctl_available = false;
  std::string smartctl_path;
  std::string last_error;
  std::unique_ptr<CdiSmartReader> cdi_reader;

 private:
  // The installed smartctl as a file: a replaced program may know more
  // device types.
  struct ProgramStamp {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::int64_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const ProgramStamp&) const = default;
  };
  struct Refusal {
    ProgramStamp program;
    platform::SteadyTime at;
  };

  std::vector<std::filesystem::path> SmartctlCandidates() const;
  std::optional<ProgramStamp> StampOfSmartctl() const;

  SmartSources sources_;
  std::map<std::string, Refusal> refused_;  // by device node
};

}  // namespace brenmoor::hardware
