#include "Platform/proc_text/proc_text.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>
#include <utility>

#include "Platform/proc_text/missing_paths.h"

namespace brenmoor::platform::proc_text {
std::string_view NextLine(std::string_view& text) {
  size_t end = text.find('\n');
  std::string_view line = text.substr(0, end);
  text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
  return line;
}

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of `line`, taken off its front (with the
// blanks before it); empty when none is left.
std::string_view TakeField(std::string_view& line) {
  size_t start = 0;
  while (start < line.size() && IsBlank(line[start])) ++start;
  size_t end = start;
  while (end < line.size() && !IsBlank(line[end])) ++end;
  std::string_view found = line.substr(start, end - start);
  line.remove_prefix(end);
  return found;
}

// Set only while a test observes: the readers check the flag before they
// take the lock.
std::atomic<bool> observing{false};
std::mutex observer_lock;
ReadObserver& Observer() {
  static ReadObserver observer;
  return observer;
}

void NoteRead(const std::filesystem::path& path) {
  if (!observing.load(std::memory_order_relaxed)) return;
  std::lock_guard lock(observer_lock);
  if (Observer()) Observer()(path);
}

}  // namespace

void ObserveReadsForTests(ReadObserver observer) {
  std::lock_guard lock(observer_lock);
  Observer() = std::move(observer);
  observing.store(static_cast<bool>(Observer()));
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  // Counted first, so that the list is allocated once: a process's stat
  // line has some fifty fields, read for every process at every listing.
  std::size_t count = 0;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (!IsBlank(line[i]) && (i == 0 || IsBlank(line[i - 1]))) ++count;
  }
  std::vector<std::string_view> fields;
  fields.reserve(count);
  for (std::string_view field = TakeField(line); !field.empty(); field = TakeField(line)) fields.push_back(field);
  return fields;
}

std::size_t TakeFirstFields(std::string_view line, std::span<std::string_view> fields) {
  std::size_t taken = 0;
  while (taken < fields.size()) {
    const std::string_view field = TakeField(line);
    if (field.empty()) break;
    fields[taken++] = field;
  }
  return taken;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base) {
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  while (!text.empty() && (IsBlank(text.back()) || text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

namespace {

// "key value" and "key: value" lines: the first field without a trailing
// colon is the key, the second the number. The key is looked at first, so
// that the rest of a line nobody asked for is never read (three of vmstat's
// two hundred lines are asked for), and a line whose first letter starts no
// key asked for is not even split.
template <typename Wanted, typename MayStart>
std::map<std::string, std::uint64_t> ParseKeyNumbersWhere(std::string_view text, Wanted wanted, MayStart may_start) {
  std::map<std::string, std::uint64_t> values;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    std::size_t first = 0;
    while (first < line.size() && IsBlank(line[first])) ++first;
    if (first < line.size() && !may_start(line[first])) continue;
    std::string_view key = TakeField(line);
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    if (!wanted(key)) continue;
    const std::string_view value = TakeField(line);
    if (value.empty()) continue;
    if (auto number = ParseUnsigned(value)) values[std::string(key)] = *number;
  }
  return values;
}

}  // namespace

std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text) {
  return ParseKeyNumbersWhere(text, [](std::string_view) { return true; }, [](char) { return true; });
}

std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text, std::span<const std::string_view> keys) {
  std::array<bool, 256> starts{};
  for (const std::string_view key : keys) {
    // An empty key is asked for by a line without one: every line may hold it.
    if (key.empty()) starts.fill(true);
    else starts[static_cast<unsigned char>(key.front())] = true;
  }
  return ParseKeyNumbersWhere(
      text, [keys](std::string_view key) { return std::find(keys.begin(), keys.end(), key) != keys.end(); },
      [&starts](char c) { return starts[static_cast<unsigned char>(c)]; });
}

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<int> cpus;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t dash = item.find('-');
    auto first = ParseUnsigned(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1));
    // A list far beyond any real machine is a damaged file, not a machine:
    // it must not make us allocate billions of entries.
    if (!first || !last || *last < *first || *last > 65535) return std::nullopt;
    for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

namespace {

// Reads an open file to its end with plain system calls: these files are
// read every second, and a stream costs more than the kernel's work of
// producing them. A read that fails either ends the text there (what came
// before it is the file's text, as a stream would give it) or fails the
// whole read.
std::optional<std::string> ReadToEnd(int fd, bool failure_ends_text) {
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    if (count < 0 && !failure_ends_text) return std::nullopt;
    if (count <= 0) return content;
    content.append(buffer, static_cast<std::size_t>(count));
  }
}

}  // namespace

