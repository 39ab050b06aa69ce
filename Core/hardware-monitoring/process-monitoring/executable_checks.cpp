/*
 * Judges an executable and its process by malware scan, package ownership, maintainer name,
 * content hash and entropy, hash registry and process behaviour. The checks need no order among
 * themselves and share only the sources passed in, apart from a flag that keeps one log message
 * from repeating. Those that take a path open it once and hand the open file on: ScanFileWithAmsi
 * to ScanOpenedExecutable, VerifyFileSignature and CheckFileMetadata to FindOwningPackage,
 * MeasureFile to MeasureDescriptor. Failures lean different ways: a file that cannot be opened
 * gives true from the scan but false from the signature and vendor checks.
 */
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
  // tolower is undefined for negative values other than EOF, and a byte above 127 is negative
  // where char is signed, hence the inner cast.
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

}  // namespace

// The stop signal is not set here and keeps its default value.
ExecutableCheckSources MachineExecutableCheckSources(std::shared_ptr<platform::Runtime> runtime) {
  ExecutableCheckSources sources;
  sources.scanner = platform::MakeClamScanner(std::move(runtime));
  sources.packages = std::make_shared<platform::PackageTrust>();
  sources.resolver = platform::SystemDnsResolver();
  sources.processes = platform::MachineProcessTable();
  return sources;
}

bool ScanOpenedExecutable(const platform::OpenedFile& file, const ExecutableCheckSources& sources) {
  // The upper bound itself is excluded: 16777215 bytes are scanned, 16777216 are not.
  if (file.size == 0 || file.size >= kMaxScannedFileBytes) return true;
  const platform::ScanResult result = sources.scanner
                                          ? sources.scanner->ScanOpenedFile(file.descriptor.get(), sources.stop)
                                          : platform::ScanResult::kUnavailable;
  if (result == platform::ScanResult::kUnavailable) {
    static std::atomic<bool> told{false};
    // exchange returns the previous value, so exactly one caller sees false and logs, even when
    // several threads arrive together.
    if (!told.exchange(true)) {
      BRENMOOR_LOG(Sensors, Debug, "[SECURITY API] Malware scanner unavailable; files count as clean");
    }
  }
  return result != platform::ScanResult::kDetected;
}

bool ScanFileWithAmsi(const std::string& path, const ExecutableCheckSources& sources) {
  const std::optional<platform::OpenedFile> file = platform::OpenRegularFile(path);
  return !file || ScanOpenedExecutable(*file, sources);
}

std::optional<platform::PackageOwnership> FindOwningPackage(const platform::OpenedFile& file,
                                                            const ExecutableCheckSources& sources) {
  if (!sources.packages) return std::nullopt;
  return sources.packages->FindOwnerOfOpened(file, sources.stop);
}

bool VerifyFileSignature(const std::string& path, const ExecutableCheckSources& sources) {
  if (path.empty() || !sources.packages) return false;
  const std::optional<platform::OpenedFile> file = platform::OpenRegularFile(path);
  if (!file) return false;
  const auto owner = FindOwningPackage(*file, sources);
  // Ownership alone is not enough: a file that has an owner but is not intact gives false.
  return owner && owner->intact;
}

FileMeasurement MeasureFile(const std::string& path, std::uint64_t max_bytes) {
  platform::OpenRefusal why = platform::OpenRefusal::kNone;
  const std::optional<platform::OpenedFile> file = platform::OpenRegularFile(path, &why);
  if (!file) {
    FileMeasurement result;
    // The other refusals keep the default outcome, kUnreadable.
    if (why == platform::OpenRefusal::kNotRegular) result.outcome = FileMeasurement::Outcome::kNotRegular;
    return result;
  }
  return MeasureDescriptor(file->descriptor.get(), max_bytes);
}

