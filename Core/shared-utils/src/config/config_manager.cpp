/*
 * Loads the KEY=VALUE settings file, hands out copies of a typed snapshot and rewrites the file in
 * canonical order. Text goes from disk into a map of raw values under upper-case keys; a rule
 * table checks the values, and accepted ones replace the defaults in a fresh snapshot, while
 * refused ones add a warning. Initialize comes first, or Reload does its work. One mutex guards
 * this state, and the private helpers that touch it expect it held. A rewrite builds on the last
 * loaded values, so edits made to the file since then are lost.
 */
#include "Core/shared-utils/src/config/config_manager.h"

#include "Platform/runtime/runtime.h"


#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <string_view>
#include <system_error>
#include <utility>

#include "Core/shared-utils/src/config/default_config.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Core/shared-utils/src/text/text.h"
#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/http/secure_url.h"
#include "Platform/paths/paths.h"

namespace Brenmoor {
namespace {

constexpr const char* kFileName = "brenmoor.conf";
// Begins with '#', so a load skips it as a comment. It is added anew at each rewrite and does not
// pile up.
constexpr const char* kCustomHeader = "# === Custom overrides preserved from previous versions ===";

bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

std::string Quoted(std::string_view text) { return "'" + std::string(text) + "'"; }

// A base-10 number at the start of `text`, as the C library reads one: blanks
// and a sign may come first, anything after the digits is ignored. Only the
// magnitude is kept, saturated just above the 32-bit range so that callers
// can tell an overflow.
struct Decimal {
  bool negative = false;
  std::uint64_t magnitude = 0;
};

std::optional<Decimal> ReadDecimal(std::string_view text) {
  // 4294967297, a value that both conversions below refuse. Clamping at every digit also keeps the
  // next multiplication by ten far inside 64 bits, however long the number: "99999999999" ends up
  // as 4294967297.
  constexpr std::uint64_t kSaturated = (1ull << 32) + 1;
  std::size_t i = 0;
  while (i < text.size() && IsBlank(text[i])) ++i;
  Decimal number;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    number.negative = text[i] == '-';
    ++i;
  }
  const std::size_t firstDigit = i;
  while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
    number.magnitude = std::min(kSaturated, number.magnitude * 10 + static_cast<std::uint64_t>(text[i] - '0'));
    ++i;
  }
  // No digit at all, as in "", "-" or "abc", is no number, while "12abc" gives 12.
  if (i == firstDigit) return std::nullopt;
  return number;
}

std::optional<std::int32_t> ToInt32(const Decimal& number) {
  if (number.negative) {
    // The negative side reaches one further than the positive: -2147483648 is accepted. The
    // negation is done in 64 bits because 2147483648 does not fit a 32-bit signed integer.
    if (number.magnitude > 2147483648ull) return std::nullopt;
    return static_cast<std::int32_t>(-static_cast<std::int64_t>(number.magnitude));
  }
  if (number.magnitude > 2147483647ull) return std::nullopt;
  return static_cast<std::int32_t>(number.magnitude);
}

// Unsigned reading negates a leading minus modulo 2^32, as strtoul does for a
// 32-bit unsigned long: "-1" reads as 4294967295.
std::optional<std::uint32_t> ToUint32(const Decimal& number) {
  if (number.magnitude > 0xFFFFFFFFull) return std::nullopt;
  auto value = static_cast<std::uint32_t>(number.magnitude);
  // The range check comes later, on the wrapped value: "-1" for MAX_ARCHIVES arrives there as
  // 4294967295 and is refused as above 50.
  return number.negative ? static_cast<std::uint32_t>(0u - value) : value;
}

// The shortest text that reads back as the same double: 0.1, 1, 5e-04.
std::string ShortestDouble(double value) {
  // The shortest form of a double takes at most 24 characters, so the conversion cannot run out of
  // room and its error code is not looked at.
  char buffer[64];
  auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, result.ptr);
}


// The length is given because the NUL would otherwise end the literal and drop out of the searched
// set.
bool HasLineBreakOrNul(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos; }

// An override is written as one "KEY=VALUE" line; anything that would make
// that line read back as something else, or as several lines, is refused.
bool IsSafeOverride(std::string_view key, std::string_view value) {
  // Judged as LoadFromDisk would read the line back: it trims the key, skips a line starting with
  // '#' and splits at the first '='. A key "A=B" with value "C" would come back as key "A" with
  // value "B=C"; an '=' in the value does no harm.
  const std::string trimmedKey = brenmoor::text::Trim(key);
  return !trimmedKey.empty() && trimmedKey.front() != '#' && key.find('=') == std::string_view::npos &&
         !HasLineBreakOrNul(key) && !HasLineBreakOrNul(value);
}

// True when something (a file, a folder, a dangling link) sits at `path`, or
// when that cannot be told.
bool PathIsOccupied(const std::filesystem::path& path) {
  // symlink_status looks at the link itself, so a dangling link counts as occupied. An error other
  // than "not found" yields a different type and counts too, which keeps a rewrite from replacing
  // something it could not examine.
  std::error_code ec;
  return std::filesystem::symlink_status(path, ec).type() != std::filesystem::file_type::not_found;
}

// Owner reads and writes, group reads, others get nothing; the folder mode below adds the right to
// enter for owner and group.
constexpr mode_t kConfigFileMode = 0640;
constexpr mode_t kConfigFolderMode = 0750;

[[noreturn]] void ThrowWriteError(std::error_code error) {
  throw std::system_error(error, "Failed to write config file");
}

}  // namespace

ConfigManager& ConfigManager::GetInstance() {
  // Built on first use; the language makes that construction safe when several threads arrive
  // together.
  static ConfigManager instance;
  return instance;
}

