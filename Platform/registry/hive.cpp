/*
 * Holds a tree of keys in memory, where each key owns its values and subkeys in maps keyed by the
 * folded name, with the spelling first given kept beside it. Lookups, insertions and removals fold
 * the name first, and paths are walked from the root one name at a time. Pointers handed out stay
 * owned by the tree and are valid only until their key or value is removed.
 */
#include "Platform/registry/hive.h"

namespace brenmoor::platform {

std::string FoldName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Bytes outside A to Z, UTF-8 sequences among them, pass unchanged, so the result does not
    // depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

const RegistryValue* HiveKey::FindValue(std::string_view name) const {
  auto it = values_.find(FoldName(name));
  return it == values_.end() ? nullptr : &it->second.value;
}

void HiveKey::SetValue(std::string_view name, RegistryValue value) {
  // An existing entry is left alone here: setting "PATH" after "Path" keeps "Path" and changes
  // only the content below.
  auto [it, inserted] = values_.try_emplace(FoldName(name), NamedValue{std::string(name), {}});
  it->second.value = std::move(value);
}

bool HiveKey::RemoveValue(std::string_view name) { return values_.erase(FoldName(name)) > 0; }

std::vector<std::string> HiveKey::ValueNames() const {
  std::vector<std::string> names;
  for (const auto& [folded, entry] : values_) names.push_back(entry.name);
  return names;
}

const HiveKey* HiveKey::FindSubkey(std::string_view name) const {
  auto it = subkeys_.find(FoldName(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

HiveKey* HiveKey::FindSubkey(std::string_view name) {
  auto it = subkeys_.find(FoldName(name));
  return it == subkeys_.end() ? nullptr : it->second.get();
}

HiveKey& HiveKey::CreateSubkey(std::string_view name) {
  auto& slot = subkeys_[FoldName(name)];
  if (!slot) slot = std::make_unique<HiveKey>(std::string(name));
  return *slot;
}

bool HiveKey::RemoveSubkey(std::string_view name) { return subkeys_.erase(FoldName(name)) > 0; }

std::vector<std::string> HiveKey::SubkeyNames() const {
  std::vector<std::string> names;
  for (const auto& [folded, key] : subkeys_) names.push_back(key->name());
  return names;
}

const HiveKey* Hive::Find(const RegistryPath& path) const {
  const HiveKey* key = &root_;
  for (const auto& name : path) {
    key = key->FindSubkey(name);
    if (key == nullptr) return nullptr;
  }
  return key;
}

HiveKey* Hive::Find(const RegistryPath& path) {
  return const_cast<HiveKey*>(static_cast<const Hive&>(*this).Find(path));
}

HiveKey& Hive::Create(const RegistryPath& path) {
  HiveKey* key = &root_;
  for (const auto& name : path) key = &key->CreateSubkey(name);
  return *key;
}

bool Hive::Delete(const RegistryPath& path) {
  if (path.empty()) return false;
  // For a one-name path the parent path is empty, which Find answers with the root.
  HiveKey* parent = Find(RegistryPath(path.begin(), path.end() - 1));
  return parent != nullptr && parent->RemoveSubkey(path.back());
}

}  // namespace brenmoor::platform
