#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/runtime/runtime.h"

// Trust, hashing and malware scanning of executable files. A file is
// vouched for when an installed package owns it and it still has the
// checksum the package recorded; the package's maintainer is its publisher.

namespace brenmoor::platform {

struct PackageOwnership {
  std::string package;
  std::string maintainer;  // empty when the package database does not name one
  // The file's content is what the package installed.
  bool intact = false;
};

// The package database of dpkg: "info/<package>[:<arch>].md5sums" and
// "status" under `database`.
class PackageTrust {
 public:
  explicit PackageTrust(std::filesystem::path database = "/var/lib/dpkg");

  // The package that owns `file`; empty when none does or the database
  // cannot be read.
  std::optional<PackageOwnership> FindOwner(const std::filesystem::path& file) const;

 private:
  std::filesystem::path database_;
};

// Lower-case hexadecimal digests of a file's bytes, read in 8 KiB blocks;
// empty when the file cannot be read.
std::optional<std::string> Sha256OfFile(const std::filesystem::path& file);
std::optional<std::string> Md5OfFile(const std::filesystem::path& file);

enum class ScanResult {
  kClean,
  kDetected,
  kUnavailable,  // no scanner installed, or it could not judge the file
};

class MalwareScanner {
 public:
  virtual ~MalwareScanner() = default;
  // Scans one file; gives up with kUnavailable when `stop` is requested.
  virtual ScanResult ScanFile(const std::filesystem::path& file, const StopSignal& stop) = 0;
};

// clamscan, looked up on the PATH unless `program` names it; a scan that
// outlasts `limit` is ended and gives kUnavailable.
std::shared_ptr<MalwareScanner> MakeClamScanner(std::shared_ptr<Runtime> runtime,
                                                std::filesystem::path program = "clamscan",
                                                std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace brenmoor::platform
