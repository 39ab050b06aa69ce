#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <span>

#include "Platform/registry/hive.h"
#include "Platform/registry/registry.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::platform {

// Where the trees are kept: files on disk, memory in tests, and later views
// computed from the system (the installed packages, the system version) that
// answer ReadOnly to every change. Registry and RegistryKey do the key and
// value work on a Hive; a store only hands the hive out.
class RegistryStore {
 public:
  virtual ~RegistryStore() = default;

  // Calls `read` with the current tree of `root` and returns its status, or
  // StorageError when the tree cannot be read.
  virtual RegistryStatus Read(RegistryRoot root,
                              const std::function<RegistryStatus(const Hive&)>& read) = 0;

  // Calls `change` with the current tree of `root` and keeps the result when
  // it returns Ok. No other change of the same tree, in this or another
  // process, runs in between. `change` leaves the tree untouched when it
  // returns anything but Ok.
  virtual RegistryStatus Modify(RegistryRoot root,
                                const std::function<RegistryStatus(Hive&)>& change) = 0;

  // As Read and Modify, for a caller that looks only at the keys at `paths`
  // (whether each exists, its values, the names of its subkeys) and changes
  // nothing else: a store may hand it a tree that agrees with the whole one
  // at those keys only. The root always exists, so it is never listed for
  // being looked up alone.
  virtual RegistryStatus ReadKeys(RegistryRoot root, std::span<const RegistryPath> /*paths*/,
                                  const std::function<RegistryStatus(const Hive&)>& read) {
    return Read(root, read);
  }
  virtual RegistryStatus ModifyKeys(RegistryRoot root, std::span<const RegistryPath> /*paths*/,
                                    const std::function<RegistryStatus(Hive&)>& change) {
    return Modify(root, change);
  }

  // Drops whatever the store computed to answer reads and can compute again.
  virtual void ReleaseComputedViews() {}

  // The current tree of `root` as one object that never changes and is
  // handed out again for as long as the stored tree stays as it is, so that
  // a view computed from the tree can tell by identity alone whether to
  // compute itself again. Null when the store keeps no such object or the
  // tree cannot be read; Read then says which.
  virtual std::shared_ptr<const Hive> KeptTree(RegistryRoot /*root*/) { return nullptr; }
};

// Trees kept as files in `folder`, written whole through a temporary file and
// a rename under an advisory lock, so that readers never see half a change
// and concurrent writers never lose one another's changes. A file that cannot
// be understood is never overwritten: reads and writes of its tree report
// StorageError and the file stays as it is for an administrator to inspect.
// A change waits for another writer's lock at most a few seconds (on
// `runtime`'s clock), then fails with StorageError.
std::shared_ptr<RegistryStore> MakeFileRegistryStore(std::filesystem::path folder,
                                                     std::shared_ptr<Runtime> runtime = SystemRuntime());

}  // namespace brenmoor::platform
