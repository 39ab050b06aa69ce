#include "Core/service-engine/update/package_files.h"

#include <elf.h>
#include <fcntl.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <csignal>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>

#include "Core/service-engine/update/local_feed.h"
#include "Core/service-engine/update/update_types.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/archive/archive.h"
#include "Platform/files/trusted_files.h"
#include "Platform/hashing/sha256.h"
#include "Platform/process/process.h"
#include "Platform/process/unique_fd.h"

namespace Brenmoor {
namespace fs = std::filesystem;
namespace {

fs::path TemporaryFileOf(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension(target.extension().string() + ".tmp");
  return temporary;
}

// Why the folder package below `root` may not be installed; empty when it
// holds regular files and folders only. Nothing follows a link here: a link
// in a package would install a way out of the target folder.
std::string FolderPackageRefusal(const fs::path& root) {
  std::error_code ec;
  if (!fs::is_directory(fs::symlink_status(root, ec))) return "'" + root.string() + "' is not a folder";
  std::uint64_t entries = 0;
  for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (++entries > brenmoor::platform::kMaxArchiveEntries) {
      return "the package holds more than " + std::to_string(brenmoor::platform::kMaxArchiveEntries) + " entries";
    }
    const fs::file_status status = it->symlink_status(ec);
    if (ec) break;
    if (fs::is_regular_file(status) || fs::is_directory(status)) continue;
    return "entry '" + it->path().lexically_relative(root).string() + "' is neither a regular file nor a folder";
  }
  if (ec) return "cannot list '" + root.string() + "': " + ec.message();
  return {};
}

enum class Copied { Done, TooLong, Failed };

// Copies what remains of `in` into `out`, every write checked, and no more
// than `max_bytes`: a source that holds more is cut off and the copy fails.
// The bytes go through `digest` too when one is given.
Copied CopyDescriptor(int in, int out, brenmoor::platform::Sha256Hasher* digest,
                      std::uint64_t max_bytes = UINT64_MAX) {
  char buffer[65536];
  std::uint64_t total = 0;
  for (;;) {
    const ssize_t got = ::read(in, buffer, sizeof buffer);
    if (got == 0) return Copied::Done;
    if (got < 0) {
      if (errno == EINTR) continue;
      return Copied::Failed;
    }
    total += static_cast<std::uint64_t>(got);
    if (total > max_bytes) return Copied::TooLong;
    if (digest) digest->Add(buffer, static_cast<std::size_t>(got));
    for (ssize_t done = 0; done < got;) {
      const ssize_t n = ::write(out, buffer + done, static_cast<std::size_t>(got - done));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return Copied::Failed;
      done += n;
    }
  }
}

// Copies one regular file without following a link at either end: the
// source is opened with O_NOFOLLOW and must still be a regular file, the
// copy is a new file with `mode` (whatever the umask) that replaces whatever
// name `destination` held, and only once every byte is written and on disk.
void CopyRegularFileNoFollow(const fs::path& source, const fs::path& destination, mode_t mode) {
  const brenmoor::platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw fs::filesystem_error("not a regular file", source, std::make_error_code(std::errc::invalid_argument));
  }
  const fs::path temporary = destination.string() + ".part";
  ::unlink(temporary.c_str());
  brenmoor::platform::UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) throw fs::filesystem_error("cannot create", temporary, std::error_code(errno, std::generic_category()));
  if (::fchmod(out.get(), mode) != 0 || CopyDescriptor(in.get(), out.get(), nullptr) != Copied::Done || ::fsync(out.get()) != 0 ||
      ::close(out.Release()) != 0) {
    const std::error_code error(errno, std::generic_category());
    ::unlink(temporary.c_str());
    throw fs::filesystem_error("cannot copy", source, temporary, error);
  }
  fs::rename(temporary, destination);
}

}  // namespace

fs::path BackupPathOf(const fs::path& target) { return fs::path(target.string() + ".bak"); }