namespace {

// The machine's own kernel texts that the telemetry collection and the
// sensor service read every second. Each is opened once and read again from
// its start (pread at offset 0) each time: procfs makes the text afresh for
// a read that begins at 0, so the text is the one a fresh open would give,
// without a path walk and an open file made and freed each time. Only these
// fixed files of a procfs mount: no process's files, which end with the
// process, and no tree of a test.
class KeptKernelFile {
 public:
  // `end`: how a read of this file ends (see RereadOpenFile). The kernel
  // makes stat, meminfo, loadavg and uptime in one piece, and a sysctl's
  // value whole; vmstat comes line by line.
  KeptKernelFile(std::string_view path, RereadEnd end) : path_(path), end_(end) {}

  std::string_view path() const { return path_; }

  // The whole text; nullopt when the file cannot be kept open (not procfs,
  // not there) or another thread reads it now, and then the caller reads it
  // by its path.
  std::optional<std::optional<std::string>> Read() {
    // One reader at a time: a read at 0 on another thread between two reads
    // of a long text would make its rest from a newer text. A second reader
    // does not wait for the first.
    std::unique_lock lock(lock_, std::try_to_lock);
    if (!lock.owns_lock()) return std::nullopt;
    if (fd_ == kUnknown) fd_ = Open();
    if (fd_ < 0) return std::nullopt;
    return RereadOpenFile(fd_, end_);
  }

 private:
  static constexpr int kUnknown = -2;

