#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/types.h>

#include "Core/service-engine/update/feed_transfer.h"
#include "Platform/process/unique_fd.h"
#include "Platform/runtime/runtime.h"

// Changing installed files: a file or a whole folder replaced with the
// previous one kept beside it as "<target>.bak", a package expanded into a
// fresh folder, and the working area cleaned afterwards.

namespace Brenmoor {

std::filesystem::path BackupPathOf(const std::filesystem::path& target);

// The target is replaced only by the final rename, so any failure (a short
// write, a full disk) leaves the old target in place (and no temporary file
// behind). The new file gets `mode` whatever the umask and the source's mode.
bool CopyFileWithBackup(const std::filesystem::path& source, const std::filesystem::path& target,
                        mode_t mode = 0644);

// The mode an installed file of `component` needs: programs (the service,
// the sensor service, the desktop program, smartctl, the updater) 0755,
// anything else 0644.
mode_t InstalledFileMode(int component);

// The one copy of a package that is both verified and installed: `source` is
// opened once, and its bytes are hashed as they are copied into a new file in
// `private_folder` (made 0700 when missing; only the service may write in
// it), which replaces `staged` only when the digest is `expected_sha256` (32
// raw bytes). Whoever can change `source` afterwards changes nothing that is
// installed. Anything but Staged leaves no file, with `why` set.
enum class StageOutcome { Staged, DigestMismatch, Failed };
// A source longer than `max_bytes` fails the staging. `source` itself is
// opened without following a link in its last step.
StageOutcome StageVerifiedPackage(const std::filesystem::path& source, const std::filesystem::path& private_folder,
                                  const std::string& expected_sha256, std::filesystem::path& staged, std::string& why,
                                  std::uint64_t max_bytes = UINT64_MAX);
// The same from a file already open for reading (read from its current
// offset); `source` names it, and the staged copy is called by its file name.
StageOutcome StageVerifiedPackage(int source_fd, const std::filesystem::path& source,
                                  const std::filesystem::path& private_folder, const std::string& expected_sha256,
                                  std::filesystem::path& staged, std::string& why,
                                  std::uint64_t max_bytes = UINT64_MAX);
// Copies what remains of `source_fd` into a new file `target` (0600 whatever
// the umask, in a folder that must exist), which replaces whatever `target`
// named only once every byte is written; false with `why` otherwise (also
// when the source holds more than `max_bytes`), and no file left.
bool CopyIntoPrivateFile(int source_fd, const std::filesystem::path& target, std::string& why,
                         std::uint64_t max_bytes = UINT64_MAX);

// Opens a package that a manifest names by its absolute `path`, once, for
// reading. The name is looked up without following a link in its last step
// and without opening what it names, so no fifo or device is ever opened;
// what was found must be a regular file of root or the service's user that
// nobody else can write, and the descriptor given is that very file,
// whatever the name leads to afterwards. `why` says why when not Ok.
enum class PackageOpened { Ok, Missing, Refused };
PackageOpened OpenPackageFile(const std::filesystem::path& path, brenmoor::platform::UniqueFd& file,
                              std::string& why);
// The old target becomes the backup, then the staged folder the target; when
// that last rename fails the backup is moved back.
bool ReplaceDirectoryWithBackup(const std::filesystem::path& staged, const std::filesystem::path& target);
// Puts what the backup holds back in place of `target`; with no original
// (`had_original` false), removes what the install put there.
bool RestoreFromBackup(const std::filesystem::path& target, bool had_original);

// ".zip" (any case): expanded with the archive library, whatever kind of
// archive it really is, regular files and folders only, at most
// brenmoor::platform::kMaxArchiveEntries of them (see
// brenmoor::platform::ExtractArchive). A folder is copied recursively, and
// refused whole when it holds anything but regular files and folders, or more
// entries than an archive may; links are never followed. Any other file is copied into `destination` under its
// own name.
// A failure sets `why` (when given) to what went wrong.
bool ExtractPackage(brenmoor::platform::Runtime& runtime, const std::filesystem::path& package,
                    const std::filesystem::path& destination, std::string* why = nullptr);

// Takes every execute bit off the regular files below `folder` (links are
// not followed): what a library package installs is never a program.
void MakeFilesNotExecutable(const std::filesystem::path& folder);

// Why `package` cannot be installed as a program; empty when it can: a
// regular file (not a link) that this machine can start: a whole ELF
// executable of this machine's class, byte order and architecture (an
// executable, or a position-independent one that its linker marked as a
// program (DF_1_PIE), never a shared library; with an entry point, whose
// headers have their sizes and lie, with every loaded segment, inside the
// file), or a script that names its interpreter ("#!") and nothing else: an
// argument on that line could name a program of anyone's (a shell's script,
// env's -S command), so none is taken, and env, which looks its program up
// by name, is no interpreter either. An interpreter, the ELF one
// (PT_INTERP) or the script's, is found as the feed folder is (a link
// followed only where its folder is root's, or the service's user's, and
// closed to others), and must be an executable file that only root or the
// service's user can change, in folders likewise. An interpreter that is a
// script is judged by its own first line, as deep as the kernel would go.
std::string ProgramPackageRefusal(const std::filesystem::path& package);

// Why the service may not start `program`; empty when it may. The service
// runs as root, so what it starts must be out of everybody else's reach: an
// absolute path, found as the feed folder is, whose file is a regular,
// executable file owned by root (or by the user the service runs as),
// writable by nobody else, in folders owned and writable likewise (a sticky
// folder, such as /tmp, counts, since nobody else may replace what it
// holds), and whose interpreters pass the rule ProgramPackageRefusal holds
// them to, as they are now.
std::string ProgramTrustRefusal(const std::filesystem::path& program);

// Runs `program` with `arguments` (no shell) and waits up to `timeout`;
// true when it ended in time and `exit_code` holds its code. A program that
// runs too long is killed.
bool RunProcessAndWait(brenmoor::platform::Runtime& runtime, const std::filesystem::path& program,
                       const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                       std::uint32_t& exit_code);

// A new folder named by 16 random hexadecimal digits inside `parent`, made
// 0700 whatever the umask (nobody else may add to what is being staged);
// throws when none can be made.
std::filesystem::path MakeUniqueTempDirectory(const std::filesystem::path& parent);
// Removes every real subfolder of `folder` (files and links stay).
void RemoveUpdateSubfolders(brenmoor::platform::Runtime& runtime, const std::filesystem::path& folder);
bool RemoveTreeWithRetry(brenmoor::platform::Runtime& runtime, const std::filesystem::path& folder);
bool CopyFileWithProgress(const std::filesystem::path& source, const std::filesystem::path& destination,
                          const DownloadProgress& progress);

}  // namespace Brenmoor
