#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/process/unique_fd.h"

// Small readers for the text files of procfs and sysfs (and os-release). A
// file that is missing or unreadable reads as empty; nothing here throws.

namespace brenmoor::platform::proc_text {

// `text` without ASCII white space at either end.
using brenmoor::text::Trim;

// Cuts the first line off `text` and returns it without its line end.
std::string_view NextLine(std::string_view& text);

// Splits on blanks and tabs, dropping empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);

// The first `fields.size()` fields of `line`, as SplitFields would give
// them, into `fields`; returns how many there were. The rest of the line is
// not read: a process's stat line is read for every process at every
// listing, for fields among its first twenty of fifty.
std::size_t TakeFirstFields(std::string_view line, std::span<std::string_view> fields);

// A whole unsigned number in `base` filling the text (surrounding blanks
// allowed); empty otherwise.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base = 10);

// "Key:   123 kB" lines (meminfo, status) or "key 123" lines (vmstat) as a
// map from key to number; lines that do not fit are skipped.
std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text);

// The same for `keys` alone: a reader that looks up a handful of the fifty
// to two hundred lines of meminfo, vmstat or a process's status need not
// keep them all every time it reads.
std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text, std::span<const std::string_view> keys);

// A CPU list such as "0-3,8,10-11"; empty when the text is not one.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

// The whole file, byte for byte (the SMBIOS table is binary); empty when it
// cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// The whole file `name` below the open folder `folder` (a descriptor, or
// AT_FDCWD for a path as it stands): a process's files through its folder
// opened once, without building a path each time. Empty when it cannot be
// opened or read.
std::optional<std::string> ReadFileAt(int folder, const char* name);

// The content of a procfs or sysfs file kept open, produced anew from its
// start: the kernel makes such a file afresh for a read at offset 0. A file
// the kernel makes in one piece (a process's stat, statm and status, the
// network statistics) comes whole to a buffer large enough, so a short read
// ends it (`kShortReadEnds`, one read where the other way takes two); a file
// made line by line (vmstat) may come in short pieces, and only an empty read
// ends it. Empty when a read fails (a process's file once the process is
// gone).
enum class RereadEnd { kShortReadEnds, kEmptyReadEnds };
std::optional<std::string> RereadOpenFile(int fd, RereadEnd end = RereadEnd::kShortReadEnds);

// The whole file without blanks and line breaks at either end; empty when
// it cannot be read.
std::optional<std::string> ReadTrimmedFile(const std::filesystem::path& path);

// The first line of a file without its line end; empty when unreadable.
std::optional<std::string> ReadLine(const std::filesystem::path& path);

// A whole decimal or 0x-prefixed hexadecimal number from a sysfs file.
std::optional<std::uint64_t> ReadNumberFile(const std::filesystem::path& path);

// The number in a trimmed attribute text as ReadNumberFile reads it
// (decimal, or hexadecimal after "0x"); empty for no text or no number.
std::optional<std::uint64_t> ParseNumberText(const std::optional<std::string>& text);

// The sysfs attribute `name` below the open folder `folder`, whose path is
// `folder_path` (kept for the read observer only). The kernel hands an
// attribute's text (at most a page) out in one read, so a read that does not
// fill the buffer ends the text without asking again for the end of file.
// Trimmed as ReadTrimmedFile; empty when it cannot be opened.
std::optional<std::string> ReadTrimmedAttributeAt(int folder, const std::filesystem::path& folder_path,
                                                  const char* name);

// ReadNumberFile's number from the attribute `name` below `folder`, read as
// ReadTrimmedAttributeAt reads it.
std::optional<std::uint64_t> ReadNumberAttributeAt(int folder, const std::filesystem::path& folder_path,
                                                   const char* name);

// `absolute` ("/sys/class/hwmon") below `root` ("/" on a machine, a fixture
// tree in tests).
std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolute);

// A sysfs attribute: its first line, control characters turned into blanks,
// trimmed. Read in one read(2) rather than through a stream, so that a driver
// that fails the read (EIO, ENODATA from a sensor that is not connected)
// reads as empty, never as an empty text.
std::optional<std::string> ReadAttribute(const std::filesystem::path& path);

// An attribute holding one whole, possibly negative, decimal number (hex
// with "0x" accepted).
std::optional<long long> ReadAttributeInteger(const std::filesystem::path& path);