bool CopyFileWithBackup(const fs::path& source, const fs::path& target, mode_t mode) {
  const fs::path temporary = TemporaryFileOf(target);
  try {
    if (const std::error_code error = brenmoor::platform::CreateMissingFoldersWithMode(target.parent_path(), 0755)) {
      throw fs::filesystem_error("cannot create", target.parent_path(), error);
    }
    if (fs::exists(target)) {
      const fs::path backup = BackupPathOf(target);
      if (fs::exists(backup)) fs::remove(backup);
      fs::copy_file(target, backup, fs::copy_options::overwrite_existing);
    }
    ::unlink(temporary.c_str());
    CopyRegularFileNoFollow(source, temporary, mode);
    fs::rename(temporary, target);
    return true;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(temporary, ec);
    BRENMOOR_LOG(ServiceEngine, Error, std::string("CopyFileWithBackup failed: ") + e.what());
    return false;
  }
}

mode_t InstalledFileMode(int component) {
  switch (component) {
    case brenmoor::update::DESKTOP:
    case brenmoor::update::SERVICE:
    case brenmoor::update::LHM:
    case brenmoor::update::SMARTCTL:
    case brenmoor::update::UPDATER:
      return 0755;
    default:
      return 0644;
  }
}

StageOutcome StageVerifiedPackage(const fs::path& source, const fs::path& private_folder,
                                  const std::string& expected_sha256, fs::path& staged, std::string& why,
                                  std::uint64_t max_bytes) {
  const brenmoor::platform::UniqueFd in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!in) {
    if (expected_sha256.size() != 32) {
      why = "the package has no valid SHA-256 digest";
      return StageOutcome::DigestMismatch;
    }
    why = "'" + source.string() + "' is not a readable regular file";
    return StageOutcome::Failed;
  }
  return StageVerifiedPackage(in.get(), source, private_folder, expected_sha256, staged, why, max_bytes);
}

StageOutcome StageVerifiedPackage(int source_fd, const fs::path& source, const fs::path& private_folder,
                                  const std::string& expected_sha256, fs::path& staged, std::string& why,
                                  std::uint64_t max_bytes) {
  if (expected_sha256.size() != 32) {
    why = "the package has no valid SHA-256 digest";
    return StageOutcome::DigestMismatch;
  }
  if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(private_folder, 0700)) {
    why = "cannot create " + private_folder.string() + ": " + error.message();
    return StageOutcome::Failed;
  }
  struct stat info {};
  if (::fstat(source_fd, &info) != 0 || !S_ISREG(info.st_mode)) {
    why = "'" + source.string() + "' is not a readable regular file";
    return StageOutcome::Failed;
  }
  const fs::path target = private_folder / source.filename();
  const fs::path temporary = target.string() + ".staging";
  ::unlink(temporary.c_str());
  brenmoor::platform::UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    why = "cannot create " + temporary.string() + ": " + std::generic_category().message(errno);
    return StageOutcome::Failed;
  }
  brenmoor::platform::Sha256Hasher hasher;
  brenmoor::platform::Sha256Digest digest{};
  const Copied copy = ::fchmod(out.get(), 0600) == 0 ? CopyDescriptor(source_fd, out.get(), &hasher, max_bytes)
                                                     : Copied::Failed;
  const bool copied = copy == Copied::Done && ::fsync(out.get()) == 0 && ::close(out.Release()) == 0 &&
                      hasher.Finish(digest);
  if (!copied) {
    why = copy == Copied::TooLong
              ? "'" + source.string() + "' is larger than " + std::to_string(max_bytes) + " bytes"
              : "cannot copy '" + source.string() + "' to " + temporary.string();
    ::unlink(temporary.c_str());
    return StageOutcome::Failed;
  }
  if (std::string(digest.begin(), digest.end()) != expected_sha256) {
    why = "SHA-256 mismatch";
    ::unlink(temporary.c_str());
    return StageOutcome::DigestMismatch;
  }
  if (::rename(temporary.c_str(), target.c_str()) != 0) {
    why = "cannot rename onto " + target.string() + ": " + std::generic_category().message(errno);
    ::unlink(temporary.c_str());
    return StageOutcome::Failed;
  }
  staged = target;
  return StageOutcome::Staged;
}

