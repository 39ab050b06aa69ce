#include "Core/hardware-monitoring/process-monitoring/executable_checks.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/folder_roles/folder_roles.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;

std::string Lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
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
  std::error_code error;
  const std::uintmax_t size = fs::file_size(path, error);
  if (error || size == 0 || size >= kMaxScannedFileBytes) return true;
  if (!std::ifstream(path, std::ios::binary)) return true;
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

double CalculateFileEntropy(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0.0;
  // 64-bit counts, so that files of 4 GiB and more are counted right.
  std::array<std::uint64_t, 256> counts{};
  std::uint64_t total = 0;
  char block[8192];
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    for (std::streamsize i = 0; i < got; ++i) ++counts[static_cast<unsigned char>(block[i])];
    total += static_cast<std::uint64_t>(std::max<std::streamsize>(got, 0));
  }
  if (total == 0) return 0.0;
  double entropy = 0.0;
  for (std::uint64_t count : counts) {
    if (count == 0) continue;
    const double p = static_cast<double>(count) / static_cast<double>(total);
    entropy -= p * std::log2(p);
  }
  return entropy;
}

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

std::string CalculateFileSha256(const std::string& path) {
  if (path.empty()) return {};
  return platform::Sha256OfFile(path).value_or(std::string());
}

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
