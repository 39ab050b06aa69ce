#pragma once

#include <cstdint>
#include <memory>
#include <optional>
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

// Files larger than this are neither hashed nor measured: a request naming a
// huge (or sparse) file must not keep a thread reading for minutes.
inline constexpr std::uint64_t kMaxMeasuredFileBytes = 256ull * 1024 * 1024;

// The digest and the entropy of one file, from one pass over its bytes.
struct FileMeasurement {
  enum class Outcome {
    kMeasured,
    kNotRegular,  // a folder, device, fifo or socket: nothing was read
    kTooLarge,    // more than the bound: nothing was read
    kUnreadable,
  };
  Outcome outcome = Outcome::kUnreadable;
  double entropy = 0.0;  // 0.0 to 8.0
  std::string sha256;    // 64 lower-case hexadecimal digits; empty unless measured
};

// Reads a regular file of at most `max_bytes` once, hashing and counting its
// bytes together. Anything else is answered at once, without reading.
FileMeasurement MeasureFile(const std::string& path, std::uint64_t max_bytes = kMaxMeasuredFileBytes);

// The same for a file already open as `descriptor`, read from its start
// (its offset is left as it was). A stop requested before the last piece is
// read leaves it unmeasured (kUnreadable).
FileMeasurement MeasureDescriptor(int descriptor, std::uint64_t max_bytes = kMaxMeasuredFileBytes,
                                  const platform::StopSignal& stop = platform::StopSignal::Never());

// The checks of one executable held open (platform::OpenRegularFile): each
// reads that descriptor, and its package is looked up from the path the
// descriptor resolves to, so that nothing is opened by name twice and a file
// swapped in after the opening is never the one judged.
bool ScanOpenedExecutable(const platform::OpenedFile& file, const ExecutableCheckSources& sources);
std::optional<platform::PackageOwnership> FindOwningPackage(const platform::OpenedFile& file,
                                                            const ExecutableCheckSources& sources);
// Whether `owner`, the package of the file at `path`, names a known vendor
// as its maintainer; a file without one is logged unless it lies in a
// system folder.
bool IsKnownVendor(const std::string& path, const std::optional<platform::PackageOwnership>& owner);

// The single checks by name, each opening `path` once as
// platform::OpenRegularFile does: nothing but a regular file is opened.
// True when the file counts as clean: also when it cannot be read, is empty
// or too large, or no scanner is installed.
bool ScanFileWithAmsi(const std::string& path, const ExecutableCheckSources& sources);
// True when an installed package owns the file and its content is what the
// package installed.
bool VerifyFileSignature(const std::string& path, const ExecutableCheckSources& sources);
// Shannon entropy of the file's bytes, 0.0 to 8.0; 0.0 when unreadable, not
// a regular file, or larger than kMaxMeasuredFileBytes.
double CalculateFileEntropy(const std::string& path);
// True when the process was started by a command shell other than this
// service, or holds more than 5000 descriptors.
bool CheckProcessBehavior(std::uint32_t pid, const ExecutableCheckSources& sources);
// True when the file's publisher (the maintainer of the package that owns
// it) is a known vendor.
bool CheckFileMetadata(const std::string& path, const ExecutableCheckSources& sources);
// 64 lower-case hexadecimal digits; empty when the file cannot be read, is
// not a regular file, or is larger than kMaxMeasuredFileBytes.
std::string CalculateFileSha256(const std::string& path);
// 0 listed, 1 not listed, -1 no answer.
int LookupMalwareHashRegistry(const std::string& sha256, const ExecutableCheckSources& sources);

}  // namespace brenmoor::hardware