PackageOpened OpenPackageFile(const fs::path& path, brenmoor::platform::UniqueFd& file, std::string& why) {
  const std::string quoted = "'" + path.string() + "'";
  if (!path.is_absolute()) {
    why = quoted + " is not an absolute path";
    return PackageOpened::Refused;
  }
  // O_PATH opens nothing: no fifo waits for a writer, no device's driver
  // runs. Only what this look-up found is judged and then read.
  brenmoor::platform::UniqueFd found(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!found) {
    const int error = errno;
    why = quoted + " cannot be opened: " + std::generic_category().message(error);
    return error == ENOENT ? PackageOpened::Missing : PackageOpened::Refused;
  }
  struct stat info {};
  if (::fstat(found.get(), &info) != 0) {
    why = quoted + " cannot be read: " + std::generic_category().message(errno);
    return PackageOpened::Refused;
  }
  if (S_ISLNK(info.st_mode)) {
    why = quoted + " is a link";
    return PackageOpened::Refused;
  }
  if (!S_ISREG(info.st_mode)) {
    why = quoted + " is not a regular file";
    return PackageOpened::Refused;
  }
  if (info.st_uid != 0 && info.st_uid != ::geteuid()) {
    why = quoted + " belongs to user " + std::to_string(info.st_uid);
    return PackageOpened::Refused;
  }
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    why = quoted + " is writable by others";
    return PackageOpened::Refused;
  }
  const std::string self = "/proc/self/fd/" + std::to_string(found.get());
  file = brenmoor::platform::UniqueFd(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    why = quoted + " cannot be opened: " + std::generic_category().message(errno);
    return PackageOpened::Refused;
  }
  return PackageOpened::Ok;
}

bool CopyIntoPrivateFile(int source_fd, const fs::path& target, std::string& why, std::uint64_t max_bytes) {
  const fs::path temporary = target.string() + ".part";
  ::unlink(temporary.c_str());
  brenmoor::platform::UniqueFd out(
      ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out) {
    why = "cannot create " + temporary.string() + ": " + std::generic_category().message(errno);
    return false;
  }
  const Copied copy = ::fchmod(out.get(), 0600) == 0 ? CopyDescriptor(source_fd, out.get(), nullptr, max_bytes)
                                                     : Copied::Failed;
  if (copy != Copied::Done || ::fsync(out.get()) != 0 || ::close(out.Release()) != 0 ||
      ::rename(temporary.c_str(), target.c_str()) != 0) {
    why = copy == Copied::TooLong ? "it is larger than " + std::to_string(max_bytes) + " bytes"
                                  : "cannot copy into " + target.string() + ": " + std::generic_category().message(errno);
    ::unlink(temporary.c_str());
    return false;
  }
  return true;
}

bool ReplaceDirectoryWithBackup(const fs::path& staged, const fs::path& target) {
  const fs::path backup = BackupPathOf(target);
  bool moved_to_backup = false;
  try {
    if (const std::error_code error = brenmoor::platform::CreateMissingFoldersWithMode(target.parent_path(), 0755)) {
      throw fs::filesystem_error("cannot create", target.parent_path(), error);
    }
    std::error_code ec;
    if (fs::exists(target)) {
      fs::remove_all(backup, ec);
      fs::rename(target, backup);
      moved_to_backup = true;
    }
    fs::remove_all(target, ec);
    fs::rename(staged, target);
    return true;
  } catch (const std::exception& e) {
    if (moved_to_backup) {
      std::error_code ec;
      fs::remove_all(target, ec);
      fs::rename(backup, target, ec);
    }
    BRENMOOR_LOG(ServiceEngine, Error, std::string("ReplaceDirectoryWithBackup failed: ") + e.what());
    return false;
  }
}

bool RestoreFromBackup(const fs::path& target, bool had_original) {
  std::error_code ec;
  const fs::path backup = BackupPathOf(target);
  if (!had_original) {
    fs::remove_all(target, ec);
    return !ec;
  }
  if (!fs::exists(backup, ec)) return false;
  fs::remove_all(target, ec);
  fs::rename(backup, target, ec);
  if (ec) {
    BRENMOOR_LOG(ServiceEngine, Error, "Could not restore " + target.string() + " from its backup: " + ec.message());
    return false;
  }
  return true;
}

