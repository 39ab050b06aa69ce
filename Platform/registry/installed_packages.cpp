#include "Platform/registry/installed_packages.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <optional>
#include <string_view>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::platform {
namespace {

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r')) text.remove_suffix(1);
  return text;
}

bool IsInstalled(std::string_view status) {
  // "want flag state": only the last word says what is on the disk.
  const size_t last = status.rfind(' ');
  return Trim(last == std::string_view::npos ? status : status.substr(last + 1)) == "installed";
}

void Finish(InstalledPackage& package, bool installed, std::vector<InstalledPackage>& out) {
  if (installed && !package.name.empty()) out.push_back(std::move(package));
  package = InstalledPackage();
}

RegistryPath UninstallPath() {
  return {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "Uninstall"};
}

void FillUninstallKey(HiveKey& uninstall, const std::vector<InstalledPackage>& packages) {
  for (const auto& package : packages) {
    // A package installed for two architectures keeps one key per
    // architecture.
    std::string subkey = package.name;
    if (uninstall.FindSubkey(subkey) != nullptr) subkey += ":" + package.architecture;
    HiveKey& key = uninstall.CreateSubkey(subkey);
    key.SetValue("DisplayName", package.name);
    key.SetValue("DisplayVersion", package.version);
    key.SetValue("Publisher", package.maintainer);
    key.SetValue("EstimatedSize", package.installed_size_kib);
  }
}

bool SameKey(const HiveKey& a, const HiveKey& b) {
  if (a.ValueNames() != b.ValueNames() || a.SubkeyNames() != b.SubkeyNames()) return false;
  for (const auto& name : a.ValueNames()) {
    if (!(*a.FindValue(name) == *b.FindValue(name))) return false;
  }
  for (const auto& name : a.SubkeyNames()) {
    if (!SameKey(*a.FindSubkey(name), *b.FindSubkey(name))) return false;
  }
  return true;
}

class InstalledPackagesStore final : public RegistryStore {
 public:
  InstalledPackagesStore(std::shared_ptr<RegistryStore> base, std::filesystem::path system_root)
      : base_(std::move(base)), status_path_(std::move(system_root) / "var/lib/dpkg/status") {}

  RegistryStatus Read(RegistryRoot root, const std::function<RegistryStatus(const Hive&)>& read) override {
    if (root != RegistryRoot::LocalMachine) return base_->Read(root, read);
    // A scan of the installed programs reads thousands of values one by one:
    // the view is built again only when the stored tree or the package list
    // changed. A store that keeps its tree as one object tells of a change
    // by handing out another object; any other store's tree is compared as
    // text.
    std::shared_ptr<const Hive> kept = base_->KeptTree(root);
    std::string base_text;
    if (!kept) {
      const RegistryStatus status = base_->Read(root, [&](const Hive& hive) {
        base_text = WriteHiveText(hive);
        return RegistryStatus::Ok;
      });
      if (status != RegistryStatus::Ok) return status;
    }

    std::lock_guard lock(mutex_);
    const auto packages = Packages();
    const bool same_base = kept ? kept == view_base_ : !view_base_ && base_text == view_base_text_;
    if (!view_ || !same_base || packages.get() != view_packages_.get()) {
      auto hive = ReadHiveText(kept ? WriteHiveText(*kept) : base_text);
      if (!hive) return RegistryStatus::StorageError;
      Graft(*hive, packages.get());
      view_ = std::make_shared<Hive>(std::move(*hive));
      view_base_ = std::move(kept);
      view_base_text_ = std::move(base_text);
      view_packages_ = packages;
    }
    return read(*view_);
  }

  // The view with every package is built, and then kept, only for callers
  // that look at the Uninstall key, below it, or at a key above it (whose
  // subkeys name it): every other key reads and changes the same in the
  // stored tree, and most callers never look at the programs.
  RegistryStatus ReadKeys(RegistryRoot root, std::span<const RegistryPath> paths,
                          const std::function<RegistryStatus(const Hive&)>& read) override {
    if (Reaches(root, paths)) return Read(root, read);
    return base_->ReadKeys(root, paths, read);
  }

  RegistryStatus ModifyKeys(RegistryRoot root, std::span<const RegistryPath> paths,
                            const std::function<RegistryStatus(Hive&)>& change) override {
    if (Reaches(root, paths)) return Modify(root, change);
    return base_->ModifyKeys(root, paths, change);
  }

