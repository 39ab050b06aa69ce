#pragma once

#include <chrono>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

// Trust, hashing and malware scanning of executable files. A file is
// vouched for when an installed package owns it and it still has the
// checksum the package recorded; the package's maintainer is its publisher.

namespace brenmoor::platform {

// One regular file held open for the checks that read it. Every check reads
// this descriptor: a name looked up again could meanwhile lead to another
// file (a link turned, a fifo put in its place).
struct OpenedFile {
  UniqueFd descriptor;  // read-only and non-blocking
  std::uint64_t size = 0;
  // Where the opened file lies, every link resolved, as the descriptor
  // itself tells; "... (deleted)" once no name leads to it.
  std::filesystem::path resolved;
};

enum class OpenRefusal {
  kNone,
  kMissing,     // nothing there, or it could not be looked at
  kNotRegular,  // a folder, device, fifo, socket or link: nothing was opened
  kUnreadable,
};

// Opens `path` once for reading when it names a regular file. The service
// runs as root: what the name leads to is looked at first without opening
// it (opening a device runs its driver, opening a fifo can wait for ever or
// join another's pipe), a link in the last place is not followed, and the
// regular file found is then opened through the descriptor that looked, so
// the file judged is the file read. Empty for anything else, with the
// reason in `why` when given.
std::optional<OpenedFile> OpenRegularFile(const std::filesystem::path& path, OpenRefusal* why = nullptr);

// Opens for reading the file that process `pid` runs, through the process
// itself (its exe link), never by walking a path another account could
// change; as OpenRegularFile, a regular file only. Empty when the process is
// gone, or when the file it runs is no longer the one `named` (the path the
// process was listed with; " (deleted)" once its name is gone) stands for:
// the process id was taken over by another program, or the program moved.
std::optional<OpenedFile> OpenRunningProgram(std::uint32_t pid, const std::filesystem::path& named,
                                             OpenRefusal* why = nullptr);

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
  // cannot be read. The file is opened once (OpenRegularFile) and judged as
  // FindOwnerOfOpened judges it; a name that leads to no regular file has
  // no owner.
  std::optional<PackageOwnership> FindOwner(const std::filesystem::path& file) const;
  // The package that owns the file `opened` holds, looked up by the path
  // the descriptor resolves to, and only when the file at that path, opened
  // without following any link, is that very file (same device and inode):
  // a path resolved in another mount namespace can read like a package's.
  // It is intact when the bytes read through the descriptor have the
  // checksum the package recorded. A stop requested meanwhile ends the
  // look-up between two of the database's files (or two pieces of the
  // checksum): no owner.
  std::optional<PackageOwnership> FindOwnerOfOpened(const OpenedFile& opened,
                                                    const StopSignal& stop = StopSignal::Never()) const;

 private:
  std::filesystem::path database_;
};

// Lower-case hexadecimal digests of a file's bytes, read in 8 KiB blocks;
// empty when the file cannot be read or is no regular file (opened as
// OpenRegularFile opens it).
std::optional<std::string> Sha256OfFile(const std::filesystem::path& file);
std::optional<std::string> Md5OfFile(const std::filesystem::path& file);
// The same of the whole file open as `descriptor`, read from its start
// whatever its offset (the offset is left as it was). Empty as well when
// `stop` is requested before the last piece is read.
std::optional<std::string> Md5OfDescriptor(int descriptor, const StopSignal& stop = StopSignal::Never());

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
  // Scans the whole file open as `descriptor` (a regular file), from its
  // start; gives up with kUnavailable when `stop` is requested. The file is
  // never opened again by name.
  virtual ScanResult ScanOpenedFile(int descriptor, const StopSignal& stop) = 0;
};

// clamscan where the Debian package installs it unless `program` names
// another, given the file as its standard input; a program that is not an
// absolute path no other account can replace gives kUnavailable, and so
// does a scan that outlasts `limit`.
std::shared_ptr<MalwareScanner> MakeClamScanner(std::shared_ptr<Runtime> runtime,
                                                std::filesystem::path program = "/usr/bin/clamscan",
                                                std::chrono::seconds limit = std::chrono::seconds(120));

}  // namespace brenmoor::platform