bool ExtractPackage(brenmoor::platform::Runtime&, const fs::path& package, const fs::path& destination,
                    std::string* why) {
  try {
    if (ToLowerAscii(package.extension().string()) == ".zip") {
      // Every archive kind the library reads goes through the same checks;
      // no outside tool is tried after it, since none could be held to them.
      const brenmoor::platform::ArchiveOutcome expanded = brenmoor::platform::ExtractArchive(package, destination);
      if (expanded.ok) return true;
      if (why) *why = expanded.detail;
      BRENMOOR_LOG(ServiceEngine, Error,
                   std::string(expanded.refused ? "Package refused: '" : "Archive extraction failed for '") +
                       package.string() + "': " + expanded.detail);
      return false;
    }
    if (fs::is_directory(fs::symlink_status(package))) {
      if (const std::string refusal = FolderPackageRefusal(package); !refusal.empty()) {
        if (why) *why = refusal;
        BRENMOOR_LOG(ServiceEngine, Error, "Package refused: '" + package.string() + "': " + refusal);
        return false;
      }
      std::error_code ec;
      fs::remove_all(destination, ec);
      if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(destination, 0755)) {
        throw fs::filesystem_error("cannot create", destination, error);
      }
      for (fs::recursive_directory_iterator it(package), end; it != end; ++it) {
        const fs::path copy = destination / it->path().lexically_relative(package);
        if (fs::is_directory(it->symlink_status())) {
          if (::mkdir(copy.c_str(), 0700) != 0 || ::chmod(copy.c_str(), 0755) != 0) {
            throw fs::filesystem_error("cannot create", copy, std::error_code(errno, std::generic_category()));
          }
        } else {
          struct stat info {};
          const bool executable = ::lstat(it->path().c_str(), &info) == 0 && (info.st_mode & 0111) != 0;
          CopyRegularFileNoFollow(it->path(), copy, executable ? 0755 : 0644);
        }
      }
      return true;
    }
    if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(destination, 0755)) {
      throw fs::filesystem_error("cannot create", destination, error);
    }
    CopyRegularFileNoFollow(package, destination / package.filename(), 0644);
    return true;
  } catch (const std::exception& e) {
    if (why) *why = e.what();
    BRENMOOR_LOG(ServiceEngine, Error, std::string("ExtractPackage failed: ") + e.what());
    return false;
  }
}

void MakeFilesNotExecutable(const fs::path& folder) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0 || !S_ISREG(info.st_mode) || (info.st_mode & 0111) == 0) continue;
    ::chmod(it->path().c_str(), info.st_mode & 0666);
  }
}