// The names of the entries of `folder` (without "." and ".."), in the order
// the file system gives them; empty when it cannot be opened or read. One
// open, the reads and one close: class folders on sysfs and /proc are
// listed every second.
std::optional<std::vector<std::string>> FolderEntries(const std::filesystem::path& folder);

// The same for the open folder `fd`, read again from its start: a folder
// listed every second can be held open, so each listing is a seek and the
// reads, without walking its path again.
std::optional<std::vector<std::string>> FolderEntriesAt(int fd);

// A class folder listed at every collection or answer ("/sys/class/hwmon",
// "/sys/class/net"). The machine's own, on sysfs, is held open after the
// first listing, so each listing is a seek and the reads without walking its
// path again; sysfs keeps its class folders for the life of the system. One
// that sysfs does not have is looked for again every 30 seconds. Any other
// (a test's folder, which may be replaced) is listed by its path each time.
// One thread at a time.
class HeldClassFolder {
 public:
  explicit HeldClassFolder(std::filesystem::path folder);

  const std::filesystem::path& path() const { return folder_; }
  // As FolderEntries.
  std::optional<std::vector<std::string>> Entries();
  // The folder held since the first listing, for lookups relative to it;
  // -1 before that listing and for a folder listed by its path.
  int held_fd() const { return fd_.get(); }

 private:
  std::filesystem::path folder_;
  UniqueFd fd_;
  std::optional<bool> parent_on_sysfs_;  // looked at when the folder is first missing
  bool missing_on_sysfs_ = false;        // skipped while the shared memo says so
};

// The entries of `folder` named `prefix` followed by a decimal number
// ("hwmon3", "thermal_zone0", "cpu12"), in numeric order.
std::vector<std::filesystem::path> ListNumbered(const std::filesystem::path& folder, std::string_view prefix);
std::vector<std::filesystem::path> ListNumbered(HeldClassFolder& folder, std::string_view prefix);

// The number in `name` right after `prefix` up to `suffix` ("temp12_input"
// with "temp", "_input" gives 12); empty when the name has another shape.
std::optional<int> NumberBetween(std::string_view name, std::string_view prefix, std::string_view suffix);

// Whether `path` lies on a procfs mount (a machine's /proc, not a test tree).
bool IsProcfs(const std::filesystem::path& path);

// Whether `proc_root` is a procfs whose "fd" folders show their number of
// open descriptors as their size (Linux 6.2 and later).
bool ProcfsCountsDescriptors(const std::filesystem::path& proc_root);

// The open descriptors under a process's "fd" folder; empty when the folder
// cannot be read. Where the folder's size is the count (`sized`, see
// ProcfsCountsDescriptors) it is taken from there, when we may list the
// folder; elsewhere the folder is listed.
std::optional<std::uint32_t> CountOpenDescriptors(const std::filesystem::path& fd_folder, bool sized);

// os-release: KEY=value with shell quotes removed.
std::map<std::string, std::string> ReadOsRelease(const std::filesystem::path& path);

// One processor block of /proc/cpuinfo: "key : value" by key.
using CpuinfoBlock = std::map<std::string, std::string>;

// How a cpuinfo value is kept: trimmed, or as the kernel wrote it after the
// "key\t: " separator, for a caller that hands the text on untouched.
enum class CpuinfoValues { kTrimmed, kAsWritten };

// The blocks of /proc/cpuinfo text, which blank lines separate; keys are
// trimmed. Given `keys`, a block keeps those alone (the flags lines are
// long, and a reader that wants one figure need not copy them), and a block
// with none of them is left out.
std::vector<CpuinfoBlock> ParseCpuinfoBlocks(std::string_view text,
                                             CpuinfoValues values = CpuinfoValues::kTrimmed,
                                             std::span<const std::string_view> keys = {});
std::vector<CpuinfoBlock> ReadCpuinfoBlocks(const std::filesystem::path& path,
                                            CpuinfoValues values = CpuinfoValues::kTrimmed);

// The processor's identifier text as the system describes it, "Intel64
// Family 6 Model 151 Stepping 2" ("AMD64 ..." on AMD); empty when the block
// lacks one of its parts.
std::optional<std::string> ProcessorIdentifier(const CpuinfoBlock& block);

// Told the path of every file the readers above open, so that a test can
// count what a component reads; an empty observer stops it. Process-wide
// and for tests only.
using ReadObserver = std::function<void(const std::filesystem::path&)>;
void ObserveReadsForTests(ReadObserver observer);

}  // namespace brenmoor::platform::proc_text