  int Open() const {
    const int fd = ::open(std::string(path_).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return -1;
    struct statfs facts {};
    if (::fstatfs(fd, &facts) != 0 || facts.f_type != PROC_SUPER_MAGIC) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  const std::string_view path_;
  const RereadEnd end_;
  std::mutex lock_;
  int fd_ = kUnknown;  // under `lock_`; -1: read by path
};

KeptKernelFile* KeptFileOf(const std::filesystem::path& path) {
  const std::string& text = path.native();
  if (!text.starts_with("/proc/")) return nullptr;
  // Made at the first read, which may come before main.
  static KeptKernelFile files[] = {
      {"/proc/stat", RereadEnd::kShortReadEnds},           {"/proc/meminfo", RereadEnd::kShortReadEnds},
      {"/proc/vmstat", RereadEnd::kEmptyReadEnds},         {"/proc/loadavg", RereadEnd::kShortReadEnds},
      {"/proc/sys/fs/file-nr", RereadEnd::kShortReadEnds}, {"/proc/uptime", RereadEnd::kShortReadEnds},
  };
  for (KeptKernelFile& file : files) {
    if (file.path() == text) return &file;
  }
  return nullptr;
}

}  // namespace

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  NoteRead(path);
  if (KeptKernelFile* kept = KeptFileOf(path)) {
    if (auto content = kept->Read()) return std::move(*content);
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto content = ReadToEnd(fd, true);
  ::close(fd);
  return content;
}

std::optional<std::string> ReadFileAt(int folder, const char* name) {
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto content = ReadToEnd(fd, false);
  ::close(fd);
  return content;
}

std::optional<std::string> RereadOpenFile(int fd, RereadEnd end) {
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::pread(fd, buffer, sizeof buffer, static_cast<off_t>(content.size()));
    if (count < 0 && errno == EINTR) continue;
    if (count < 0) return std::nullopt;
    content.append(buffer, static_cast<std::size_t>(count));
    if (count == 0 || (end == RereadEnd::kShortReadEnds && static_cast<std::size_t>(count) < sizeof buffer)) {
      return content;
    }
  }
}

std::optional<std::string> ReadTrimmedFile(const std::filesystem::path& path) {
  auto text = ReadFile(path);
  if (!text) return std::nullopt;
  return Trim(*text);
}

std::optional<std::string> ReadLine(const std::filesystem::path& path) {
  // The first line as a stream's getline gives it: without its line end,
  // and nothing for an empty file. With plain system calls, for the files
  // read every second.
  auto text = ReadFile(path);
  if (!text || text->empty()) return std::nullopt;
  const std::size_t end = text->find('\n');
  if (end != std::string::npos) text->resize(end);
  return text;
}

std::optional<std::uint64_t> ParseNumberText(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  std::string_view view = *text;
  if (view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
    return ParseUnsigned(view.substr(2), 16);
  }
  return ParseUnsigned(view, 10);
}

std::optional<std::uint64_t> ReadNumberFile(const std::filesystem::path& path) {
  return ParseNumberText(ReadTrimmedFile(path));
}

std::optional<std::string> ReadTrimmedAttributeAt(int folder, const std::filesystem::path& folder_path,
                                                  const char* name) {
  if (observing.load(std::memory_order_relaxed)) NoteRead(folder_path / name);
  const int fd = ::openat(folder, name, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string content;
  char buffer[8192];
  while (true) {
    const ssize_t count = ::read(fd, buffer, sizeof buffer);
    if (count < 0 && errno == EINTR) continue;
    // As ReadFile: a failed read (a link that is down refuses "speed") ends
    // the text.
    if (count <= 0) break;
    content.append(buffer, static_cast<std::size_t>(count));
    if (static_cast<std::size_t>(count) < sizeof buffer) break;
  }
  ::close(fd);
  return Trim(content);
}

std::optional<std::uint64_t> ReadNumberAttributeAt(int folder, const std::filesystem::path& folder_path,
                                                   const char* name) {
  return ParseNumberText(ReadTrimmedAttributeAt(folder, folder_path, name));
}

std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  return root / std::filesystem::path(absolute);
}

std::optional<std::string> ReadAttribute(const std::filesystem::path& path) {
  NoteRead(path);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t count;
  do {
    count = ::read(fd, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  if (count < 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  std::string line(text.substr(0, text.find('\n')));
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return Trim(line);
}

std::optional<long long> ReadAttributeInteger(const std::filesystem::path& path) {
  const auto line = ReadAttribute(path);
  if (!line || line->empty()) return std::nullopt;
  std::string_view text = *line;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> NumberBetween(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

namespace {

// The entries of the open folder `fd` from where its reading stands.
std::optional<std::vector<std::string>> ReadEntries(int fd) {
  std::vector<std::string> names;
  alignas(dirent64) char buffer[16384];
  bool whole = true;
  for (;;) {
    const ssize_t got = ::getdents64(fd, buffer, sizeof buffer);
    if (got == 0) break;
    if (got < 0) {
      if (errno == EINTR) continue;
      whole = false;
      break;
    }
    for (ssize_t at = 0; at < got;) {
      const auto* entry = reinterpret_cast<const dirent64*>(buffer + at);
      at += entry->d_reclen;
      const std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  if (!whole) return std::nullopt;
  return names;
}

}  // namespace

std::optional<std::vector<std::string>> FolderEntries(const std::filesystem::path& folder) {
  const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto names = ReadEntries(fd);
  ::close(fd);
  return names;
}

std::optional<std::vector<std::string>> FolderEntriesAt(int fd) {
  if (::lseek(fd, 0, SEEK_SET) != 0) return std::nullopt;
  return ReadEntries(fd);
}

HeldClassFolder::HeldClassFolder(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::optional<std::vector<std::string>> HeldClassFolder::Entries() {
  if (fd_) return FolderEntriesAt(fd_.get());
  // A class that sysfs does not have (no driver of it is loaded: no hwmon
  // chip, no graphics card) is looked for again now and then, so that one
  // loaded later is still found.
  if (missing_on_sysfs_ && SharedMissingPaths().Skip(folder_)) return std::nullopt;
  UniqueFd opened(::open(folder_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!opened) {
    if (!parent_on_sysfs_) {
      struct statfs facts {};
      parent_on_sysfs_ = ::statfs(folder_.parent_path().c_str(), &facts) == 0 && facts.f_type == SYSFS_MAGIC;
    }
    missing_on_sysfs_ = *parent_on_sysfs_;
    if (missing_on_sysfs_) SharedMissingPaths().Record(folder_, false);
    return std::nullopt;
  }
  if (missing_on_sysfs_) SharedMissingPaths().Record(folder_, true);
  missing_on_sysfs_ = false;
  struct statfs facts {};
  if (::fstatfs(opened.get(), &facts) == 0 && facts.f_type == SYSFS_MAGIC) {
    fd_ = std::move(opened);
    return ReadEntries(fd_.get());
  }
  return ReadEntries(opened.get());
}

namespace {

std::vector<std::filesystem::path> NumberedPaths(const std::filesystem::path& folder,
                                                 std::optional<std::vector<std::string>> names,
                                                 std::string_view prefix) {
  std::vector<std::pair<int, std::string>> found;
  for (std::string& name : names.value_or(std::vector<std::string>{})) {
    if (const auto number = NumberBetween(name, prefix, "")) found.emplace_back(*number, std::move(name));
  }
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> paths;
  paths.reserve(found.size());
  for (const auto& item : found) paths.push_back(folder / item.second);
  return paths;
}

}  // namespace

std::vector<std::filesystem::path> ListNumbered(const std::filesystem::path& folder, std::string_view prefix) {
  return NumberedPaths(folder, FolderEntries(folder), prefix);
}

std::vector<std::filesystem::path> ListNumbered(HeldClassFolder& folder, std::string_view prefix) {
  return NumberedPaths(folder.path(), folder.Entries(), prefix);
}

bool IsProcfs(const std::filesystem::path& path) {
  struct statfs facts {};
  return statfs(path.c_str(), &facts) == 0 && facts.f_type == PROC_SUPER_MAGIC;
}

bool ProcfsCountsDescriptors(const std::filesystem::path& proc_root) {
  if (!IsProcfs(proc_root)) return false;
  // This process holds descriptors open, whatever it is: a kernel that
  // counts shows a size here, one that does not shows 0.
  struct stat facts {};
  return stat((proc_root / "self" / "fd").c_str(), &facts) == 0 && facts.st_size > 0;
}

std::optional<std::uint32_t> CountOpenDescriptors(const std::filesystem::path& fd_folder, bool sized) {
  if (sized) {
    struct stat facts {};
    // The size is shown even where listing is denied: the access check keeps
    // the answer what a listing would give.
    if (stat(fd_folder.c_str(), &facts) != 0) return std::nullopt;
    if (facts.st_size <= UINT32_MAX && faccessat(AT_FDCWD, fd_folder.c_str(), R_OK, AT_EACCESS) == 0) {
      return static_cast<std::uint32_t>(facts.st_size);
    }
  }
  std::error_code error;
  std::filesystem::directory_iterator it(fd_folder, error);
  if (error) return std::nullopt;
  std::uint32_t count = 0;
  for (; it != std::filesystem::directory_iterator(); it.increment(error)) {
    if (error) break;
    ++count;
  }
  return count;
}

std::map<std::string, std::string> ReadOsRelease(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  NoteRead(path);
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string value = text.substr(equals + 1);
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[text.substr(0, equals)] = value;
  }
  return values;
}

std::vector<CpuinfoBlock> ParseCpuinfoBlocks(std::string_view text, CpuinfoValues values,
                                             std::span<const std::string_view> keys) {
  std::vector<CpuinfoBlock> blocks;
  CpuinfoBlock block;
  while (!text.empty()) {
    std::string_view line = NextLine(text);
    if (brenmoor::text::TrimView(line).empty()) {
      if (!block.empty()) blocks.push_back(std::move(block));
      block.clear();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = brenmoor::text::TrimView(line.substr(0, colon));
    if (!keys.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) continue;
    std::string_view value = line.substr(colon + 1);
    const bool as_written = values == CpuinfoValues::kAsWritten;
    // As written, only the blank of the "key\t: value" separator goes.
    if (as_written && value.starts_with(' ')) value.remove_prefix(1);
    block[std::string(key)] = as_written ? std::string(value) : Trim(value);
  }
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

std::vector<CpuinfoBlock> ReadCpuinfoBlocks(const std::filesystem::path& path, CpuinfoValues values) {
  return ParseCpuinfoBlocks(ReadFile(path).value_or(""), values);
}

std::optional<std::string> ProcessorIdentifier(const CpuinfoBlock& block) {
  auto vendor = block.find("vendor_id");
  auto family = block.find("cpu family");
  auto model = block.find("model");
  auto stepping = block.find("stepping");
  if (vendor == block.end() || family == block.end() || model == block.end() || stepping == block.end()) {
    return std::nullopt;
  }
  // The form Windows keeps for the processor.
  std::string architecture = vendor->second == "GenuineIntel"   ? "Intel64"
                             : vendor->second == "AuthenticAMD" ? "AMD64"
                                                                : vendor->second;
  return architecture + " Family " + family->second + " Model " + model->second + " Stepping " +
         stepping->second;
}

}  // namespace brenmoor::platform::proc_text