namespace {

// What this machine runs: the class, byte order and architecture the
// service itself was built for.
#if defined(__x86_64__)
constexpr int kElfMachine = EM_X86_64;
#elif defined(__aarch64__)
constexpr int kElfMachine = EM_AARCH64;
#elif defined(__i386__)
constexpr int kElfMachine = EM_386;
#elif defined(__arm__)
constexpr int kElfMachine = EM_ARM;
#elif defined(__riscv)
constexpr int kElfMachine = EM_RISCV;
#elif defined(__powerpc64__)
constexpr int kElfMachine = EM_PPC64;
#elif defined(__s390x__)
constexpr int kElfMachine = EM_S390;
#else
#error "the ELF machine of this architecture is not known"
#endif
constexpr unsigned char kElfClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
constexpr unsigned char kElfData = __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__ ? ELFDATA2LSB : ELFDATA2MSB;

bool ReadAt(int fd, void* buffer, std::size_t size, std::uint64_t offset) {
  auto* bytes = static_cast<char*>(buffer);
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, bytes + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

// Whether [offset, offset + size) lies inside a file of `file_size` bytes.
bool Inside(std::uint64_t offset, std::uint64_t size, std::uint64_t file_size) {
  return offset <= file_size && size <= file_size - offset;
}

// The DT_FLAGS_1 entry of the dynamic section `dynamic` (whose bounds
// were checked), 0 when there is none.
ElfW(Xword) DynamicFlags1(int fd, const std::optional<ElfW(Phdr)>& dynamic) {
  using Entry = ElfW(Dyn);
  if (!dynamic) return 0;
  const std::uint64_t count = dynamic->p_filesz / sizeof(Entry);
  for (std::uint64_t i = 0; i < count; ++i) {
    Entry entry {};
    if (!ReadAt(fd, &entry, sizeof entry, dynamic->p_offset + i * sizeof entry) || entry.d_tag == DT_NULL) break;
    if (entry.d_tag == DT_FLAGS_1) return entry.d_un.d_val;
  }
  return 0;
}

// Why the ELF file open as `fd` (of `file_size` bytes) is no program this
// machine can start; empty when it is one. A file cut short, or one for
// another machine, would be installed and then fail to start: the service
// or its updater would be gone.
std::string WhyNotWholeExecutable(int fd, std::uint64_t file_size) {
  using Header = ElfW(Ehdr);
  using Segment = ElfW(Phdr);
  using Section = ElfW(Shdr);
  Header header {};
  if (file_size < sizeof header || !ReadAt(fd, &header, sizeof header, 0)) {
    return "it holds " + std::to_string(file_size) + " bytes, fewer than an ELF header (" +
           std::to_string(sizeof header) + ")";
  }
  if (header.e_ident[EI_CLASS] != kElfClass) {
    return "its ELF class " + std::to_string(header.e_ident[EI_CLASS]) + " is not this machine's (" +
           std::to_string(kElfClass) + ")";
  }
  if (header.e_ident[EI_DATA] != kElfData) {
    return "its byte order " + std::to_string(header.e_ident[EI_DATA]) + " is not this machine's (" +
           std::to_string(kElfData) + ")";
  }
  if (header.e_ident[EI_VERSION] != EV_CURRENT || header.e_version != EV_CURRENT) return "its ELF version is unknown";
  if (header.e_machine != kElfMachine) {
    return "its machine " + std::to_string(header.e_machine) + " is not this one (" + std::to_string(kElfMachine) + ")";
  }
  if (header.e_type != ET_EXEC && header.e_type != ET_DYN) {
    return "its ELF type " + std::to_string(header.e_type) + " is not an executable";
  }
  if (header.e_entry == 0) return "it has no entry point";
  if (header.e_ehsize != sizeof(Header) || header.e_phentsize != sizeof(Segment) ||
      (header.e_shnum != 0 && header.e_shentsize != sizeof(Section))) {
    return "its header sizes are not the ELF format's";
  }
  if (header.e_phnum == 0 || !Inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Segment), file_size)) {
    return "its program headers do not fit the file";
  }
  if (!Inside(header.e_shoff, std::uint64_t{header.e_shnum} * sizeof(Section), file_size)) {
    return "its section headers do not fit the file";
  }
  int loaded = 0;
  std::optional<Segment> interpreter;
  std::optional<Segment> dynamic;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Segment segment {};
    if (!ReadAt(fd, &segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof segment)) {
      return "its program headers cannot be read";
    }
    if (segment.p_type != PT_LOAD && segment.p_type != PT_INTERP && segment.p_type != PT_DYNAMIC) continue;
    if (!Inside(segment.p_offset, segment.p_filesz, file_size)) {
      return "segment " + std::to_string(i) + " ends past the end of the file";
    }
    if (segment.p_type == PT_LOAD) ++loaded;
    if (segment.p_type == PT_INTERP) {
      if (interpreter) return "it names more than one interpreter";
      interpreter = segment;
    }
    if (segment.p_type == PT_DYNAMIC) dynamic = segment;
  }
  if (loaded == 0) return "it has no loadable segment";

  // A shared library is of the same type as a position-independent program,
  // and one (the C library) even has an entry point and an interpreter; the
  // linker marks a program, and only a program, with DF_1_PIE.
  if (header.e_type == ET_DYN && (DynamicFlags1(fd, dynamic) & DF_1_PIE) == 0) {
    return "it is a shared library, not a program (its type is ET_DYN without the flag DF_1_PIE)";
  }
  return {};
}

