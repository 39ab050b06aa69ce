#include "Core/hardware-monitoring/process-monitoring/executable_checks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <utility>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/folder_roles/folder_roles.h"
#include "Platform/process/unique_fd.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// Looks at what `path` names without opening it: an O_PATH descriptor opens
// nothing (no device driver runs, no fifo is joined), yet holds the file.
// Empty when there is nothing there.
platform::UniqueFd LookAt(const std::string& path, struct stat& info) {
  platform::UniqueFd handle(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!handle || ::fstat(handle.get(), &info) != 0) return platform::UniqueFd();
  return handle;
}

// Opens for reading the regular file that `handle` (from LookAt) holds, and
// no other: opened again through the descriptor, not by its name, so that a
// link changed meanwhile cannot hand over another file.
platform::UniqueFd OpenLookedAt(const platform::UniqueFd& handle, const struct stat& info) {
  if (!S_ISREG(info.st_mode)) return platform::UniqueFd();
  const std::string self = "/proc/self/fd/" + std::to_string(handle.get());
  platform::UniqueFd file(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  struct stat opened {};
  if (!file || ::fstat(file.get(), &opened) != 0 || opened.st_dev != info.st_dev || opened.st_ino != info.st_ino) {
    return platform::UniqueFd();
  }
  return file;
}

}  // namespace

ExecutableCheckSources MachineExecutableCheckSources(std::shared_ptr<platform::Runtime> runtime) {
  ExecutableCheckSources sources;
  sources.scanner = platform::MakeClamScanner(std::move(runtime));
  sources.packages = std::make_shared<platform::PackageTrust>();
  sources.resolver = platform::SystemDnsResolver();
  sources.processes = platform::MachineProcessTable();
  return sources;
}

bool ScanFileWithAmsi(const std::string& path, const ExecutableCheckSources& sources) {
  // Looked at before anything opens it: only a regular file is read.
  struct stat info {};
  const platform::UniqueFd handle = LookAt(path, info);
  if (!handle || !S_ISREG(info.st_mode)) return true;
  const auto size = static_cast<std::uintmax_t>(info.st_size);
  if (size == 0 || size >= kMaxScannedFileBytes) return true;
  if (!OpenLookedAt(handle, info)) return true;
  const platform::ScanResult result =
      sources.scanner ? sources.scanner->ScanFile(path, sources.stop) : platform::ScanResult::kUnavailable;
  if (result == platform::ScanResult::kUnavailable) {
    static std::atomic<bool> told{false};
    if (!told.exchange(true)) {
      BRENMOOR_LOG(Sensors, Debug, "[SECURITY API] Malware scanner unavailable; files count as clean");
    }
  }
  return result != platform::ScanResult::kDetected;
}

bool VerifyFileSignature(const std::string& path, const ExecutableCheckSources& sources) {
  if (path.empty() || !sources.packages) return false;
  auto owner = sources.packages->FindOwner(path);
  return owner && owner->intact;
}

FileMeasurement MeasureFile(const std::string& path, std::uint64_t max_bytes) {
  if (path.empty()) return {};
  // Looked at first: a device, fifo or socket is never opened.
  struct stat info {};
  const platform::UniqueFd handle = LookAt(path, info);
  if (!handle) return {};
  if (!S_ISREG(info.st_mode)) {
    FileMeasurement result;
    result.outcome = FileMeasurement::Outcome::kNotRegular;
    return result;
  }
  const platform::UniqueFd file = OpenLookedAt(handle, info);
  if (!file) return {};
  return MeasureDescriptor(file.get(), max_bytes);
}

FileMeasurement MeasureDescriptor(int descriptor, std::uint64_t max_bytes) {
  FileMeasurement result;
  struct stat info {};
  if (::fstat(descriptor, &info) != 0) return result;
  if (!S_ISREG(info.st_mode)) {
    result.outcome = FileMeasurement::Outcome::kNotRegular;
    return result;
  }
  if (static_cast<std::uint64_t>(info.st_size) > max_bytes) {
    result.outcome = FileMeasurement::Outcome::kTooLarge;
    return result;
  }
  // 64-bit counts, so that files of 4 GiB and more are counted right.
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t total = 0;
  platform::Sha256Stream digest;
  char block[8192];
  for (;;) {
    const ssize_t got = ::read(descriptor, block, sizeof block);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return result;
    if (got == 0) break;
    total += static_cast<std::uint64_t>(got);
    // A file that grows while it is read is bounded all the same.
    if (total > max_bytes) {
      result.outcome = FileMeasurement::Outcome::kTooLarge;
      return result;
    }
    for (ssize_t i = 0; i < got; ++i) ++counts[static_cast<unsigned char>(block[i])];
    digest.Add(block, static_cast<std::size_t>(got));
  }
  const std::optional<std::string> hash = digest.Finish();
  if (!hash) return result;
  result.outcome = FileMeasurement::Outcome::kMeasured;
  result.sha256 = *hash;
  if (total == 0) return result;
  double entropy = 0.0;
  for (std::uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    entropy -= p * std::log2(p);
  }
  result.entropy = entropy;
  return result;
}

namespace {

// Whether every account could read the file `info` describes anyway, judged
// by the file's own owner and mode and by the path that reaches it. A file
// only some process still holds open (deleted, or made in memory: its name
// reads "/memfd:... (deleted)") is reachable by no path, only through that
// process's descriptors, which other accounts may not use: it is nobody
// else's to read, whatever its mode says.
bool OpenToEveryone(const fs::path& opened, const struct stat& info) {
  if ((info.st_mode & S_IROTH) == 0) return false;
  struct stat there {};
  if (::stat(opened.c_str(), &there) != 0 || there.st_dev != info.st_dev || there.st_ino != info.st_ino) return false;
  // Readable by others inside a folder they may not enter is still hidden.
  for (fs::path folder = opened.parent_path();; folder = folder.parent_path()) {
    struct stat folder_info {};
    if (::stat(folder.c_str(), &folder_info) != 0 || (folder_info.st_mode & S_IXOTH) == 0) return false;
    if (folder == folder.root_path()) return true;
  }
}

}  // namespace

