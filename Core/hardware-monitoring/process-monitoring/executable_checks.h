#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "Platform/dns/dns.h"
#include "Platform/executable_trust/executable_trust.h"
#include "Platform/process_table/process_table.h"
#include "Platform/runtime/runtime.h"

// The slower checks of one flagged executable and the process that runs it.
// Each turns every failure of its own into a plain result; none throws.

namespace brenmoor::hardware {

// What the checks read. A null member makes its check answer as when the
// source is unavailable.
struct ExecutableCheckSources {
  std::shared_ptr<platform::MalwareScanner> scanner;
  std::shared_ptr<const platform::PackageTrust> packages;
  std::shared_ptr<platform::DnsResolver> resolver;
  std::shared_ptr<platform::ProcessTable> processes;
  // Ends a scan in progress at shut-down.
  platform::StopSignal stop;
};

// This machine's scanner, package database, resolver and processes.
ExecutableCheckSources MachineExecutableCheckSources(std::shared_ptr<platform::Runtime> runtime);

// The zone of the public malware-hash registry that is asked about hashes.
inline constexpr char kMalwareHashZone[] = "malware.hash.cymru.com";

// Files of this size or more are not scanned.
inline constexpr std::uint64_t kMaxScannedFileBytes = 16ull * 1024 * 1024;

// True when the file counts as clean: also when it cannot be read, is empty
// or too large, or no scanner is installed.
bool ScanFileWithAmsi(const std::string& path, const ExecutableCheckSources& sources);
// True when an installed package owns the file and its content is what the
// package installed.
bool VerifyFileSignature(const std::string& path, const ExecutableCheckSources& sources);
// Shannon entropy of the file's bytes, 0.0 to 8.0; 0.0 when unreadable.
double CalculateFileEntropy(const std::string& path);
// True when the process was started by a command shell other than this
// service, or holds more than 5000 descriptors.
bool CheckProcessBehavior(std::uint32_t pid, const ExecutableCheckSources& sources);
// True when the file's publisher (the maintainer of the package that owns
// it) is a known vendor.
bool CheckFileMetadata(const std::string& path, const ExecutableCheckSources& sources);
// 64 lower-case hexadecimal digits; empty when the file cannot be read.
std::string CalculateFileSha256(const std::string& path);
// 0 listed, 1 not listed, -1 no answer.
int LookupMalwareHashRegistry(const std::string& sha256, const ExecutableCheckSources& sources);

}  // namespace brenmoor::hardware