std::filesystem::path ConfigManager::DefaultConfigDirectory() { return brenmoor::platform::DataFolder() / "config"; }

// Lays the values out in the order of the default table, with its comments and blank lines. The
// map is taken by value because it is used up: a key the table knows is erased once written, and
// what remains is custom. Comments and malformed lines of the user's old file are not in the map
// and are not carried over.
std::vector<std::string> ConfigManager::BuildCanonicalText(std::unordered_map<std::string, std::string> rawValues) {
  std::vector<std::string> lines;
  // The two extra places are for the blank line and the header above the custom keys.
  lines.reserve(kDefaultConfig.size() + rawValues.size() + 2);
  for (const DefaultConfigEntry& row : kDefaultConfig) {
    switch (row.kind) {
      case DefaultConfigEntry::Kind::Comment:
        lines.emplace_back(row.comment);
        break;
      case DefaultConfigEntry::Kind::Blank:
        lines.emplace_back();
        break;
      case DefaultConfigEntry::Kind::Key: {
        std::string value(row.defaultValue);
        // The map's keys must already be upper case; the line itself keeps the table's spelling of
        // the key.
        auto found = rawValues.find(brenmoor::text::ToUpper(row.key));
        if (found != rawValues.end()) {
          value = std::move(found->second);
          rawValues.erase(found);
        }
        lines.push_back(std::string(row.key) + "=" + value);
        break;
      }
    }
  }
  if (!rawValues.empty()) {
    std::vector<std::pair<std::string, std::string>> custom(std::make_move_iterator(rawValues.begin()),
                                                            std::make_move_iterator(rawValues.end()));
    // The unordered map has no dependable order. Sorting makes equal settings give an equal file.
    std::sort(custom.begin(), custom.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    lines.emplace_back();
    lines.emplace_back(kCustomHeader);
    for (const auto& [key, value] : custom) lines.push_back(key + "=" + value);
  }
  return lines;
}

void ConfigManager::WriteLines(const std::filesystem::path& file, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& line : lines) {
    content += line;
    content += '\n';
  }
  // Written by root: a link in the file's place is replaced by a plain file,
  // never followed to a file elsewhere, and the settings are for root and its
  // group only.
  const std::error_code error =
      brenmoor::platform::WriteFileAtomically(file, content, {.mode = kConfigFileMode, .follow_links = false, .keep_existing_mode = false});
  // Thrown to the callers, CreateDefaultConfig and WriteCanonicalConfigWithin, which log it and go
  // on.
  if (error) ThrowWriteError(error);
}

namespace {

// A writer renames its temporary file within moments of writing it: one
// older than this is abandoned, whatever process now has its writer's pid.
constexpr auto kAbandonedAfter = std::chrono::minutes(1);

// A rewrite killed between writing its temporary file and the rename leaves
// "brenmoor.conf.tmp-<pid>-<n>" behind for good. One whose writer no longer
// runs is removed; a writer that runs (this service, the updater) may be
// about to rename its own, unless the file is older than any rewrite takes:
// its pid then belongs to another program (Linux hands pids out again).
void RemoveAbandonedTemporaryFiles(const std::filesystem::path& directory) {
  // The wall clock and not the steady one, because it is compared with file times.
  const auto now = brenmoor::platform::SystemRuntime()->SystemNow();
  const std::string prefix = std::string(kFileName) + ".tmp-";
  std::error_code ec;
  // With the error code, a folder that is missing or cannot be opened gives an empty loop instead
  // of an exception.
  for (const auto& entry : std::filesystem::directory_iterator(directory, ec)) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with(prefix)) continue;
    const std::string_view rest = std::string_view(name).substr(prefix.size());
    const auto dash = rest.find('-');
    // Both numbers must be there: "brenmoor.conf.tmp-812-3" goes on with pid 812, while
    // "brenmoor.conf.tmp-812" or "brenmoor.conf.tmp--3" is left alone.
    if (dash == std::string_view::npos || dash == 0 || dash + 1 == rest.size()) continue;
    const auto all_digits = [](std::string_view text) {
      return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!all_digits(rest.substr(0, dash)) || !all_digits(rest.substr(dash + 1))) continue;
    long pid = 0;
    const auto digits = rest.substr(0, dash);
    // Digits too many for a long are refused. So is 0, because kill would take it to mean the
    // caller's own process group and not one process.
    if (std::from_chars(digits.data(), digits.data() + digits.size(), pid).ec != std::errc() || pid <= 0) continue;
    std::error_code status_error;
    // Links are not followed: a link or folder under such a name stays.
    if (!std::filesystem::is_regular_file(entry.symlink_status(status_error))) continue;
    const auto written = std::filesystem::last_write_time(entry.path(), status_error);
    // A file whose time cannot be read does not count as old; the pid alone then decides.
    const bool old = !status_error && now - std::chrono::file_clock::to_sys(written) > kAbandonedAfter;
    // Signal 0 delivers nothing and only asks whether the process exists; EPERM means it does,
    // under another user. With a live pid, a file 20 s old stays and one 5 min old goes; with a
    // dead pid, the file goes whatever its age.
    if (!old && (::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM)) continue;
    std::filesystem::remove(entry.path(), status_error);
  }
}

}  // namespace

void ConfigManager::Initialize(const std::filesystem::path& folder) {
  std::lock_guard lock(mutex_);
  // Repeating the call with no folder or the same one changes nothing and does not read the file
  // again. A different folder starts over from there.
  if (initialized_ && (folder.empty() || folder == configDirectory_)) return;
  InitializeLocked(folder);
}