// The name in the PT_INTERP segment of the ELF file open as `fd` (of
// `file_size` bytes), empty without one; `why` says why it cannot be read.
std::string ElfInterpreterName(int fd, std::uint64_t file_size, std::string& why) {
  using Header = ElfW(Ehdr);
  using Segment = ElfW(Phdr);
  Header header {};
  if (file_size < sizeof header || !ReadAt(fd, &header, sizeof header, 0) || header.e_ident[EI_CLASS] != kElfClass ||
      header.e_ident[EI_DATA] != kElfData || header.e_phentsize != sizeof(Segment) ||
      !Inside(header.e_phoff, std::uint64_t{header.e_phnum} * sizeof(Segment), file_size)) {
    why = "it is not an ELF file of this machine";
    return {};
  }
  std::optional<Segment> interpreter;
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    Segment segment {};
    if (!ReadAt(fd, &segment, sizeof segment, header.e_phoff + std::uint64_t{i} * sizeof segment)) {
      why = "its program headers cannot be read";
      return {};
    }
    if (segment.p_type != PT_INTERP) continue;
    if (interpreter) {
      why = "it names more than one interpreter";
      return {};
    }
    interpreter = segment;
  }
  if (!interpreter) return {};
  std::string path(interpreter->p_filesz, '\0');
  if (path.empty() || !Inside(interpreter->p_offset, interpreter->p_filesz, file_size) ||
      !ReadAt(fd, path.data(), path.size(), interpreter->p_offset) || path.back() != '\0' ||
      path.find('\0') != path.size() - 1) {
    why = "its interpreter's name is not a text";
    return {};
  }
  path.pop_back();
  return path;
}

// How many interpreters deep the kernel goes before it gives up on a
// program (a script whose interpreter is a script, and so on).
constexpr int kMaxInterpreterDepth = 5;

std::string WhyInterpretersNotTrusted(int fd, std::uint64_t file_size, int depth, std::string* kind);

