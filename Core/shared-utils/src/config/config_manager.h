#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "Core/shared-utils/src/config/config_snapshot.h"

namespace Brenmoor {

// Owner of "brenmoor.conf": loads it into raw KEY=VALUE texts, derives the
// typed ConfigSnapshot from them and rewrites the file in its canonical,
// grouped and commented form.
//
// One mutex guards every field; it is held across the file I/O so that a load
// or a rewrite is never seen half done. Readers on any thread get copies.
class ConfigManager {
 public:
  using Overrides = std::unordered_map<std::string, std::string>;

  // The process-wide manager, created on first use.
  static ConfigManager& GetInstance();

  // The service keeps its configuration in the data folder's "config"
  // subfolder.
  static std::filesystem::path DefaultConfigDirectory();

  // The service uses GetInstance(); a separate manager is for tools and tests.
  ConfigManager() = default;
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Fixes the folder of "brenmoor.conf" (empty: the executable's folder, or
  // the current directory when that cannot be read), creates the default
  // file when none exists and loads it. A failed load is logged and still
  // counts as initialised. Calling it again with the same or an empty folder
  // changes nothing; with another folder the manager starts afresh there
  // (the service never does this: it initialises once, but a process that
  // moves its data folder, such as a test, can). Throws
  // std::filesystem::filesystem_error when the file's existence cannot be
  // tested; the manager is then unchanged.
  void Initialize(const std::filesystem::path& folder);

  // Loads the file again. Before any Initialize it initialises on the empty
  // folder and reports whether that worked.
  bool Reload();

  // A copy of the typed configuration of the last successful load.
  ConfigSnapshot GetSnapshot();

  // The raw text held for `key` (any letter case), as last loaded.
  std::optional<std::string> GetValue(std::string_view key);

  // The raw text read as a base-10 32-bit integer; leading blanks and a sign
  // are allowed, text after the digits is ignored. Nothing when the key is
  // missing, there are no digits or the number does not fit.
  std::optional<std::int32_t> GetInt(std::string_view key);

  // Whether the typed configuration takes `value` for `key` (any letter
  // case), by the very rules a load applies: nothing when it does, or when
  // the key has no type (its text is taken as it is), else the warning a load
  // gives for it. HTTP_PORT, which has no field, is held to the range that
  // the web server's start accepts (1024..65535).
  static std::optional<std::string> ValidateValue(std::string_view key, std::string_view value);

  // Rewrites the file in canonical form from the loaded raw values with
  // `overrides` applied on top. The loaded values and the snapshot stay as
  // they are until Reload. Returns false, leaving the file untouched, when
  // the write fails, when an override would break the line structure of the
  // file, or when the last load could not read a file that is still there
  // (its settings would otherwise be replaced by defaults).
  bool WriteCanonicalConfig(const Overrides& overrides);

  enum class WriteOutcome {
    Written,
    Refused,   // an unsafe override, or an unread file still there (logged)
    TooLarge,  // the new file would exceed the limit; nothing written
    Failed,    // the write itself failed (logged)
  };
  // WriteCanonicalConfig for writers that take text from outside: the new
  // file may hold at most `max_file_bytes` bytes. `reason`, when given,
  // receives what went wrong for any outcome but Written.
  WriteOutcome WriteCanonicalConfigWithin(const Overrides& overrides, std::size_t max_file_bytes,
                                          std::string* reason = nullptr);

  // True when the last load could not read the file.
  bool LastLoadFailed();

  // The warnings of the last load, in the order they arose.
  std::vector<std::string> GetWarnings();

  // The lines (without terminators) of the canonical file for `rawValues`,
  // whose keys are upper-case: the default table with the values found in
  // the map, then the keys the table does not know under the custom-overrides
  // header, in byte order.
  static std::vector<std::string> BuildCanonicalText(std::unordered_map<std::string, std::string> rawValues);

  // Replaces `path` with `lines`, each ended by LF. The lines go to a
  // temporary file beside it, which is flushed to disk and then renamed over
  // the old file, so the old file stays whole when anything fails. A link
  // keeps pointing at its target, which gets the new content. Throws
  // std::system_error "Failed to write config file: <reason>".
  static void WriteLines(const std::filesystem::path& path, const std::vector<std::string>& lines);

 private:
  void InitializeLocked(const std::filesystem::path& folder);
  bool LoadFromDisk();
  void ApplyTypedValues();
  void CreateDefaultConfig() const;
  void AddWarning(std::string text);

  const std::string* FindRaw(std::string_view key) const;
  // Sets `field` from the raw text of `key` when ValidateValue accepts it
  // (`read` then turns the text into the field's value), else warns.
  template <typename T, typename Read>
  void ApplyKey(std::string_view key, T& field, Read read);
  void ApplyBoolKey(std::string_view key, bool& field);

  std::mutex mutex_;
  bool initialized_ = false;
  std::filesystem::path configDirectory_;
  std::filesystem::path configPath_;
  std::unordered_map<std::string, std::string> rawValues_;
  ConfigSnapshot snapshot_;
  std::vector<std::string> warnings_;
  bool lastLoadFailed_ = false;
  // Set while the file at configPath_ may hold settings that no load has
  // read (the last load failed and no rewrite of ours has replaced it since).
  bool fileUnread_ = false;
};

}  // namespace Brenmoor