// Expects mutex_ to be held by the caller, Initialize or Reload.
void ConfigManager::InitializeLocked(const std::filesystem::path& folder) {
  std::filesystem::path directory = folder;
  if (directory.empty()) {
    // Without a folder, the executable's is used, then the current one. If that fails too, the
    // path stays empty and the file name is relative.
    directory = brenmoor::platform::ExecutableFolder();
    if (directory.empty()) {
      std::error_code ec;
      directory = std::filesystem::current_path(ec);
    }
  }
  // The service's own config folder gets its mode back should an earlier
  // start have made it under a looser umask; a folder chosen elsewhere (the
  // executable's) is not ours to change.
  if (directory == DefaultConfigDirectory()) brenmoor::platform::CreateFolderWithMode(directory, kConfigFolderMode);
  const std::filesystem::path path = directory / kFileName;
  // Runs before the file is created or read, so leftovers of earlier rewrites go at each
  // initialization.
  RemoveAbandonedTemporaryFiles(directory);
  // May throw; nothing has been changed yet.
  const bool exists = std::filesystem::exists(path);

  // From here on the object describes the new folder. The resets keep values, warnings and failure
  // flags of an earlier folder from mixing with it.
  configDirectory_ = std::move(directory);
  configPath_ = path;
  rawValues_.clear();
  warnings_.clear();
  snapshot_ = ConfigSnapshot{};
  lastLoadFailed_ = false;
  fileUnread_ = false;

  // A missing file is written and then loaded like any other. If it cannot be written, the load
  // fails as well and the snapshot keeps its defaults.
  if (!exists) CreateDefaultConfig();
  if (!LoadFromDisk()) {
    BRENMOOR_LOG(ServiceMain, Warn, "Failed to load configuration from '" + configPath_.string() + "'.");
  }
  // Set even when the load failed: the manager then works with defaults, and a later Reload reads
  // the same path again without starting over.
  initialized_ = true;
}

bool ConfigManager::Reload() {
  std::lock_guard lock(mutex_);
  if (initialized_) return LoadFromDisk();
  try {
    InitializeLocked({});
  } catch (const std::exception& error) {
    BRENMOOR_LOG(ServiceMain, Warn, std::string("Failed to initialize configuration: ") + error.what());
  }
  // For a first start, the result says that initialization went through, not that the file was
  // read; LastLoadFailed tells the latter.
  return initialized_;
}

ConfigSnapshot ConfigManager::GetSnapshot() {
  std::lock_guard lock(mutex_);
  // A copy made under the lock: a later reload does not change what the caller holds.
  return snapshot_;
}

std::optional<std::string> ConfigManager::GetValue(std::string_view key) {
  std::lock_guard lock(mutex_);
  // Gives the raw text in any spelling of the key. A value the typed layer refused is still
  // returned here, unlike in the snapshot.
  auto found = rawValues_.find(brenmoor::text::ToUpper(key));
  if (found == rawValues_.end()) return std::nullopt;
  return found->second;
}

std::optional<std::int32_t> ConfigManager::GetInt(std::string_view key) {
  // GetValue takes the lock, so none is taken here. The number is not held against the key's
  // range, and text after the digits is ignored: "80C" gives 80.
  const auto value = GetValue(key);
  if (!value) return std::nullopt;
  const auto number = ReadDecimal(*value);
  if (!number) return std::nullopt;
  return ToInt32(*number);
}

bool ConfigManager::LastLoadFailed() {
  std::lock_guard lock(mutex_);
  return lastLoadFailed_;
}

std::vector<std::string> ConfigManager::GetWarnings() {
  std::lock_guard lock(mutex_);
  return warnings_;
}

bool ConfigManager::WriteCanonicalConfig(const Overrides& overrides) {
  // The largest size there is stands for no limit. Refused, TooLarge and Failed all become false
  // here.
  return WriteCanonicalConfigWithin(overrides, std::numeric_limits<std::size_t>::max()) == WriteOutcome::Written;
}

ConfigManager::WriteOutcome ConfigManager::WriteCanonicalConfigWithin(const Overrides& overrides,
                                                                      std::size_t max_file_bytes,
                                                                      std::string* reason) {
  std::lock_guard lock(mutex_);
  const auto tell = [reason](std::string text) {
    if (reason != nullptr) *reason = std::move(text);
  };
  try {
    bool refused = false;
    // Goes through all overrides before giving up, so each bad one gets its own warning. One is
    // enough to keep the whole write from happening. The warning names the key and leaves out the
    // value.
    for (const auto& [key, value] : overrides) {
      if (IsSafeOverride(key, value)) continue;
      BRENMOOR_LOG(ServiceMain, Warn,
                   "Failed to write configuration: refused the override of key '" + brenmoor::text::EscapeControlBytes(key) +
                       "' (a key must not be empty, start with '#' or hold '=', and neither key nor value may "
                       "hold a line break or NUL).");
      refused = true;
    }
    if (refused) {
      tell("Failed to write config file: an override would break its lines");
      return WriteOutcome::Refused;
    }

    // A file that the last load could not read may still hold the user's
    // settings; rewriting it now would replace them with defaults.
    if (fileUnread_ && PathIsOccupied(configPath_)) {
      BRENMOOR_LOG(ServiceMain, Warn,
                   "Failed to write configuration: the existing file '" + configPath_.string() +
                       "' could not be read and is left unchanged.");
      tell("Failed to write config file: the existing file could not be read and is left unchanged");
      return WriteOutcome::Refused;
    }

    // A copy, so the loaded values stay as they were: GetValue and GetSnapshot show the overrides
    // only after a Reload.
    auto values = rawValues_;
    // Upper-casing makes an override replace the loaded value of the same key, however the caller
    // spelled it.
    for (const auto& [key, value] : overrides) values[brenmoor::text::ToUpper(key)] = value;
    const std::vector<std::string> lines = BuildCanonicalText(std::move(values));
    std::size_t bytes = 0;
    // The extra byte is the line feed WriteLines puts after each line, so the sum is the exact
    // file size. A file of exactly the limit is accepted.
    for (const std::string& line : lines) bytes += line.size() + 1;
    if (bytes > max_file_bytes) {
      BRENMOOR_LOG(ServiceMain, Warn,
                   "Failed to write configuration: the new file would hold " + std::to_string(bytes) +
                       " bytes, more than " + std::to_string(max_file_bytes) + ".");
      tell("Failed to write config file: the new file would be too large");
      return WriteOutcome::TooLarge;
    }
    WriteLines(configPath_, lines);
    // The file now holds what this object wrote, so later writes need no longer be held back.
    fileUnread_ = false;
    return WriteOutcome::Written;
  } catch (const std::exception& error) {
    // Exceptions end here: the caller gets Failed and, if it asked for one, the reason.
    BRENMOOR_LOG(ServiceMain, Warn, std::string("Failed to write configuration: ") + error.what());
    tell(error.what());
  } catch (...) {
    BRENMOOR_LOG(ServiceMain, Warn, "Failed to write configuration: unknown error");
    tell("Failed to write config file: unknown error");
  }
  return WriteOutcome::Failed;
}

