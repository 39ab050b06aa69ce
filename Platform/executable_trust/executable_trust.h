#pragma once

#include <chrono>
#include <cstddef>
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

// A SHA-256 digest of bytes handed in piece by piece, for a caller that reads
// the file itself (and measures it in the same pass).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;

  // False once hashing has failed; later pieces are then ignored.
  bool Add(const void* data, std::size_t size);
  // Lower-case hexadecimal; empty after a failure. Ends the stream.
  std::optional<std::string> Finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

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

// clamscan where the Debian package installs it unless `program` names
// another; a program that is not an absolute path no other account can
// replace gives kUnavailable, and so does a scan that outlasts `limit`.
std::shared_ptr<MalwareScanner> MakeClamScanner(std::shared_ptr<Runtime> runtime,
                                                std::filesystem::path program = "/usr/bin/clamscan",
                                                std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace brenmoor::platform
