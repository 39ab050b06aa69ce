#include <fstream>
#include <sstream>

#include "Platform/files/files.h"
#include "Platform/process/unique_fd.h"
#include "Platform/registry/registry_store.h"

namespace brenmoor::platform {
namespace {

const char* HiveFileName(RegistryRoot root) {
  switch (root) {
    case RegistryRoot::LocalMachine:
      return "HKLM.hive";
    case RegistryRoot::LocalMachine32:
      return "HKLM32.hive";
    case RegistryRoot::CurrentUser:
      return "HKCU.hive";
  }
  return "unknown.hive";
}

class FileRegistryStore final : public RegistryStore {
 public:
  explicit FileRegistryStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

  // Writers replace the file by a rename, so a reader always opens one whole
  // version and needs no lock.
  RegistryStatus Read(RegistryRoot root,
                      const std::function<RegistryStatus(const Hive&)>& read) override {
    auto hive = Load(root);
    if (!hive) return RegistryStatus::StorageError;
    return read(*hive);
  }

  RegistryStatus Modify(RegistryRoot root,
                        const std::function<RegistryStatus(Hive&)>& change) override {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    if (ec) return RegistryStatus::StorageError;

    // The lock lives in a file of its own: the tree's file is replaced on
    // every change, and a lock on a replaced file would guard nothing.
    const UniqueFd lock = LockFileExclusively(HivePath(root).string() + ".lock", 0644, ec);
    if (!lock) return RegistryStatus::StorageError;

    auto hive = Load(root);
    if (!hive) return RegistryStatus::StorageError;
    RegistryStatus status = change(*hive);
    if (status != RegistryStatus::Ok) return status;
    if (WriteFileAtomically(HivePath(root), WriteHiveText(*hive))) return RegistryStatus::StorageError;
    return RegistryStatus::Ok;
  }

 private:
  std::filesystem::path HivePath(RegistryRoot root) const { return folder_ / HiveFileName(root); }

  // A missing file is an empty tree; an unreadable or damaged one is an error.
  std::optional<Hive> Load(RegistryRoot root) const {
    const auto path = HivePath(root);
    std::ifstream in(path, std::ios::binary);
    if (!in) {
      std::error_code ec;
      const bool missing = !std::filesystem::exists(path, ec) && !ec;
      return missing ? std::optional<Hive>(Hive()) : std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return ReadHiveText(text.str());
  }

  std::filesystem::path folder_;
};

}  // namespace

std::shared_ptr<RegistryStore> MakeFileRegistryStore(std::filesystem::path folder) {
  return std::make_shared<FileRegistryStore>(std::move(folder));
}

}  // namespace brenmoor::platform