// Failures are logged and not thrown, so that InitializeLocked can go on to the load and fall back
// to defaults.
void ConfigManager::CreateDefaultConfig() const {
  try {
    std::error_code ignored;
    // A folder that exists is left as it is, its mode included.
    if (!std::filesystem::is_directory(configPath_.parent_path(), ignored)) {
      brenmoor::platform::CreateFolderWithMode(configPath_.parent_path(), kConfigFolderMode);
    }
    // With no values given, each key of the table is written with its default.
    WriteLines(configPath_, BuildCanonicalText({}));
    BRENMOOR_LOG(ServiceMain, Info, "Created default configuration at '" + configPath_.string() + "'.");
  } catch (const std::exception& error) {
    BRENMOOR_LOG(ServiceMain, Warn,
                 "Failed to create default configuration at '" + configPath_.string() + "': " + error.what());
  }
}

bool ConfigManager::LoadFromDisk() {
  // Raw values and warnings go at once, while the snapshot is replaced only in ApplyTypedValues.
  // After a failed reload, GetSnapshot therefore still gives the last good settings, and GetValue
  // finds nothing.
  rawValues_.clear();
  warnings_.clear();

  // The loaded values are replaced only by a complete read: a file that
  // fails halfway would otherwise pass for a file without those keys.
  std::ifstream in(configPath_, std::ios::binary);
  if (!in) {
    BRENMOOR_LOG(ServiceMain, Warn, "Unable to open configuration file '" + configPath_.string() + "'.");
    // Two flags, set together but cleared apart: this one reports the last load, while fileUnread_
    // holds back rewrites and is also cleared by a successful write.
    lastLoadFailed_ = true;
    fileUnread_ = true;
    return false;
  }

  std::string line;
  std::size_t lineNumber = 0;
  while (std::getline(in, line)) {
    ++lineNumber;
    // The stream is binary, so a Windows line ending leaves its carriage return at the end of the
    // line.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    const std::string trimmed = brenmoor::text::Trim(line);
    if (trimmed.empty() || trimmed.front() == '#') continue;
    const auto equals = line.find('=');
    if (equals == std::string::npos) {
      // Only its number: the line may hold anything, a secret or bytes that
      // would forge log lines among them.
      AddWarning("Ignoring malformed config line " + std::to_string(lineNumber) + ".");
      continue;
    }
    std::string key = brenmoor::text::Trim(std::string_view(line).substr(0, equals));
    if (key.empty()) {
      AddWarning("Skipping config entry with empty key.");
      continue;
    }
    // A later line wins over an earlier one with the same key in any case: "log_level=info"
    // followed by "LOG_LEVEL = warn" leaves "warn". An empty value is stored as empty text, which
    // is not the same as a missing key.
    rawValues_[brenmoor::text::ToUpper(key)] = brenmoor::text::Trim(std::string_view(line).substr(equals + 1));
  }
  // Reaching the end of the file also makes getline fail; only the bad bit marks a real read
  // error. The lines read so far are dropped, so that half a file is not used.
  if (in.bad()) {
    BRENMOOR_LOG(ServiceMain, Warn, "Unable to read configuration file '" + configPath_.string() + "'.");
    rawValues_.clear();
    warnings_.clear();
    lastLoadFailed_ = true;
    fileUnread_ = true;
    return false;
  }

  lastLoadFailed_ = false;
  fileUnread_ = false;
  ApplyTypedValues();
  // Comes after ApplyTypedValues, which adds warnings of its own about single values.
  for (const std::string& warning : warnings_) BRENMOOR_LOG(ServiceMain, Info, warning);
  return true;
}

void ConfigManager::AddWarning(std::string text) { warnings_.push_back(std::move(text)); }

// The key must be given in upper case, since none of it is converted here. The pointer leads into
// the map and holds only until the map changes.
const std::string* ConfigManager::FindRaw(std::string_view key) const {
  auto found = rawValues_.find(std::string(key));
  return found == rawValues_.end() ? nullptr : &found->second;
}