std::optional<DescribableFile> OpenDescribableFile(const std::string& path, const ExecutableCheckSources& sources) {
  // The programs that run now, by device and inode, listed first and in full
  // whatever `path` names: the time of an answer tells nothing of the file.
  std::vector<std::pair<dev_t, ino_t>> running;
  if (sources.processes) {
    if (const auto processes = sources.processes->SnapshotProcesses()) {
      for (const platform::ProcessListing& process : *processes) {
        const std::optional<std::string> image = sources.processes->ReadImagePath(process.identity);
        struct stat info {};
        if (image && ::stat(image->c_str(), &info) == 0) running.emplace_back(info.st_dev, info.st_ino);
      }
    }
  }
  if (path.empty()) return std::nullopt;
  // Looked at before it is opened: the service runs as root, and opening a
  // device runs its driver (a watchdog arms, a hardware generator gives
  // bytes) for whoever named it. Held once; every judgement below is of the
  // file this descriptor holds, and the reading descriptor is opened through
  // it.
  struct stat info {};
  const platform::UniqueFd handle = LookAt(path, info);
  if (!handle || !S_ISREG(info.st_mode)) return std::nullopt;
  std::error_code error;
  const fs::path opened = fs::read_symlink("/proc/self/fd/" + std::to_string(handle.get()), error);
  if (error || !opened.is_absolute()) return std::nullopt;
  bool running_program = false;
  for (const auto& [device, inode] : running) {
    if (device == info.st_dev && inode == info.st_ino) running_program = true;
  }
  if (!running_program && !OpenToEveryone(opened, info)) return std::nullopt;
  platform::UniqueFd file = OpenLookedAt(handle, info);
  if (!file) return std::nullopt;
  return DescribableFile{std::move(file), opened.string()};
}

bool MayDescribeFile(const std::string& path, const ExecutableCheckSources& sources) {
  return OpenDescribableFile(path, sources).has_value();
}

double CalculateFileEntropy(const std::string& path) { return MeasureFile(path).entropy; }

bool CheckProcessBehavior(std::uint32_t pid, const ExecutableCheckSources& sources) {
  if (!sources.processes) return false;
  auto process = sources.processes->DescribeProcess(pid);
  if (!process) return false;
  bool suspicious = false;
  if (process->parent_pid != 0) {
    if (auto parent = sources.processes->DescribeProcess(process->parent_pid)) {
      const std::string name = Lower(parent->name);
      const bool shell = name == "cmd.exe" || name == "powershell.exe" || platform::IsCommandShell(name);
      if (shell && process->parent_pid != sources.processes->CurrentProcessId()) suspicious = true;
    }
  }
  const std::uint32_t handles = sources.processes->CountOpenHandles(pid).value_or(0);
  if (handles > 5000) {
    BRENMOOR_LOG(Sensors, Info, "[SECURITY API] Unusually high handle count: " + std::to_string(handles));
    suspicious = true;
  } else if (handles > 2000) {
    BRENMOOR_LOG(Sensors, Info,
                 "[SECURITY API] Elevated handle count: " + std::to_string(handles) + " (monitoring)");
  }
  return suspicious;
}

bool CheckFileMetadata(const std::string& path, const ExecutableCheckSources& sources) {
  std::error_code error;
  if (path.empty() || !fs::exists(path, error)) return false;
  std::optional<platform::PackageOwnership> owner;
  if (sources.packages) owner = sources.packages->FindOwner(path);
  if (!owner || owner->maintainer.empty()) {
    const bool system_file =
        path.find("\\Windows\\") != std::string::npos || platform::IsInFolderOfRole(Lower(path), platform::FolderRole::kSystem);
    if (!system_file) BRENMOOR_LOG(Sensors, Info, "[SECURITY API] No version information found for: " + path);
    return false;
  }
  const std::string company = Lower(owner->maintainer);
  constexpr std::array<const char*, 7> kVendors = {"microsoft", "google", "mozilla", "adobe",
                                                   "nvidia",    "intel",  "blizzard"};
  return std::any_of(kVendors.begin(), kVendors.end(),
                     [&](const char* vendor) { return company.find(vendor) != std::string::npos; });
}

std::string CalculateFileSha256(const std::string& path) { return MeasureFile(path).sha256; }

int LookupMalwareHashRegistry(const std::string& sha256, const ExecutableCheckSources& sources) {
  if (sha256.empty() || !sources.resolver) return -1;
  const platform::DnsAnswer answer = sources.resolver->QueryAddress(sha256 + "." + kMalwareHashZone);
  switch (answer.status) {
    case platform::DnsStatus::kAnswered: {
      constexpr std::array<std::uint8_t, 4> kListed = {127, 0, 0, 2};
      return answer.first_address == kListed ? 0 : -1;
    }
    case platform::DnsStatus::kNameNotFound:
      return 1;
    case platform::DnsStatus::kInvalidName:
      // A name that could not be asked tells nothing about the hash; a
      // SHA-256 label is one byte longer than a DNS label may be.
    case platform::DnsStatus::kFailed:
      return -1;
  }
  return -1;
}

}  // namespace brenmoor::hardware