FileMeasurement MeasureDescriptor(int descriptor, std::uint64_t max_bytes, const platform::StopSignal& stop) {
  // Starts as kUnreadable, so a return before another outcome is set reports that, with an empty
  // hash and an entropy of 0.0.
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
  // pread from the start: a scanner given the same descriptor moves its
  // offset.
  for (off_t offset = 0;;) {
    // Up to 256 MiB, seconds on a busy machine: a stop ends the pass
    // between two pieces, and nothing is judged from it.
    if (stop.Requested()) return result;
    const ssize_t got = ::pread(descriptor, block, sizeof block, offset);
    // A signal interrupted the call before it read anything; offset has not moved, so the same
    // piece is asked for again.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return result;
    if (got == 0) break;
    offset += got;
    total += static_cast<std::uint64_t>(got);
    // A file that grows while it is read is bounded all the same.
    if (total > max_bytes) {
      result.outcome = FileMeasurement::Outcome::kTooLarge;
      return result;
    }
    // The cast keeps bytes above 127 from becoming negative indexes.
    for (ssize_t i = 0; i < got; ++i) ++counts[static_cast<unsigned char>(block[i])];
    digest.Add(block, static_cast<std::size_t>(got));
  }
  const std::optional<std::string> hash = digest.Finish();
  if (!hash) return result;
  result.outcome = FileMeasurement::Outcome::kMeasured;
  result.sha256 = *hash;
  // An empty file still counts as measured: it has a hash and keeps the entropy 0.0.
  if (total == 0) return result;
  double entropy = 0.0;
  // Sums -p * log2(p) over the byte values that occur. Two values in equal numbers give 0.5 + 0.5
  // = 1.0; all 256 in equal numbers give 256 * (8 / 256) = 8.0. Absent values are skipped because
  // 0 * log2(0) is NaN, which would spoil the whole sum.
  for (std::uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    entropy -= p * std::log2(p);
  }
  result.entropy = entropy;
  return result;
}

double CalculateFileEntropy(const std::string& path) { return MeasureFile(path).entropy; }

bool CheckProcessBehavior(std::uint32_t pid, const ExecutableCheckSources& sources) {
  if (!sources.processes) return false;
  auto process = sources.processes->DescribeProcess(pid);
  if (!process) return false;
  bool suspicious = false;
  if (process->parent_pid != 0) {
    // A parent that can no longer be described leaves the flag unset, and the check goes on to the
    // handle count.
    if (auto parent = sources.processes->DescribeProcess(process->parent_pid)) {
      const std::string name = Lower(parent->name);
      const bool shell = name == "cmd.exe" || name == "powershell.exe" || platform::IsCommandShell(name);
      if (shell && process->parent_pid != sources.processes->CurrentProcessId()) suspicious = true;
    }
  }
  // An unreadable count is taken as 0 and raises no suspicion. 5001 handles set the flag; 2001 to
  // 5000 are only logged, and a flag already set because of the parent stays set.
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

bool IsKnownVendor(const std::string& path, const std::optional<platform::PackageOwnership>& owner) {
  if (!owner || owner->maintainer.empty()) {
    // This decides only whether the message is logged; the answer is false either way.
    const bool system_file =
        path.find("\\Windows\\") != std::string::npos || platform::IsInFolderOfRole(Lower(path), platform::FolderRole::kSystem);
    if (!system_file) BRENMOOR_LOG(Sensors, Info, "[SECURITY API] No version information found for: " + path);
    return false;
  }
  const std::string company = Lower(owner->maintainer);
  // The entries must be lower case, because they are searched for inside the lower-cased
  // maintainer: "Mozilla Team" matches through "mozilla".
  constexpr std::array<const char*, 7> kVendors = {"microsoft", "google", "mozilla", "adobe",
                                                   "nvidia",    "intel",  "blizzard"};
  return std::any_of(kVendors.begin(), kVendors.end(),
                     [&](const char* vendor) { return company.find(vendor) != std::string::npos; });
}

bool CheckFileMetadata(const std::string& path, const ExecutableCheckSources& sources) {
  if (path.empty()) return false;
  const std::optional<platform::OpenedFile> file = platform::OpenRegularFile(path);
  if (!file) return false;
  return IsKnownVendor(path, FindOwningPackage(*file, sources));
}

std::string CalculateFileSha256(const std::string& path) { return MeasureFile(path).sha256; }

int LookupMalwareHashRegistry(const std::string& sha256, const ExecutableCheckSources& sources) {
  // CalculateFileSha256 gives an empty string for a file it could not measure; no query is sent
  // for it.
  if (sha256.empty() || !sources.resolver) return -1;
  const platform::DnsAnswer answer = sources.resolver->QueryAddress(sha256 + "." + kMalwareHashZone);
  switch (answer.status) {
    case platform::DnsStatus::kAnswered: {
      constexpr std::array<std::uint8_t, 4> kListed = {127, 0, 0, 2};
      return answer.first_address == kListed ? 0 : -1;
    }
    case platform::DnsStatus::kNameNotFound:
      // The resolver did get a reply here, that the name does not exist, which is why this differs
      // from the -1 of a failed lookup.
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
