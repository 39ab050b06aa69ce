#include <cctype>
#include <exception>

#include "Core/hardware-monitoring/process-monitoring/process_monitor.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/folder_roles/folder_roles.h"

namespace brenmoor::hardware {
namespace {

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

constexpr std::size_t kNamedServices = 3;

}  // namespace

bool ProcessMonitor::IsSuspiciousSvchostPath(const std::string& path) {
  if (path.empty()) return false;
  const std::string lower = Lower(path);
  if (lower.find("\\system32\\svchost.exe") != std::string::npos ||
      lower.find("\\syswow64\\svchost.exe") != std::string::npos) {
    return false;
  }
  return !(platform::IsInFolderOfRole(lower, platform::FolderRole::kSystem) && lower.ends_with("/svchost.exe"));
}

std::string ProcessMonitor::GetServiceNamesForProcess(std::uint32_t pid) {
  if (!options_.services) return {};
  auto services = options_.services->ServicesOfProcess(pid);
  if (!services) return {};
  std::string names;
  for (std::size_t i = 0; i < services->size() && i < kNamedServices; ++i) {
    if (i > 0) names += ", ";
    names += (*services)[i].name;
  }
  if (services->size() > kNamedServices) {
    names += " +" + std::to_string(services->size() - kNamedServices) + " more";
  }
  return names;
}

std::string ProcessMonitor::GetServiceDetailsForProcess(std::uint32_t pid) {
  if (!options_.services) return {};
  auto services = options_.services->ServicesOfProcess(pid);
  if (!services) return {};
  std::string details;
  auto add = [&](const std::string& line) {
    if (!details.empty()) details += '\n';
    details += line;
  };
  for (const HostedService& service : *services) {
    if (!service.binary_path) continue;
    if (!service.library_path.empty()) {
      add(service.name + ": " + service.library_path);
    } else if (service.binary_path->size() < 11 || service.binary_path->find("svchost.exe") == std::string::npos) {
      add(service.name + ": " + *service.binary_path);
    }
  }
  return details;
}

void ProcessMonitor::NameEntry(ProcessEntry& entry, const platform::ProcessListing& listing) {
  const auto pid = static_cast<std::uint32_t>(listing.identity.pid);
  entry.listed_name = listing.name;
  entry.name = listing.name;
  entry.path.clear();
  std::optional<std::string> image_path = options_.processes->ReadImagePath(listing.identity);
  if (!image_path) return;
  entry.path = *image_path;
  if (Lower(entry.name) != "svchost.exe") return;
  const std::string names = GetServiceNamesForProcess(pid);
  if (!names.empty()) entry.name = "svchost.exe (" + names + ")";
  const std::string details = GetServiceDetailsForProcess(pid);
  if (details.empty()) {
    entry.path = names.empty() ? "svchost.exe (Unable to enumerate services - requires admin rights)"
                               : "Services: " + names + "\n(Unable to retrieve service paths - may require admin rights)";
  } else {
    entry.path = details;
  }
  if (IsSuspiciousSvchostPath(*image_path)) entry.name = "?????? SUSPICIOUS: " + entry.name;
}

void ProcessMonitor::RefreshProcessList() {
  try {
    // Read before the listing, the steady clock first: a process whose start
    // time is later than this boot-clock moment began after the steady one.
    const platform::SteadyTime began = runtime_->SteadyNow();
    const std::optional<std::uint64_t> began_ticks = options_.processes->BootClockTicks();
    auto snapshot = options_.processes->SnapshotProcesses();
    if (!snapshot) {
      BRENMOOR_LOG(Sensors, Error, "[ProcessMonitor::RefreshProcessList] Failed to create process snapshot");
      return;
    }
    const platform::SteadyTime now = runtime_->SteadyNow();
    // New entries are built aside and the kept ones only named, so that a
    // refresh that fails part-way leaves the previous table whole.
    std::unordered_map<std::uint32_t, std::unique_ptr<ProcessEntry>> fresh;
    std::vector<std::uint32_t> kept;
    for (const platform::ProcessListing& listing : *snapshot) {
      // Stopping: the previous table stays whole, as after a failure.
      if (Stopping()) return;
      const auto pid = static_cast<std::uint32_t>(listing.identity.pid);
      if (auto it = processes_.find(pid); it != processes_.end()) {
        // Linux gives a freed pid to the next process at once: an entry is
        // the same process only when its start time matches too.
        ProcessEntry& known = *it->second;
        if (!known.handle || *known.handle == listing.identity) {
          // The same process; one that exec'd another program shows it
          // under a new name, and its path and verdict follow the new
          // program while its processor-time baseline stays.
          if (known.handle && known.listed_name != listing.name) NameEntry(known, listing);
          known.listed_times = listing.cpu_times;
          known.listed_times_at = listing.cpu_times_read_at;
          kept.push_back(pid);
          continue;
        }
      }
      auto entry = std::make_unique<ProcessEntry>();
      entry->name = listing.name;
      entry->listed_name = listing.name;
      entry->parent_pid = listing.parent_pid;
      if (pid == 0) {
        entry->parent_pid = 0;
        entry->last_sample_time = now;
        fresh[pid] = std::move(entry);
        continue;
      }
      entry->handle = listing.identity;
      NameEntry(*entry, listing);
      auto times = options_.processes->ReadCpuTimes(listing.identity);
      if (!times) continue;  // ended meanwhile: tried again at the next refresh
      if (last_refresh_moment_ && listing.identity.start_time > last_refresh_moment_->boot_ticks) {
        // Begun since the last refresh, it has spent all its processor time
        // since then: measured from nothing at that moment, its first figure
        // is its work over the whole interval. From its times now it would
        // show idle until the next refresh, a minute later at the slowest
        // poll, and a build's jobs would never carry the build's load. Only
        // the start time tells: a process missing from the last table may
        // have run then (listed too late, times unreadable), and its earlier
        // work belongs to no interval.
        entry->last_sample_time = last_refresh_moment_->steady;
      } else {
        entry->last_kernel_time = times->kernel;
        entry->last_user_time = times->user;
        entry->last_sample_time = now;
      }
      fresh[pid] = std::move(entry);
    }

    auto interrupts = std::make_unique<ProcessEntry>();
    interrupts->name = "System interrupts";
    interrupts->last_sample_time = now;
    fresh[kInterruptsPid] = std::move(interrupts);

    fresh.reserve(fresh.size() + kept.size());
    for (std::uint32_t pid : kept) fresh[pid] = std::move(processes_.at(pid));
    // What is left of the old table are processes that have ended; their
    // identities hold nothing open and go with it.
    processes_.swap(fresh);
    last_refresh_moment_.reset();
    if (began_ticks) last_refresh_moment_ = RefreshMoment{began, *began_ticks};

    for (auto& [pid, entry] : processes_) {
      if (entry->parent_pid == 0) continue;
      auto parent = processes_.find(entry->parent_pid);
      entry->parent_name = parent == processes_.end() ? "Unknown" : parent->second->name;
    }
  } catch (const std::exception& error) {
    BRENMOOR_LOG(Sensors, Error, std::string("[ProcessMonitor::RefreshProcessList] Exception: ") + error.what());
  } catch (...) {
    BRENMOOR_LOG(Sensors, Error, "[ProcessMonitor::RefreshProcessList] Unknown exception caught");
  }
}

}  // namespace brenmoor::hardware
