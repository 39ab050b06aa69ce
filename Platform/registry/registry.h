#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

// The registry: keys and typed values in three trees that outlive the
// process. The service and the updater read and write it at the same time;
// every change is whole or absent, and one program's change never undoes
// another's.
//
// Key paths use backslashes ("SYSTEM\CurrentControlSet\Services\X"); names
// of keys and values match without regard to ASCII letter case and keep the
// case they were created with. The empty value name is the key's default
// value. Leading and trailing backslashes are ignored; an empty name between
// two backslashes is an invalid path.

namespace brenmoor::platform {

class HiveKey;
class RegistryStore;

// The trees the callers reach.
enum class RegistryRoot {
  LocalMachine,    // HKLM: the machine's settings, services, installed software
  LocalMachine32,  // HKLM as 32-bit programs see it
  CurrentUser,     // HKCU
};

enum class RegistryStatus {
  Ok,
  NotFound,      // no such key or value (also: the key was deleted meanwhile)
  InvalidPath,   // an empty name inside the path, or the root where a key is needed
  ReadOnly,      // the key belongs to a tree that reflects the system and cannot be written
  StorageError,  // the tree could not be read or written (permissions, disk, damaged file)
};

// A short English text for logs, e.g. "not found".
const char* ToString(RegistryStatus status);

// Value types. A value holds exactly one of them.
using RegistryBinary = std::vector<std::uint8_t>;
using RegistryMultiString = std::vector<std::string>;
using RegistryValue = std::variant<std::string,          // string
                                   std::uint32_t,        // DWORD
                                   std::uint64_t,        // QWORD
                                   RegistryBinary,       // binary
                                   RegistryMultiString>;  // multi-string

// A key, opened or created through Registry. The handle owns nothing that
// needs closing by hand: it is released on every path when it goes away.
// Every call reads or changes the stored tree as it is at that moment, so a
// change by another program is seen at once; a key deleted meanwhile answers
// NotFound.
class RegistryKey {
 public:
  RegistryRoot root() const { return root_; }
  // The key's path below its root as given when it was opened.
  const std::string& path() const { return path_; }

  // A value of any type; empty when the key or the value does not exist or
  // the tree cannot be read.
  std::optional<RegistryValue> ReadValue(std::string_view name) const;

  // The values named in `names`, read together from one version of the
  // tree, in the order asked: empty where a value does not exist, all empty
  // when the key does not exist or the tree cannot be read. One read instead
  // of one per value, for callers that read many keys.
  std::vector<std::optional<RegistryValue>> ReadValues(std::span<const std::string_view> names) const;

  // A value of the given type; empty also when the value has another type.
  std::optional<std::string> ReadString(std::string_view name) const;
  std::optional<std::uint32_t> ReadDword(std::string_view name) const;
  std::optional<std::uint64_t> ReadQword(std::string_view name) const;
  std::optional<RegistryBinary> ReadBinary(std::string_view name) const;
  std::optional<RegistryMultiString> ReadMultiString(std::string_view name) const;

  // Creates or replaces a value, e.g. WriteValue("Start", std::uint32_t{2}).
  RegistryStatus WriteValue(std::string_view name, const RegistryValue& value);
  RegistryStatus DeleteValue(std::string_view name);

  // Names of the direct subkeys and of the values, in case-insensitive
  // order; empty when the key is gone or the tree cannot be read.
  std::vector<std::string> SubkeyNames() const;
  std::vector<std::string> ValueNames() const;

  // A key below this one, `relative_path` like a Registry path.
  std::optional<RegistryKey> OpenSubkey(std::string_view relative_path,
                                        RegistryStatus* why = nullptr) const;
  std::optional<RegistryKey> CreateSubkey(std::string_view relative_path,
                                          RegistryStatus* why = nullptr) const;

 private:
  friend class Registry;
  RegistryKey(std::shared_ptr<RegistryStore> store, RegistryRoot root,
              std::vector<std::string> components);
  // What `list` gives of this key's node; empty when it cannot be read.
  std::vector<std::string> NamesOf(std::vector<std::string> (HiveKey::*list)() const) const;

  std::shared_ptr<RegistryStore> store_;
  RegistryRoot root_;
  std::vector<std::string> components_;
  std::string path_;
};

// Entry point to the registry. Cheap to copy; copies share the same store.
class Registry {
 public:
  // A registry over the given store (tests pass a FakeRegistryStore).
  explicit Registry(std::shared_ptr<RegistryStore> store);

  // The machine's registry, kept in the Brenmoor data folder's "registry"
  // (never beside other programs' data in the machine folder).
  static Registry Machine();

  // A registry kept in `folder` (one file per root).
  static Registry InFolder(const std::filesystem::path& folder);

  // Opens an existing key; the empty path is the root itself. Empty when the
  // key does not exist or cannot be read; `why` (when given) says which.
  std::optional<RegistryKey> OpenKey(RegistryRoot root, std::string_view path,
                                     RegistryStatus* why = nullptr) const;

  // Opens a key, creating it and any missing keys above it.
  std::optional<RegistryKey> CreateKey(RegistryRoot root, std::string_view path,
                                       RegistryStatus* why = nullptr) const;

  // Deletes a key with all its subkeys and values.
  RegistryStatus DeleteKey(RegistryRoot root, std::string_view path) const;

  // Lets go of the trees computed from the system to answer reads (the
  // installed programs): a caller that read them for a scan and will not
  // look again for minutes gives their memory back. The next read computes
  // them again; what it answers does not change.
  void ReleaseComputedViews() const;

 private:
  std::shared_ptr<RegistryStore> store_;
};

}  // namespace brenmoor::platform