  RegistryStatus Modify(RegistryRoot root, const std::function<RegistryStatus(Hive&)>& change) override {
    if (root != RegistryRoot::LocalMachine) return base_->Modify(root, change);
    std::shared_ptr<const std::vector<InstalledPackage>> packages;
    {
      std::lock_guard lock(mutex_);
      packages = Packages();
    }
    return base_->Modify(root, [&](Hive& hive) {
      // The change sees the same tree a reader does, so that it may create
      // keys beside the subtree; the subtree itself never reaches the store.
      const RegistryPath path = UninstallPath();
      const std::string before = WriteHiveText(hive);
      std::vector<bool> existed;
      for (size_t depth = 1; depth < path.size(); ++depth) {
        existed.push_back(hive.Find(RegistryPath(path.begin(), path.begin() + depth)) != nullptr);
      }
      hive.Delete(path);
      Graft(hive, packages.get());

      RegistryStatus status = change(hive);

      Hive expected;
      Graft(expected, packages.get());
      const HiveKey* now = hive.Find(path);
      const HiveKey* want = expected.Find(path);
      const bool touched = (now == nullptr) != (want == nullptr) || (now != nullptr && !SameKey(*now, *want));
      if (touched) {
        // A refused change leaves the tree as it was, also in stores that
        // hand out their tree itself.
        if (auto restored = ReadHiveText(before)) hive = std::move(*restored);
        return RegistryStatus::ReadOnly;
      }
      hive.Delete(path);
      for (size_t depth = path.size() - 1; depth >= 1; --depth) {
        if (existed[depth - 1]) break;
        const RegistryPath ancestor(path.begin(), path.begin() + depth);
        const HiveKey* key = hive.Find(ancestor);
        if (key == nullptr || !key->SubkeyNames().empty() || !key->ValueNames().empty()) break;
        hive.Delete(ancestor);
      }
      return status;
    });
  }

  void ReleaseComputedViews() override {
    std::lock_guard lock(mutex_);
    view_.reset();
    view_base_.reset();
    std::string().swap(view_base_text_);
    view_packages_.reset();
    packages_.reset();
  }

 private:
  static bool Reaches(RegistryRoot root, std::span<const RegistryPath> paths) {
    if (root != RegistryRoot::LocalMachine) return false;
    const RegistryPath uninstall = UninstallPath();
    for (const RegistryPath& path : paths) {
      const size_t shared = std::min(path.size(), uninstall.size());
      size_t same = 0;
      while (same < shared && FoldName(path[same]) == FoldName(uninstall[same])) ++same;
      if (same == shared) return true;
    }
    return false;
  }

  static void Graft(Hive& hive, const std::vector<InstalledPackage>* packages) {
    if (packages == nullptr) return;
    FillUninstallKey(hive.Create(UninstallPath()), *packages);
  }

  // The parsed status file, read again only when it changed; null when it
  // cannot be read. Under `mutex_`.
  std::shared_ptr<const std::vector<InstalledPackage>> Packages() {
    struct stat info {};
    if (::stat(status_path_.c_str(), &info) != 0) {
      packages_.reset();
      return nullptr;
    }
    const Stamp stamp{info.st_mtim.tv_sec, info.st_mtim.tv_nsec, info.st_size, info.st_ino};
    if (packages_ && stamp == stamp_) return packages_;
    const std::optional<std::string> text = proc_text::ReadFileAt(AT_FDCWD, status_path_.c_str());
    if (!text) {
      packages_.reset();
      return nullptr;
    }
    packages_ = std::make_shared<const std::vector<InstalledPackage>>(ParseDpkgStatus(*text));
    stamp_ = stamp;
    return packages_;
  }

  struct Stamp {
    long long seconds = 0;
    long long nanoseconds = 0;
    long long size = 0;
    unsigned long long inode = 0;
    bool operator==(const Stamp&) const = default;
  };

  std::shared_ptr<RegistryStore> base_;
  std::filesystem::path status_path_;
  std::mutex mutex_;
  Stamp stamp_;
  std::shared_ptr<const std::vector<InstalledPackage>> packages_;
  std::shared_ptr<Hive> view_;
  // What the view was built from: the base's kept tree, held so that no
  // later tree can be given its address, or else the base tree's text.
  std::shared_ptr<const Hive> view_base_;
  std::string view_base_text_;
  std::shared_ptr<const std::vector<InstalledPackage>> view_packages_;
};

}  // namespace

std::vector<InstalledPackage> ParseDpkgStatus(const std::string& text) {
  std::vector<InstalledPackage> packages;
  InstalledPackage package;
  bool installed = false;
  std::string_view rest = text;
  while (!rest.empty()) {
    std::string_view view = proc_text::NextLine(rest);
    if (!view.empty() && view.back() == '\r') view.remove_suffix(1);
    if (Trim(view).empty()) {
      Finish(package, installed, packages);
      installed = false;
      continue;
    }
    if (view.front() == ' ' || view.front() == '\t') continue;  // continuation of a long field
    const size_t colon = view.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view field = view.substr(0, colon);
    // Only the few fields kept become strings; descriptions are most of
    // the file.
    const std::string_view value = Trim(view.substr(colon + 1));
    if (field == "Package") {
      package.name = value;
    } else if (field == "Status") {
      installed = IsInstalled(value);
    } else if (field == "Version") {
      package.version = value;
    } else if (field == "Maintainer") {
      package.maintainer = value;
    } else if (field == "Architecture") {
      package.architecture = value;
    } else if (field == "Installed-Size") {
      try {
        const std::string number(value);
        size_t used = 0;
        const unsigned long long kib = std::stoull(number, &used);
        package.installed_size_kib = used == number.size() && kib <= 0xFFFFFFFFull ? static_cast<std::uint32_t>(kib) : 0;
      } catch (...) {
        package.installed_size_kib = 0;
      }
    }
  }
  Finish(package, installed, packages);
  return packages;
}

std::shared_ptr<RegistryStore> WithInstalledPackages(std::shared_ptr<RegistryStore> base,
                                                     std::filesystem::path system_root) {
  return std::make_shared<InstalledPackagesStore>(std::move(base), std::move(system_root));
}

}  // namespace brenmoor::platform