namespace {

// How the typed layer reads the text of one key. The numeric kinds carry
// their accepted range.
enum class ValueKind {
  Bool,
  Int32,
  Uint32,
  Double,
  LogSize,
  Level,
  ComponentLevel,
  Language,
  DateFormat,
  TempUnit,
  SecureUrl,
};

// The range is kept as double for all kinds. A double holds any 32-bit integer exactly, so
// OutOfRange can convert it back without loss.
struct KeyRule {
  std::string_view key;
  ValueKind kind;
  double min = 0;
  double max = 0;
};

// Used both when the file is loaded and by ValidateValue for single values. A key without a row is
// accepted unchecked. The kind given here has to fit the reader ApplyTypedValues uses for the same
// key.
constexpr KeyRule kKeyRules[] = {
    {"LOG_LEVEL", ValueKind::Level},
    {"LOG_TO_FILES", ValueKind::Bool},
    {"ENABLE_LOGGING_V2", ValueKind::Bool},
    {"DEV_VERBOSE_CONSOLE", ValueKind::Bool},
    {"DEV_SANDBOX", ValueKind::Bool},
    {"MAX_LOG_SIZE_MB", ValueKind::LogSize},
    {"MAX_ARCHIVES", ValueKind::Uint32, 1, 50},
    {"LOG_LEVEL_SERVICE_MAIN", ValueKind::ComponentLevel},
    {"LOG_LEVEL_SERVICE_ENGINE", ValueKind::ComponentLevel},
    {"LOG_LEVEL_CHE", ValueKind::ComponentLevel},
    {"LOG_LEVEL_DATABASE", ValueKind::ComponentLevel},
    {"LOG_LEVEL_SENSORS", ValueKind::ComponentLevel},
    {"LOG_LEVEL_HTTP_SERVER", ValueKind::ComponentLevel},
    {"LOG_LEVEL_GRPC_SERVER", ValueKind::ComponentLevel},
    {"LOG_LEVEL_NETWORK", ValueKind::ComponentLevel},
    {"SHOW_TRAY_ICON", ValueKind::Bool},
    {"START_WITH_WINDOWS", ValueKind::Bool},
    {"MINIMIZE_TO_TRAY", ValueKind::Bool},
    {"SHOW_TOOLTIPS", ValueKind::Bool},
    {"LANGUAGE", ValueKind::Language},
    {"DATE_FORMAT", ValueKind::DateFormat},
    {"DB_RETAIN_SMART_DATA_DAYS", ValueKind::Int32, 0, 36500},
    {"DB_RETAIN_CHE_METRICS_DAYS", ValueKind::Int32, 0, 36500},
    {"DB_RETAIN_DEGRADATION_DAYS", ValueKind::Int32, 0, 36500},
    {"DB_RETAIN_SOFTWARE_CHANGES_DAYS", ValueKind::Int32, 0, 36500},
    {"DB_RETAIN_SESSIONS_DAYS", ValueKind::Int32, 0, 36500},
    {"DB_RETAIN_CHE_PIPELINE_HOURS", ValueKind::Int32, 0, 24000},
    {"TEMP_UNIT", ValueKind::TempUnit},
    {"ENABLE_ALERTS", ValueKind::Bool},
    {"ENABLE_CHE_DECISION_PIPELINE", ValueKind::Bool},
    {"ENABLE_CHE_V3_EXPANSION", ValueKind::Bool},
    {"HARDWARE_POLL_MS", ValueKind::Uint32, 250, 600000},
    {"PROCESS_POLL_MS", ValueKind::Uint32, 250, 600000},
    {"CPU_TEMP_THRESHOLD", ValueKind::Int32, 30, 120},
    {"GPU_TEMP_THRESHOLD", ValueKind::Int32, 30, 120},
    {"ALLOW_ADVANCED_CHE_TUNING", ValueKind::Bool},
    {"ENABLE_SMARTCTL", ValueKind::Bool},
    {"ENABLE_NETWORK_ETW", ValueKind::Bool},
    {"OPPORTUNISTIC_EXPORT_ENABLE", ValueKind::Bool},
    {"OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", ValueKind::Uint32, 60, 86400},
    {"OPPORTUNISTIC_EXPORT_MAX_PER_DAY", ValueKind::Uint32, 1, 100},
    {"CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", ValueKind::Uint32, 10, 3600},
    {"CLOUD_CONNECTIVITY_TIMEOUT_MS", ValueKind::Uint32, 250, 30000},
    {"CLOUD_CONNECTIVITY_FRESH_MINUTES", ValueKind::Int32, 1, 240},
    {"CHE_GROWTH_THRESHOLD", ValueKind::Double, 0.1, 0.5},
    {"CHE_PRUNE_THRESHOLD", ValueKind::Double, 0.0005, 0.05},
    {"CHE_SPECIALIZE_THRESHOLD", ValueKind::Double, 0.1, 1.0},
    {"CHE_GROWTH_COOLDOWN_MS", ValueKind::Uint32, 500, 600000},
    {"CHE_MIN_NEURON_AGE_CYCLES", ValueKind::Uint32, 100, 50000},
    {"CHE_GROWTH_WARMUP_PREDICTIONS", ValueKind::Uint32, 200, 50000},
    // Not typed: the web server's start takes it within this range and
    // falls back to its default port otherwise.
    {"HTTP_PORT", ValueKind::Int32, 1024, 65535},
    // The machine's figures go there: https, or http to loopback for tests.
    {"CLOUD_BACKEND_URL", ValueKind::SecureUrl},
};

const KeyRule* FindRule(std::string_view upper_key) {
  for (const KeyRule& rule : kKeyRules) {
    if (rule.key == upper_key) return &rule;
  }
  return nullptr;
}

// The value as a warning shows it: quoted, control bytes made visible.
std::string ShownValue(std::string_view value) { return Quoted(brenmoor::text::EscapeControlBytes(value)); }

std::optional<bool> ReadBool(std::string_view value) {
  const std::string lower = brenmoor::text::ToLower(value);
  if (lower == "1" || lower == "true" || lower == "yes" || lower == "on") return true;
  if (lower == "0" || lower == "false" || lower == "no" || lower == "off") return false;
  return std::nullopt;
}

// A text key: taken as it stands, without surrounding blanks.
std::optional<std::string> ReadText(std::string_view value) { return std::string(brenmoor::text::Trim(value)); }

std::optional<std::int32_t> ReadInt32(std::string_view value) {
  const auto number = ReadDecimal(value);
  return number ? ToInt32(*number) : std::nullopt;
}

std::optional<std::uint32_t> ReadUint32(std::string_view value) {
  const auto number = ReadDecimal(value);
  return number ? ToUint32(*number) : std::nullopt;
}

std::optional<double> ReadDouble(std::string_view text) {
  // from_chars reads in the "C" locale whatever the process locale is; it
  // takes no leading blanks or plus sign, which the C library does.
  while (!text.empty() && IsBlank(text.front())) text.remove_prefix(1);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    // from_chars accepts a minus, so "+-1" would read as -1 once the plus is gone. Emptying the
    // text makes it fail below.
    if (!text.empty() && text.front() == '-') text = {};
  }
  double parsed = 0.0;
  const auto result = std::from_chars(text.data(), text.data() + text.size(), parsed);
  // A number beyond the range of double, such as "1e999", is refused here. Text after the number
  // is ignored: "0.2x" gives 0.2.
  if (result.ec != std::errc() || result.ptr == text.data()) return std::nullopt;
  return parsed;
}