// Why the interpreter named `name` cannot be trusted to start a program as
// root; empty when it can. It is found as the feed folder is (a link
// followed only where nobody else could have put or changed it), must be an
// executable file of root or the service's user that nobody else can write,
// in folders likewise, and for a script interpreter (`script`), its own
// interpreters are judged the same way, `depth` being how deep it is.
std::string WhyInterpreterNotTrusted(const std::string& name, bool script, int depth) {
  if (!fs::path(name).is_absolute()) return "'" + name + "' is not an absolute path";
  brenmoor::platform::UniqueFd found;
  fs::path resolved;
  if (std::string why = WalkTrustedPath(name, PathEnd::File, found, resolved); !why.empty()) return why;
  struct stat info {};
  if (::fstat(found.get(), &info) != 0 || (info.st_mode & S_IXUSR) == 0) return "'" + name + "' is not executable";
  // The kernel loads an ELF program's interpreter itself, and nothing that
  // interpreter names in turn.
  if (!script) return {};
  // env starts whatever program of that name it finds first on its search
  // path, whoever put it there.
  if (fs::path(name).filename() == "env" || resolved.filename() == "env") {
    return "'" + name + "' starts a program it looks up by name";
  }
  // Read through the descriptor that was judged: the very file.
  const std::string self = "/proc/self/fd/" + std::to_string(found.get());
  const brenmoor::platform::UniqueFd in(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return "'" + name + "' cannot be read: " + std::generic_category().message(errno);
  std::string kind;
  if (std::string why = WhyInterpretersNotTrusted(in.get(), static_cast<std::uint64_t>(info.st_size), depth, &kind);
      !why.empty()) {
    return "'" + name + "' " + (kind.empty() ? why : "is " + kind + ": " + why);
  }
  return {};
}

// Why the program open as `fd` (of `file_size` bytes) would have the kernel
// run a file another account can change, through its interpreter or its
// interpreter's, as deep as the kernel goes; empty when it would not.
// `depth` is how many interpreters deep this program is (0: the program
// itself); `kind` is set to what it is ("a script", "an ELF file"), when it
// is either.
std::string WhyInterpretersNotTrusted(int fd, std::uint64_t file_size, int depth, std::string* kind) {
  char head[SELFMAG] = {};
  const bool read = file_size >= 2 && ReadAt(fd, head, std::min<std::uint64_t>(file_size, SELFMAG), 0);
  if (read && head[0] == '#' && head[1] == '!') {
    if (kind) *kind = "a script";
    if (depth >= kMaxInterpreterDepth) {
      return "the kernel follows no more than " + std::to_string(kMaxInterpreterDepth) + " interpreters";
    }
    // The kernel reads no more of the first line than this.
    constexpr std::size_t kLineBytes = 256;
    std::string line(std::min<std::uint64_t>(file_size, kLineBytes), '\0');
    if (!ReadAt(fd, line.data(), line.size(), 0)) return "its first line cannot be read";
    const bool whole = line.find('\n') != std::string::npos;
    line.resize(std::min(line.find('\n'), line.size()));
    const std::size_t start = line.find_first_not_of(" \t", 2);
    if (start == std::string::npos || line.find('\0') != std::string::npos) {
      return "its first line names no interpreter";
    }
    const std::size_t end = std::min(line.find_first_of(" \t", start), line.size());
    if (end == line.size() && !whole && line.size() == kLineBytes) return "its first line names no interpreter";
    const std::string interpreter = line.substr(start, end - start);
    // An argument may name a program the interpreter then runs (a shell's
    // script, env's -S command), or change what it loads, in ways no check
    // here could follow: the line names its interpreter and nothing else.
    if (const std::size_t argument = line.find_first_not_of(" \t", end); argument != std::string::npos) {
      return "its first line gives its interpreter '" + interpreter + "' the argument '" +
             line.substr(argument, line.find_last_not_of(" \t") + 1 - argument) +
             "' (a script's interpreter may take no argument)";
    }
    if (std::string why = WhyInterpreterNotTrusted(interpreter, true, depth + 1); !why.empty()) {
      return "its interpreter: " + why;
    }
    return {};
  }
  if (read && file_size >= SELFMAG && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
    if (kind) *kind = "an ELF file";
    std::string why;
    const std::string interpreter = ElfInterpreterName(fd, file_size, why);
    if (!why.empty()) return why;
    if (interpreter.empty()) return {};
    if (why = WhyInterpreterNotTrusted(interpreter, false, depth + 1); !why.empty()) {
      return "its interpreter cannot start it: " + why;
    }
    return {};
  }
  // The kernel starts nothing else here (the program itself was judged by
  // what it is before this).
  return depth == 0 ? std::string() : "is neither an ELF file nor a script";
}

}  // namespace

