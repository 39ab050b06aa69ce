/*
 * Finds a smartctl that runs, asks it about the disk beneath a drive, and turns to the SMART
 * library where smartctl leaves gaps. The constructor does the search and the library's first
 * reads, so a finished provider is ready for ReadDriveSmart. That call turns the drive string into
 * a device node, and QuerySmartctl puts a ladder of questions to the node through RunSmartctl
 * until one succeeds. The program path and the table of refused nodes are shared by these steps
 * without a lock.
 */
#include "Core/hardware-monitoring/storage/smart_data_provider.h"

#include <json/json.h>
#include <sys/stat.h>

#include <cctype>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <system_error>

#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"
#include "Platform/process/captured_run.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;

// Keeps the first character alone, in upper case, so "c", "c:" and "C:\" all become "C:". An empty
// string stays empty. The cast to unsigned char is needed because toupper is undefined for
// negative values.
std::string DriveString(const std::string& drive) {
  if (drive.empty()) return drive;
  return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])))) + ":";
}

bool StartsWith(const std::string& text, const std::string& prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

// The defaults must be filled in before LocateSmartctl, which already runs smartctl with this
// runtime. The library's options take the provider's runtime unless they bring their own.
SmartDataProvider::SmartDataProvider(SmartSources sources) : sources_(std::move(sources)) {
  if (!sources_.runtime) sources_.runtime = platform::SystemRuntime();
  if (!sources_.block_devices) sources_.block_devices = std::make_shared<platform::BlockDevices>();
  if (!sources_.cdi.runtime) sources_.cdi.runtime = sources_.runtime;
  LocateSmartctl();
  // The library is optional: if loading it or reading a disk throws, cdi_reader stays null and
  // smartctl alone answers. The member is set after every disk has been read, so a half-read
  // reader is not kept.
  try {
    auto reader = std::make_unique<CdiSmartReader>(sources_.cdi);
    if (reader->Usable()) {
      for (int i = 0; i < reader->GetDiskCount(); ++i) reader->ReadDisk(i);
      cdi_reader = std::move(reader);
    }
  } catch (...) {
    cdi_reader.reset();
  }
}

SmartDataProvider::~SmartDataProvider() = default;

// The order is the preference: the executable's own folder, its external folder, then the search
// path from left to right.
std::vector<fs::path> SmartDataProvider::SmartctlCandidates() const {
  const fs::path dir = platform::ExecutableFolder();
  std::vector<fs::path> candidates = {dir / "smartctl", dir / "external" / "smartmontools" / "smartctl"};
  std::string search;
  if (sources_.search_path) {
    // A given search path replaces both PATH and the two sbin folders, so a caller can confine the
    // search.
    search = *sources_.search_path;
  } else {
    if (const char* path = std::getenv("PATH")) search = path;
    // With PATH unset this gives ":/usr/sbin:/sbin"; the empty first entry is dropped below, which
    // leaves two folders.
    search += ":/usr/sbin:/sbin";
  }
  std::stringstream folders(search);
  for (std::string folder; std::getline(folders, folder, ':');) {
    if (!folder.empty()) candidates.push_back(fs::path(folder) / "smartctl");
  }
  return candidates;
}

// Takes the first candidate that exists, passes the trust check and answers a scan. The scan names
// no device, so a drive that fails to respond by name does not decide the choice.
bool SmartDataProvider::LocateSmartctl() {
  for (const fs::path& candidate : SmartctlCandidates()) {
    std::error_code error;
    // A folder of the search path given as a relative name would make the
    // working folder choose the program.
    if (!candidate.is_absolute() || !fs::exists(candidate, error) || error) continue;
    // Run as root, so only a program that no other account can replace.
    if (const std::string why = platform::WhyNotTrustedToRun(candidate); !why.empty()) {
      last_error = "Refused to run " + candidate.string() + ": " + why;
      continue;
    }
    // Set before the trial because RunSmartctl starts whatever this member names.
    smartctl_path = candidate.string();
    if (RunSmartctl({"--scan", "--json"}).success) {
      smartctl_available = true;
      return true;
    }
    // After a stop request the trials of the remaining candidates would be ended too, so the
    // search gives up.
    if (sources_.stop.Requested()) break;
  }
  last_error = "No working smartctl.exe found (tried both 64-bit and 32-bit versions)";
  return false;
}

// Runs smartctl once and sorts the outcome. A stop or a time-out sets no_answer, which makes
// QuerySmartctl skip its other questions; the remaining failures leave the next question worth
// asking.
SmartctlResult SmartDataProvider::RunSmartctl(const std::vector<std::string>& arguments) {
  SmartctlResult result;
  if (smartctl_path.empty()) {
    result.error = "smartctl path not set";
    return result;
  }
  platform::CapturedRunOptions options;
  options.arguments = arguments;
  options.timeout = sources_.smartctl_timeout;
  options.max_output_bytes = sources_.smartctl_output_cap;
  options.runtime = sources_.runtime.get();
  options.stop = &sources_.stop;
  const platform::CapturedRun run = platform::RunAndCapture(smartctl_path, options);
  // Tested ahead of the start check, so a stopped run is reported as no answer whatever else the
  // record says.
  if (run.stopped) {
    result.no_answer = true;
    result.error = "smartctl was ended by the stop";
    return result;
  }
  if (!run.started) {
    result.error = "Failed to execute smartctl: " + std::to_string(run.error);
    return result;
  }
  if (run.timed_out) {
    result.no_answer = true;
    result.error = "smartctl did not finish in time";
    return result;
  }
  // Cut-off output is rejected before parsing, since a JSON document without its end cannot be
  // read.
  if (run.output_truncated) {
    result.error = "smartctl output too large";
    return result;
  }
  if (!run.exit || !run.exit->exited) {
    result.error = "smartctl ended abnormally";
    return result;
  }
  const std::string& output = run.output;
  const std::size_t first = output.find_first_not_of(" \t\r\n");
  // Text that is not JSON still counts as success if it is not empty and the exit code is 0. It is
  // wrapped as raw_output for the plain-text question in QuerySmartctl.
  if (first == std::string::npos || output[first] != '{') {
    if (output.empty() || run.exit->code != 0) {
      result.error = "Output is not JSON format";
      return result;
    }
    result.success = true;
    result.document = Json::Value(Json::objectValue);
    result.document["raw_output"] = output;
    return result;
  }
  try {
    Json::CharReaderBuilder builder;
    std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    std::string errors;
    Json::Value document;
    if (!reader->parse(output.data(), output.data() + output.size(), &document, &errors)) {
      result.error = "Failed to parse JSON: " + errors;
      return result;
    }
    result.success = true;
    // For JSON output the status inside the document decides, not the exit code of the process. A
    // document without that field is accepted.
    const Json::Value* smartctl = document.isObject() && document.isMember("smartctl") ? &document["smartctl"] : nullptr;
    if (smartctl && smartctl->isObject() && smartctl->isMember("exit_status")) {
      const Json::Value& status = (*smartctl)["exit_status"];
      // A status that is not an integer counts as 1, a refused command.
      const int value = status.isInt() ? status.asInt() : 1;
      // Status 64 has bits 0 and 1 clear and is an answer. Status 2 fails without being a refusal,
      // while 1 and 3 fail as refusals.
      if (!ExitStatusIsAnswer(value)) {
        result.success = false;
        result.command_refused = (value & 0x1) != 0;
        result.error = "smartctl returned error status: " + std::to_string(value);
      }
    }
    result.document = std::move(document);
  } catch (const std::exception& e) {
    result.error = std::string("Exception parsing JSON: ") + e.what();
  }
  return result;
}

// Device, inode, size and modification time in nanoseconds together tell whether the program file
// was replaced. Nothing is returned if the file cannot be examined, and then no refusal is
// honoured or stored.
std::optional<SmartDataProvider::ProgramStamp> SmartDataProvider::StampOfSmartctl() const {
  struct stat facts {};
  if (smartctl_path.empty() || ::stat(smartctl_path.c_str(), &facts) != 0) return std::nullopt;
  return ProgramStamp{static_cast<std::uint64_t>(facts.st_dev), static_cast<std::uint64_t>(facts.st_ino),
                      static_cast<std::int64_t>(facts.st_size),
                      static_cast<std::int64_t>(facts.st_mtim.tv_sec) * 1'000'000'000 + facts.st_mtim.tv_nsec};
}

// Asks from the fullest question to the narrowest and returns the first success. Without one, the
// record holds just the device name.
DriveSmartInfo SmartDataProvider::QuerySmartctl(const std::string& dev) {
  DriveSmartInfo empty;
  empty.device = dev;
  const std::optional<ProgramStamp> program = StampOfSmartctl();
  const platform::SteadyTime now = sources_.runtime->SteadyNow();
  if (const auto known = refused_.find(dev); known != refused_.end()) {
    // The hour runs from the start of the refused query: after 59 minutes the empty record is
    // returned without a run, at 60 the entry is dropped and the node is asked again.
    if (program && known->second.program == *program && now - known->second.at < kRefusalKept) return empty;
    refused_.erase(known);
  }
  bool answered = true;
  int runs = 0;
  bool all_refused = true;
  // Every question after a run without an answer is skipped: it gives the
  // same failure as the fallbacks would, without their run times.
  const auto ask = [this, &answered, &runs, &all_refused](const std::vector<std::string>& arguments) {
    if (!answered) {
      SmartctlResult skipped;
      skipped.no_answer = true;
      skipped.error = "smartctl gave no answer for this device";
      return skipped;
    }
    SmartctlResult result = RunSmartctl(arguments);
    ++runs;
    // One run that failed in another way, a time-out included, is enough to keep the node out of
    // refused_.
    if (!result.command_refused) all_refused = false;
    if (result.no_answer) answered = false;
    return result;
  };
  if (SmartctlResult r = ask({"-a", "-j", dev}); r.success) return ParseSmartctlJson(r.document);
  if (SmartctlResult r = ask({"-i", "-j", dev}); r.success) return ParseSmartctlJson(r.document);
  const bool nvme = StartsWith(dev, "/dev/nvme");
  // Other nodes get the two questions above and no more.
  if (dev == "/dev/sda" || nvme) {
    SmartctlResult first;
    if (nvme) {
      first = ask({dev, "-d", "nvme", "-j"});
      if (!first.success) first = ask({"-j", dev});
    } else {
      first = ask({"-j", dev});
    }
    if (first.success) {
      const Json::Value& device = first.document.isObject() ? first.document["device"] : Json::Value::nullSingleton();
      const auto text = [&](const char* name) {
        return device.isObject() && device.isMember(name) && device[name].isString() ? device[name].asString() : "";
      };
      if (text("type") == "nvme" || text("type") == "NVMe" || text("protocol") == "NVMe") {
        SmartctlResult extra = ask({dev, "-d", "nvme", "-j"});
        const Json::Value* extra_device = extra.success && extra.document.isObject() && extra.document["device"].isObject()
                                              ? &extra.document["device"]
                                              : nullptr;
        if (extra_device && extra_device->isMember("model_name")) {
          first.document["model_name"] = (*extra_device)["model_name"];
        } else {
          // ReadDriveSmart compares against this exact text to decide whether the library should
          // supply a better name, so the two must stay equal.
          first.document["model_name"] = "NVMe SSD";
        }
      }
      return ParseSmartctlJson(first.document);
    }
    if (SmartctlResult r = ask({"-a", "-j", "-d", "nvme", dev}); r.success) {
      return ParseSmartctlJson(r.document);
    }
    // Asked without -j, so the answer is expected as plain text under raw_output.
    if (SmartctlResult r = ask({"-a", dev}); r.success) {
      if (r.document.isMember("raw_output")) {
        const std::string output = r.document["raw_output"].asString();
        Json::Value marked(Json::objectValue);
        marked["nvme_detected_from_text"] = true;
        marked["device"]["name"] = dev;
        const std::size_t label = output.find("Model Number:");
        const std::size_t end = label == std::string::npos ? label : output.find('\n', label);
        if (end != std::string::npos) {
          // 13 is the length of "Model Number:". A line "Model Number:   ABC 1" followed by a
          // carriage return yields "ABC 1" after both trims; a value of blanks alone becomes
          // empty.
          std::string model = output.substr(label + 13, end - label - 13);
          model.erase(0, model.find_first_not_of(" \t"));
          model.erase(model.find_last_not_of(" \t\r") + 1);
          marked["model_name"] = model;
        }
        return ParseSmartctlJson(marked);
      }
      return ParseSmartctlJson(r.document);
    }
  }
  // Asked again only after the program changed or the time is up.
  if (runs > 0 && all_refused && program) refused_[dev] = Refusal{*program, now};
  return empty;
}

// Compares in the "C:" form and stops at the first matching volume, even when its disk cannot be
// described.
std::string SmartDataProvider::DeviceNodeForDrive(const std::string& drive) const {
  const std::string wanted = DriveString(drive);
  for (const platform::MountedVolume& volume : sources_.block_devices->ListVolumes()) {
    if (volume.drive != wanted) continue;
    if (const auto disk = sources_.block_devices->DescribeDisk(volume.disk)) return disk->device_node;
    return "";
  }
  return "";
}

DriveSmartInfo SmartDataProvider::ReadDriveSmart(const std::string& drive) {
  DriveSmartInfo result;
  result.device = drive;
  const std::string node = DeviceNodeForDrive(drive);
  // Without a node the library is not consulted either.
  if (node.empty()) return result;
  // Only the drive's own device node is asked: a guessed name that does not
  // exist would cost a failing run every time the cache refreshes.
  for (const std::string& candidate : {node}) {
    DriveSmartInfo r = QuerySmartctl(candidate);
    // An NVMe disk is accepted even without SMART data, since the library may still fill in its
    // model below.
    if (r.smart_available || r.is_nvme) {
      result = std::move(r);
      break;
    }
    if (!r.model.empty() && result.model.empty()) result = std::move(r);
  }
  // Callers get the drive string back, "C:" rather than "/dev/sda".
  if (result.device.empty() || StartsWith(result.device, "/dev/")) result.device = drive;
  if (result.is_nvme && cdi_reader && cdi_reader->Usable() && (result.model.empty() || result.model == "NVMe SSD")) {
    DriveSmartInfo t = cdi_reader->FindDisk(drive);
    if (!t.model.empty() && t.is_nvme) {
      // The library's record replaces the whole result, so the device name is saved first and put
      // back.
      const std::string device = result.device;
      result = std::move(t);
      result.device = device;
    }
  }
  // Last resort when smartctl gave neither SMART data nor a model. Here the library's disk need
  // not be NVMe.
  if (!result.smart_available && result.model.empty() && cdi_reader && cdi_reader->Usable()) {
    DriveSmartInfo t = cdi_reader->FindDisk(drive);
    if (!t.model.empty()) {
      result = std::move(t);
      result.device = drive;
    }
  }
  return result;
}

}  // namespace brenmoor::hardware