std::optional<std::int32_t> ReadLevel(std::string_view value) {
  static constexpr std::pair<std::string_view, std::int32_t> kLevels[] = {
      {"TRACE", 0}, {"DEBUG", 1}, {"INFO", 2}, {"WARN", 3}, {"WARNING", 3}, {"ERROR", 4}, {"FATAL", 5}, {"OFF", 6},
  };
  // Names count in any case, and WARN and WARNING give the same level. A bare number such as "3"
  // is not a level name and gives nothing.
  const std::string upper = brenmoor::text::ToUpper(value);
  for (const auto& [name, level] : kLevels) {
    if (upper == name) return level;
  }
  return std::nullopt;
}

// An empty value or one of three words means that the component sets no level of its own.
bool InheritsLevel(std::string_view value) {
  const std::string upper = brenmoor::text::ToUpper(value);
  return upper.empty() || upper == "GLOBAL" || upper == "DEFAULT" || upper == "INHERIT";
}

// The range check of a number that did read: the warning, or nothing.
template <typename T>
std::optional<std::string> OutOfRange(std::string_view key, T parsed, const KeyRule& rule) {
  const auto min = static_cast<T>(rule.min);
  const auto max = static_cast<T>(rule.max);
  // Both ends are allowed: for CPU_TEMP_THRESHOLD 30 and 120 pass, while 130 gives
  // "CPU_TEMP_THRESHOLD value 130 out of range (30-120).".
  if (parsed >= min && parsed <= max) return std::nullopt;
  return std::string(key) + " value " + std::to_string(parsed) + " out of range (" + std::to_string(min) + "-" +
         std::to_string(max) + ").";
}