std::string ProgramPackageRefusal(const fs::path& package) {
  const brenmoor::platform::UniqueFd in(::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat info {};
  if (!in || ::fstat(in.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
    return "'" + package.string() + "' is not a regular file";
  }
  const auto size = static_cast<std::uint64_t>(info.st_size);
  char head[4] = {};
  const bool read = ReadAt(in.get(), head, 2, 0);
  if (read && head[0] == '#' && head[1] == '!') {
    if (const std::string why = WhyInterpretersNotTrusted(in.get(), size, 0, nullptr); !why.empty()) {
      return "'" + package.string() + "' is a script this machine cannot start: " + why;
    }
    return {};
  }
  if (read && ReadAt(in.get(), head + 2, 2, 2) && std::memcmp(head, ELFMAG, SELFMAG) == 0) {
    std::string why = WhyNotWholeExecutable(in.get(), size);
    if (why.empty()) why = WhyInterpretersNotTrusted(in.get(), size, 0, nullptr);
    if (!why.empty()) return "'" + package.string() + "' is not a whole executable for this machine: " + why;
    return {};
  }
  return "'" + package.string() + "' is neither an ELF executable nor a script starting with #!";
}

std::string ProgramTrustRefusal(const fs::path& program) {
  if (!program.is_absolute()) return "'" + program.string() + "' is not an absolute path";
  brenmoor::platform::UniqueFd found;
  fs::path resolved;
  if (std::string why = WalkTrustedPath(program, PathEnd::File, found, resolved); !why.empty()) return why;
  struct stat info {};
  if (::fstat(found.get(), &info) != 0 || (info.st_mode & S_IXUSR) == 0) {
    return "'" + program.string() + "' is not executable";
  }
  // What the kernel will run for it is judged as the program is: what was
  // true when it was installed may not be now.
  const std::string self = "/proc/self/fd/" + std::to_string(found.get());
  const brenmoor::platform::UniqueFd in(::open(self.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!in) return "'" + program.string() + "' cannot be read: " + std::generic_category().message(errno);
  std::string kind;
  if (std::string why = WhyInterpretersNotTrusted(in.get(), static_cast<std::uint64_t>(info.st_size), 0, &kind);
      !why.empty()) {
    return "'" + program.string() + "' is " + kind + " this machine may not start: " + why;
  }
  return {};
}

bool RunProcessAndWait(brenmoor::platform::Runtime& runtime, const fs::path& program,
                       const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                       std::uint32_t& exit_code) {
  if (const std::string refusal = ProgramTrustRefusal(program); !refusal.empty()) {
    BRENMOOR_LOG(ServiceEngine, Error, "Refusing to run " + program.string() + ": " + refusal);
    return false;
  }
  brenmoor::platform::SpawnOptions options;
  options.arguments = arguments;
  brenmoor::platform::SpawnResult started = brenmoor::platform::SpawnProcess(program, options);
  if (!started.ok()) return false;
  const auto deadline = runtime.SteadyNow() + timeout;
  for (;;) {
    if (auto status = started.child.TryWait()) {
      exit_code = status->exited ? static_cast<std::uint32_t>(status->code) : 1u;
      return true;
    }
    if (runtime.SteadyNow() >= deadline) break;
    runtime.Sleep(std::chrono::milliseconds(50));
  }
  started.child.Signal(SIGKILL);
  started.child.Wait();
  return false;
}

fs::path MakeUniqueTempDirectory(const fs::path& parent) {
  std::random_device device;
  std::mt19937_64 generator(device());
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(generator()));
    const fs::path candidate = parent / name;
    if (::mkdir(candidate.c_str(), 0700) == 0) {
      // mkdir's mode is only an upper bound: the umask may have taken more.
      if (::chmod(candidate.c_str(), 0700) != 0) {
        std::error_code ec;
        fs::remove(candidate, ec);
        break;
      }
      return candidate;
    }
    if (errno != EEXIST) break;
  }
  throw std::runtime_error("Failed to allocate unique temporary directory");
}

void RemoveUpdateSubfolders(brenmoor::platform::Runtime& runtime, const fs::path& folder) {
  if (!fs::exists(folder)) return;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink() || !entry.is_directory()) continue;
    if (RemoveTreeWithRetry(runtime, entry.path())) ++removed;
  }
  BRENMOOR_LOG(ServiceEngine, Info,
               "RemoveUpdateSubfolders('" + folder.string() + "'): removed_dirs=" + std::to_string(removed));
}

bool RemoveTreeWithRetry(brenmoor::platform::Runtime& runtime, const fs::path& folder) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) return true;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    runtime.Sleep(std::chrono::milliseconds(100));
  }
  return false;
}

bool CopyFileWithProgress(const fs::path& source, const fs::path& destination, const DownloadProgress& progress) {
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return false;
    brenmoor::platform::CreateMissingFoldersWithMode(destination.parent_path(), 0700);
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    std::vector<char> buffer(65536);
    std::uint64_t done = 0;
    double last = -1.0;
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      out.write(buffer.data(), got);
      done += static_cast<std::uint64_t>(got);
      if (size != 0 && progress) {
        const double ratio = static_cast<double>(done) / static_cast<double>(size);
        if (ratio - last >= 0.01 || done == size) {
          last = ratio;
          progress(done, size);
        }
      }
    }
    if (in.bad()) return false;
    out.flush();
    return out.good();
  } catch (...) {
    return false;
  }
}

}  // namespace Brenmoor
