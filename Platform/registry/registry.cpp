/*
 * Turns key paths and typed value requests into lookups and changes on a Hive that a RegistryStore
 * hands out. A path is split into names once; after that a handle carries the store, the root and
 * those names, but no pointer into a tree. So each read or change looks the key up again inside a
 * ReadKeys or ModifyKeys callback, and a key that has since been deleted is simply not found.
 * Registry opens and creates keys through a handle with no names, which stands for the root, and
 * Machine() shares one store among its callers.
 */
#include "Platform/registry/registry.h"

#include <mutex>

#include "Platform/paths/paths.h"
#include "Platform/registry/installed_packages.h"
#include "Platform/registry/registry_store.h"

namespace brenmoor::platform {
namespace {

// Backslashes at both ends are stripped first, so an empty name can only come from two in a row
// inside the path: `\A\B\` gives {"A", "B"}, while `A\\B` is refused. Empty text, or nothing but
// backslashes, gives an empty path, which means the starting key itself and not an error.
std::optional<RegistryPath> ParsePath(std::string_view text) {
  while (!text.empty() && text.front() == '\\') text.remove_prefix(1);
  while (!text.empty() && text.back() == '\\') text.remove_suffix(1);
  RegistryPath path;
  while (!text.empty()) {
    size_t end = text.find('\\');
    std::string_view name = text.substr(0, end);
    if (name.empty()) return std::nullopt;
    path.emplace_back(name);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
    if (text.empty()) return std::nullopt;
  }
  return path;
}

// Matches the stored type exactly and converts nothing: a DWORD asked for through ReadQword comes
// back empty. The value is taken by copy, so its content can be moved out.
template <typename T>
std::optional<T> As(std::optional<RegistryValue> value) {
  if (!value) return std::nullopt;
  if (auto* typed = std::get_if<T>(&*value)) return std::move(*typed);
  return std::nullopt;
}

void Report(RegistryStatus* why, RegistryStatus status) {
  if (why != nullptr) *why = status;
}

}  // namespace

const char* ToString(RegistryStatus status) {
  switch (status) {
    case RegistryStatus::Ok:
      return "ok";
    case RegistryStatus::NotFound:
      return "not found";
    case RegistryStatus::InvalidPath:
      return "invalid path";
    case RegistryStatus::ReadOnly:
      return "read-only";
    case RegistryStatus::StorageError:
      return "storage error";
  }
  // Reached only by a value that is none of the enumerators.
  return "unknown";
}

// Does not check that the key exists; OpenSubkey and CreateSubkey do that before they build a
// handle. For the root, path_ stays empty.
RegistryKey::RegistryKey(std::shared_ptr<RegistryStore> store, RegistryRoot root,
                         std::vector<std::string> components)
    : store_(std::move(store)), root_(root), components_(std::move(components)) {
  for (const auto& name : components_) {
    if (!path_.empty()) path_ += '\\';
    path_ += name;
  }
}

// The store's status is dropped here, so a missing key, a missing value and an unreadable tree all
// give the same empty result.
std::optional<RegistryValue> RegistryKey::ReadValue(std::string_view name) const {
  std::optional<RegistryValue> result;
  store_->ReadKeys(root_, {&components_, 1}, [&](const Hive& hive) {
    const HiveKey* key = hive.Find(components_);
    const RegistryValue* value = key != nullptr ? key->FindValue(name) : nullptr;
    if (value == nullptr) return RegistryStatus::NotFound;
    // Copied while the callback runs, because `value` points into a tree that is lent only for
    // this call.
    result = *value;
    return RegistryStatus::Ok;
  });
  return result;
}

std::vector<std::optional<RegistryValue>> RegistryKey::ReadValues(std::span<const std::string_view> names) const {
  // Sized before the read, so result[i] always belongs to names[i], even if the callback never
  // runs or finds no key.
  std::vector<std::optional<RegistryValue>> result(names.size());
  store_->ReadKeys(root_, {&components_, 1}, [&](const Hive& hive) {
    const HiveKey* key = hive.Find(components_);
    if (key == nullptr) return RegistryStatus::NotFound;
    for (size_t i = 0; i < names.size(); ++i) {
      if (const RegistryValue* value = key->FindValue(names[i])) result[i] = *value;
    }
    return RegistryStatus::Ok;
  });
  return result;
}

std::optional<std::string> RegistryKey::ReadString(std::string_view name) const {
  return As<std::string>(ReadValue(name));
}
std::optional<std::uint32_t> RegistryKey::ReadDword(std::string_view name) const {
  return As<std::uint32_t>(ReadValue(name));
}
std::optional<std::uint64_t> RegistryKey::ReadQword(std::string_view name) const {
  return As<std::uint64_t>(ReadValue(name));
}
std::optional<RegistryBinary> RegistryKey::ReadBinary(std::string_view name) const {
  return As<RegistryBinary>(ReadValue(name));
}
std::optional<RegistryMultiString> RegistryKey::ReadMultiString(std::string_view name) const {
  return As<RegistryMultiString>(ReadValue(name));
}

RegistryStatus RegistryKey::WriteValue(std::string_view name, const RegistryValue& value) {
  return store_->ModifyKeys(root_, {&components_, 1}, [&](Hive& hive) {
    HiveKey* key = hive.Find(components_);
    // Find and not Create: writing through an old handle must not bring a deleted key back.
    if (key == nullptr) return RegistryStatus::NotFound;
    key->SetValue(name, value);
    return RegistryStatus::Ok;
  });
}

RegistryStatus RegistryKey::DeleteValue(std::string_view name) {
  return store_->ModifyKeys(root_, {&components_, 1}, [&](Hive& hive) {
    HiveKey* key = hive.Find(components_);
    if (key == nullptr || !key->RemoveValue(name)) return RegistryStatus::NotFound;
    return RegistryStatus::Ok;
  });
}

std::vector<std::string> RegistryKey::SubkeyNames() const { return NamesOf(&HiveKey::SubkeyNames); }

std::vector<std::string> RegistryKey::ValueNames() const { return NamesOf(&HiveKey::ValueNames); }

// Both name lists differ only in the HiveKey method called, so that method is passed in as a
// member pointer and the lookup is written once.
std::vector<std::string> RegistryKey::NamesOf(std::vector<std::string> (HiveKey::*list)() const) const {
  std::vector<std::string> names;
  store_->ReadKeys(root_, {&components_, 1}, [&](const Hive& hive) {
    const HiveKey* key = hive.Find(components_);
    if (key == nullptr) return RegistryStatus::NotFound;
    names = (key->*list)();
    return RegistryStatus::Ok;
  });
  return names;
}

std::optional<RegistryKey> RegistryKey::OpenSubkey(std::string_view relative_path,
                                                   RegistryStatus* why) const {
  auto relative = ParsePath(relative_path);
  if (!relative) {
    Report(why, RegistryStatus::InvalidPath);
    return std::nullopt;
  }
  // The new path is this key's names followed by the relative ones: {"A"} and `B\C` give {"A",
  // "B", "C"}. An empty relative path gives this key again, if it still exists.
  RegistryPath full = components_;
  full.insert(full.end(), relative->begin(), relative->end());
  RegistryStatus status = store_->ReadKeys(root_, {&full, 1}, [&](const Hive& hive) {
    return hive.Find(full) != nullptr ? RegistryStatus::Ok : RegistryStatus::NotFound;
  });
  Report(why, status);
  if (status != RegistryStatus::Ok) return std::nullopt;
  // `full` may be moved only now, as the span and the callback above refer to it.
  return RegistryKey(store_, root_, std::move(full));
}

std::optional<RegistryKey> RegistryKey::CreateSubkey(std::string_view relative_path,
                                                     RegistryStatus* why) const {
  auto relative = ParsePath(relative_path);
  if (!relative) {
    Report(why, RegistryStatus::InvalidPath);
    return std::nullopt;
  }
  RegistryPath full = components_;
  full.insert(full.end(), relative->begin(), relative->end());
  // Only below a key that still exists, as a key deleted meanwhile must not
  // come back through an old handle.
  const RegistryPath looked_at[] = {full, components_};
  // The callback looks at two keys, so both are listed; a store may hand out a tree that is right
  // only at the listed paths. A root handle lists just the new key, since the root always exists.
  // The parent is checked inside the change, so no other writer can delete it between the check
  // and the creation.
  RegistryStatus status = store_->ModifyKeys(root_, {looked_at, components_.empty() ? 1u : 2u}, [&](Hive& hive) {
    if (hive.Find(components_) == nullptr) return RegistryStatus::NotFound;
    hive.Create(full);
    return RegistryStatus::Ok;
  });
  Report(why, status);
  if (status != RegistryStatus::Ok) return std::nullopt;
  return RegistryKey(store_, root_, std::move(full));
}

Registry::Registry(std::shared_ptr<RegistryStore> store) : store_(std::move(store)) {}

// One store per data folder for the process, so the installed packages are
// read once and not by every caller that opens the registry.
Registry Registry::Machine() {
  static std::mutex lock;
  static std::filesystem::path folder;
  static std::shared_ptr<RegistryStore> store;
  const auto wanted = DataFolder() / "registry";
  std::lock_guard guard(lock);
  // A changed data folder replaces the store for later callers; a Registry handed out earlier
  // keeps the old one alive through its own pointer.
  if (!store || wanted != folder) {
    store = WithInstalledPackages(MakeFileRegistryStore(wanted));
    folder = wanted;
  }
  return Registry(store);
}

// Each call makes a new store without the installed packages view, so the Uninstall key here is an
// ordinary stored key.
Registry Registry::InFolder(const std::filesystem::path& folder) {
  return Registry(MakeFileRegistryStore(folder));
}

std::optional<RegistryKey> Registry::OpenKey(RegistryRoot root, std::string_view path,
                                             RegistryStatus* why) const {
  return RegistryKey(store_, root, {}).OpenSubkey(path, why);
}

std::optional<RegistryKey> Registry::CreateKey(RegistryRoot root, std::string_view path,
                                               RegistryStatus* why) const {
  return RegistryKey(store_, root, {}).CreateSubkey(path, why);
}

RegistryStatus Registry::DeleteKey(RegistryRoot root, std::string_view path) const {
  auto components = ParsePath(path);
  // The empty path is refused, so a whole root cannot be deleted by passing "" or a lone
  // backslash.
  if (!components || components->empty()) return RegistryStatus::InvalidPath;
  // With the store from Machine(), deleting a key above Uninstall in LocalMachine, such as
  // SOFTWARE, would take the computed subtree with it, and is answered ReadOnly as long as the
  // package list can be read.
  return store_->ModifyKeys(root, {&*components, 1}, [&](Hive& hive) {
    return hive.Delete(*components) ? RegistryStatus::Ok : RegistryStatus::NotFound;
  });
}

// Acts on the shared store, so every copy of this Registry, and each key opened from it, has its
// next read of a dropped view compute it again.
void Registry::ReleaseComputedViews() const { store_->ReleaseComputedViews(); }

}  // namespace brenmoor::platform