// Returns the warning for a refused value, or nothing when it is accepted.
std::optional<std::string> CheckRule(const KeyRule& rule, std::string_view value) {
  const std::string key(rule.key);
  const std::string invalidNumber = "Invalid numeric value for " + key + ": " + ShownValue(value) + ".";
  switch (rule.kind) {
    case ValueKind::Bool:
      if (ReadBool(value)) return std::nullopt;
      return "Invalid boolean value for " + key + ": " + ShownValue(value) + ".";
    case ValueKind::Int32: {
      const auto parsed = ReadInt32(value);
      return parsed ? OutOfRange(key, *parsed, rule) : invalidNumber;
    }
    case ValueKind::Uint32: {
      const auto parsed = ReadUint32(value);
      return parsed ? OutOfRange(key, *parsed, rule) : invalidNumber;
    }
    case ValueKind::Double: {
      const auto parsed = ReadDouble(value);
      if (!parsed) return invalidNumber;
      // NaN needs its own test: from_chars reads "nan", and both comparisons with it are false, so
      // it would pass as within range.
      if (std::isnan(*parsed) || *parsed < rule.min || *parsed > rule.max) {
        return key + " value " + ShortestDouble(*parsed) + " out of range (" + ShortestDouble(rule.min) + "-" +
               ShortestDouble(rule.max) + ").";
      }
      return std::nullopt;
    }
    case ValueKind::LogSize:
      // Any size that reads is clamped into range, never refused.
      if (ReadUint32(value)) return std::nullopt;
      return "Invalid " + key + " value: " + ShownValue(value) + ".";
    case ValueKind::ComponentLevel:
      if (InheritsLevel(value)) return std::nullopt;
      // A value that is no inheriting word must be a level name, the same as for the global key.
      [[fallthrough]];
    case ValueKind::Level:
      if (ReadLevel(value)) return std::nullopt;
      return "Invalid " + key + " value: " + ShownValue(value) + ".";
    case ValueKind::Language: {
      const std::string upper = brenmoor::text::ToUpper(value);
      if (upper == "EN" || upper == "EL") return std::nullopt;
      return "Unsupported " + key + " value: " + ShownValue(value) + ".";
    }
    case ValueKind::DateFormat: {
      const std::string lower = brenmoor::text::ToLower(value);
      if (lower == "dmy" || lower == "mdy" || lower == "ymd") return std::nullopt;
      // The default is taken from a fresh snapshot, so the message follows it should it change.
      return "Unsupported " + key + " value: " + ShownValue(value) + ". Using " + Quoted(ConfigSnapshot{}.dateFormat) +
             ".";
    }
    case ValueKind::TempUnit: {
      // Only the first letter counts, so "Fahrenheit" reads as "f"; an empty
      // value keeps the default without a word.
      if (value.empty()) return std::nullopt;
      const char unit = brenmoor::text::ToLower(value.substr(0, 1)).front();
      if (unit == 'c' || unit == 'f') return std::nullopt;
      return "Unsupported " + key + " value: " + ShownValue(value) + ".";
    }
    case ValueKind::SecureUrl:
      // Empty: the built-in backend.
      if (value.empty() || brenmoor::platform::IsSecureOrLoopbackUrl(value)) return std::nullopt;
      return "Refused " + key + " value: " + ShownValue(value) +
             " (only https, or http to a loopback address, may be used).";
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> ConfigManager::ValidateValue(std::string_view key, std::string_view value) {
  // Key and value are trimmed as in the load, so a value is judged the same before it is written
  // and after it is read back.
  const KeyRule* rule = FindRule(brenmoor::text::ToUpper(brenmoor::text::Trim(key)));
  // No rule means no objection: this reports nothing for unknown keys, not that they exist.
  if (rule == nullptr) return std::nullopt;
  return CheckRule(*rule, brenmoor::text::Trim(value));
}

template <typename T, typename Read>
void ConfigManager::ApplyKey(std::string_view key, T& field, Read read) {
  // A missing key, a refused value and a reader that returns nothing all leave the field at its
  // default; only the refused value adds a warning.
  const std::string* value = FindRaw(key);
  if (value == nullptr) return;
  if (std::optional<std::string> problem = ValidateValue(key, *value)) {
    AddWarning(std::move(*problem));
    return;
  }
  // The text is read a second time here: ValidateValue returns only a verdict, not the number it
  // parsed.
  if (auto parsed = read(*value)) field = static_cast<T>(*parsed);
}

void ConfigManager::ApplyBoolKey(std::string_view key, bool& field) { ApplyKey(key, field, ReadBool); }

void ConfigManager::ApplyTypedValues() {
  // Starts from the defaults each time, so a key removed from the file returns to its default on
  // the next load.
  snapshot_ = ConfigSnapshot{};
  ConfigSnapshot& s = snapshot_;

  ApplyKey("LOG_LEVEL", s.logLevel, ReadLevel);

  ApplyBoolKey("LOG_TO_FILES", s.logToFiles);
  ApplyBoolKey("ENABLE_LOGGING_V2", s.enableLoggingV2);
  // Has to follow both reads above, because it settles the two values against each other.
  if (!s.enableLoggingV2 && s.logToFiles) {
    AddWarning("ENABLE_LOGGING_V2=false; disabling file logging.");
    s.logToFiles = false;
  }

  ApplyBoolKey("DEV_VERBOSE_CONSOLE", s.devVerboseConsole);
  ApplyBoolKey("DEV_SANDBOX", s.devSandbox);

  // Out-of-range sizes are clamped rather than refused: a size is always
  // usable once it is a number.
  ApplyKey("MAX_LOG_SIZE_MB", s.maxLogSizeBytes, [](std::string_view value) -> std::optional<std::uint64_t> {
    const auto megabytes = ReadUint32(value);
    if (!megabytes) return std::nullopt;
    // 0 becomes 1 MB, or 1048576 bytes, and 5000 becomes 1024 MB, or 1073741824 bytes.
    return static_cast<std::uint64_t>(std::clamp<std::uint32_t>(*megabytes, 1, 1024)) * 1048576ull;
  });

  ApplyKey("MAX_ARCHIVES", s.maxArchives, ReadUint32);

  static constexpr std::pair<const char*, std::int32_t> kComponentKeys[] = {
      {"LOG_LEVEL_SERVICE_MAIN", 0}, {"LOG_LEVEL_SERVICE_ENGINE", 1}, {"LOG_LEVEL_CHE", 2},
      {"LOG_LEVEL_DATABASE", 3},     {"LOG_LEVEL_SENSORS", 4},        {"LOG_LEVEL_HTTP_SERVER", 5},
      {"LOG_LEVEL_GRPC_SERVER", 6},  {"LOG_LEVEL_NETWORK", 7},
  };
  for (const auto& [key, component] : kComponentKeys) {
    // Stays empty when the key is missing, refused or set to inherit; no entry is then made in
    // componentLogLevels.
    std::optional<std::int32_t> level;
    // The field is an optional itself, so the reader's result is nested. The empty outer one tells
    // ApplyKey to leave the field alone.
    ApplyKey(key, level, [](std::string_view value) -> std::optional<std::optional<std::int32_t>> {
      if (InheritsLevel(value)) return std::nullopt;
      return ReadLevel(value);
    });
    if (level) s.componentLogLevels[component] = *level;
  }

  ApplyBoolKey("SHOW_TRAY_ICON", s.showTrayIcon);
  ApplyBoolKey("START_WITH_WINDOWS", s.startWithWindows);
  ApplyBoolKey("MINIMIZE_TO_TRAY", s.minimizeToTray);
  ApplyBoolKey("SHOW_TOOLTIPS", s.showTooltips);

  // Stored in lower case whatever the file's spelling: "EN" becomes "en".
  ApplyKey("LANGUAGE", s.language,
           [](std::string_view value) -> std::optional<std::string> { return brenmoor::text::ToLower(value); });
  ApplyKey("DATE_FORMAT", s.dateFormat,
           [](std::string_view value) -> std::optional<std::string> { return brenmoor::text::ToLower(value); });

  ApplyKey("DB_RETAIN_SMART_DATA_DAYS", s.dbRetainSmartDataDays, ReadInt32);
  ApplyKey("DB_RETAIN_CHE_METRICS_DAYS", s.dbRetainCheMetricsDays, ReadInt32);
  ApplyKey("DB_RETAIN_DEGRADATION_DAYS", s.dbRetainDegradationDays, ReadInt32);
  ApplyKey("DB_RETAIN_SOFTWARE_CHANGES_DAYS", s.dbRetainSoftwareChangesDays, ReadInt32);
  ApplyKey("DB_RETAIN_SESSIONS_DAYS", s.dbRetainSessionsDays, ReadInt32);
  ApplyKey("DB_RETAIN_CHE_PIPELINE_HOURS", s.dbRetainChePipelineHours, ReadInt32);

  ApplyKey("TEMP_UNIT", s.tempUnit, [](std::string_view value) -> std::optional<char> {
    if (value.empty()) return std::nullopt;
    // Keeps one lower-case letter, so "Fahrenheit" is stored as 'f'.
    return brenmoor::text::ToLower(value.substr(0, 1)).front();
  });

  ApplyBoolKey("ENABLE_ALERTS", s.enableAlerts);
  ApplyBoolKey("ENABLE_CHE_DECISION_PIPELINE", s.enableCheDecisionPipeline);
  ApplyBoolKey("ENABLE_CHE_V3_EXPANSION", s.enableCheV3Expansion);

  ApplyKey("HARDWARE_POLL_MS", s.hardwarePollMs, ReadUint32);
  ApplyKey("PROCESS_POLL_MS", s.processPollMs, ReadUint32);

  ApplyKey("CPU_TEMP_THRESHOLD", s.cpuTempThreshold, ReadInt32);
  ApplyKey("GPU_TEMP_THRESHOLD", s.gpuTempThreshold, ReadInt32);

  ApplyBoolKey("ALLOW_ADVANCED_CHE_TUNING", s.allowAdvancedCheTuning);
  ApplyBoolKey("ENABLE_SMARTCTL", s.enableSmartctl);
  ApplyBoolKey("ENABLE_NETWORK_ETW", s.enableNetworkEtw);
  ApplyBoolKey("OPPORTUNISTIC_EXPORT_ENABLE", s.opportunisticExportEnable);

  ApplyKey("OPPORTUNISTIC_EXPORT_MIN_INTERVAL_S", s.opportunisticExportMinIntervalS, ReadUint32);
  ApplyKey("OPPORTUNISTIC_EXPORT_MAX_PER_DAY", s.opportunisticExportMaxPerDay, ReadUint32);
  ApplyKey("CLOUD_CONNECTIVITY_CHECK_INTERVAL_S", s.cloudConnectivityCheckIntervalS, ReadUint32);
  ApplyKey("CLOUD_CONNECTIVITY_TIMEOUT_MS", s.cloudConnectivityTimeoutMs, ReadUint32);

  ApplyKey("CLOUD_CONNECTIVITY_FRESH_MINUTES", s.cloudConnectivityFreshMinutes, ReadInt32);
  ApplyKey("CLOUD_BACKEND_URL", s.cloudBackendUrl, ReadText);
  // Has no row in the rule table, so the text is taken unchecked apart from the trimming.
  ApplyKey("CLOUD_CA_FILE", s.cloudCaFile, ReadText);

  // The health engine's tuning keys are for engineering only: they need both
  // the file's consent and a sandbox or an engineering environment. The
  // variable is read at every load so that it can be switched without a
  // restart of the manager.
  bool engineeringMode = s.devSandbox;
  // The environment is consulted only when the sandbox setting has not already opened the mode; an
  // unset variable leaves it closed.
  if (!engineeringMode) {
    if (const char* variable = std::getenv("BRENMOOR_ENGINEERING_MODE")) {
      const std::string mode = brenmoor::text::ToLower(brenmoor::text::Trim(variable));
      engineeringMode = mode == "1" || mode == "true" || mode == "yes" || mode == "on";
    }
  }

  static constexpr const char* kTuningKeys[] = {
      "CHE_GROWTH_THRESHOLD",   "CHE_PRUNE_THRESHOLD",       "CHE_SPECIALIZE_THRESHOLD",
      "CHE_GROWTH_COOLDOWN_MS", "CHE_MIN_NEURON_AGE_CYCLES", "CHE_GROWTH_WARMUP_PREDICTIONS",
  };
  // Both conditions count: with DEV_SANDBOX on but ALLOW_ADVANCED_CHE_TUNING off, the tuning keys
  // stay without effect.
  if (s.allowAdvancedCheTuning && engineeringMode) {
    ApplyKey("CHE_GROWTH_THRESHOLD", s.cheGrowthThreshold, ReadDouble);
    ApplyKey("CHE_PRUNE_THRESHOLD", s.chePruneThreshold, ReadDouble);
    ApplyKey("CHE_SPECIALIZE_THRESHOLD", s.cheSpecializeThreshold, ReadDouble);
    ApplyKey("CHE_GROWTH_COOLDOWN_MS", s.cheGrowthCooldownMs, ReadUint32);
    ApplyKey("CHE_MIN_NEURON_AGE_CYCLES", s.cheMinNeuronAgeCycles, ReadUint32);
    ApplyKey("CHE_GROWTH_WARMUP_PREDICTIONS", s.cheGrowthWarmupPredictions, ReadUint32);
  } else if (std::any_of(std::begin(kTuningKeys), std::end(kTuningKeys),
                         [this](const char* key) { return FindRaw(key) != nullptr; })) {
    // One warning covers however many of these keys are present; their snapshot fields keep the
    // defaults.
    AddWarning("Advanced CHE tuning keys present but ignored (engineering mode locked).");
  }
}

}  // namespace Brenmoor
