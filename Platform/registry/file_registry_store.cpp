#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

#include "Platform/files/files.h"
#include "Platform/files/trusted_files.h"
#include "Platform/process/unique_fd.h"
#include "Platform/registry/registry_store.h"

namespace brenmoor::platform {
namespace {

// The longest a change waits for another writer of the same tree.
constexpr std::chrono::milliseconds kRegistryLockWait{5000};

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
  FileRegistryStore(std::filesystem::path folder, std::shared_ptr<Runtime> runtime)
      : folder_(std::move(folder)), runtime_(std::move(runtime)) {}

  // Writers replace the file by a rename, so a reader always opens one whole
  // version and needs no lock.
  RegistryStatus Read(RegistryRoot root,
                      const std::function<RegistryStatus(const Hive&)>& read) override {
    const auto hive = Current(root);
    if (!hive) return RegistryStatus::StorageError;
    return read(*hive);
  }

  std::shared_ptr<const Hive> KeptTree(RegistryRoot root) override { return Current(root); }

  RegistryStatus Modify(RegistryRoot root,
                        const std::function<RegistryStatus(Hive&)>& change) override {
    // Read by the service's own programs, written by root only.
    std::error_code ec = CreateFolderWithMode(folder_, 0755);
    if (ec) return RegistryStatus::StorageError;

    // The lock lives in a file of its own: the tree's file is replaced on
    // every change, and a lock on a replaced file would guard nothing. It
    // lies in a folder only the service's account can enter, since any
    // account that can open a lock file can hold its lock; and a writer
    // waits for it a bounded time, then fails (the wait is logged).
    const std::filesystem::path lock_folder = folder_ / "locks";
    if (PrivateLockFolder(lock_folder)) return RegistryStatus::StorageError;
    const UniqueFd lock = LockFileExclusively(lock_folder / (HivePath(root).filename().string() + ".lock"), 0600,
                                              kRegistryLockWait, ec, *runtime_);
    if (!lock) return RegistryStatus::StorageError;

    const auto current = Current(root);
    if (!current) return RegistryStatus::StorageError;
    // The change works on a copy: readers may still hold the kept tree.
    auto hive = ReadHiveText(WriteHiveText(*current));
    if (!hive) return RegistryStatus::StorageError;
    RegistryStatus status = change(*hive);
    if (status != RegistryStatus::Ok) return status;
    if (WriteFileAtomically(HivePath(root), WriteHiveText(*hive))) return RegistryStatus::StorageError;
    return RegistryStatus::Ok;
  }

 private:
  // One version of a tree's file. Writers replace the file by a rename, so a
  // new version is another file; the parsed tree keeps its file open, so that
  // no later file can be given its inode while we compare with it.
  struct FileVersion {
    dev_t device = 0;
    ino_t inode = 0;
    off_t size = 0;
    std::int64_t modified_ns = 0;
    bool operator==(const FileVersion&) const = default;
  };
  struct Parsed {
    FileVersion version;
    UniqueFd file;
    std::shared_ptr<const Hive> hive;
  };

  static FileVersion VersionOf(const struct stat& info) {
    return {info.st_dev, info.st_ino, info.st_size,
            static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec};
  }

  // The tree of `root` as its file holds it now: a missing file is an empty
  // tree, an unreadable or damaged one an error (null). A scan of the installed
  // programs reads thousands of values one by one, so the parsed tree is kept
  // and parsed again only when the file is another one (or was edited in
  // place).
  std::shared_ptr<const Hive> Current(RegistryRoot root) {
    const auto path = HivePath(root);
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) {
      std::lock_guard lock(parsed_mutex_);
      const auto known = parsed_.find(root);
      if (known != parsed_.end() && known->second.version == VersionOf(info)) return known->second.hive;
    }
    UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    // A missing file is the same empty tree each time, so that views built
    // on it are kept.
    if (!file) return errno == ENOENT ? empty_ : nullptr;
    // Looked at through the descriptor: the version is the one read.
    if (::fstat(file.get(), &info) != 0) return nullptr;
    std::string text;
    char buffer[8192];
    while (true) {
      const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) return nullptr;
      if (got == 0) break;
      text.append(buffer, static_cast<std::size_t>(got));
    }
    auto hive = ReadHiveText(text);
    if (!hive) return nullptr;
    auto shared = std::make_shared<const Hive>(std::move(*hive));
    std::lock_guard lock(parsed_mutex_);
    parsed_[root] = Parsed{VersionOf(info), std::move(file), shared};
    return shared;
  }

  std::filesystem::path HivePath(RegistryRoot root) const { return folder_ / HiveFileName(root); }

  std::filesystem::path folder_;
  const std::shared_ptr<Runtime> runtime_;
  std::mutex parsed_mutex_;
  std::map<RegistryRoot, Parsed> parsed_;
  const std::shared_ptr<const Hive> empty_ = std::make_shared<const Hive>();
};

}  // namespace

std::shared_ptr<RegistryStore> MakeFileRegistryStore(std::filesystem::path folder, std::shared_ptr<Runtime> runtime) {
  return std::make_shared<FileRegistryStore>(std::move(folder), std::move(runtime));
}

}  // namespace brenmoor::platform
