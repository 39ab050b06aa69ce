#include "Core/service-engine/update/package_files.h"

#include <csignal>
#include <fstream>
#include <random>
#include <stdexcept>

#include "Core/service-engine/update/update_types.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/archive/archive.h"
#include "Platform/process/process.h"

namespace Brenmoor {
namespace fs = std::filesystem;
namespace {

constexpr std::chrono::milliseconds kToolTimeout{600000};

fs::path TemporaryFileOf(const fs::path& target) {
  fs::path temporary = target;
  temporary.replace_extension(target.extension().string() + ".tmp");
  return temporary;
}

// After an outside tool expanded a package: every link must stay inside the
// folder, since the tool has no containment check of ours.
bool LinksStayInside(const fs::path& folder) {
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(folder, ec);
  if (ec) return false;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink(ec)) continue;
    const fs::path target = fs::weakly_canonical(it->path(), ec);
    if (ec) return false;
    const fs::path relative = target.lexically_relative(root);
    if (relative.empty() || *relative.begin() == "..") return false;
  }
  return !ec;
}

bool ExpandArchiveWithTar(brenmoor::platform::Runtime& runtime, const fs::path& archive, const fs::path& destination) {
  try {
    fs::create_directories(destination);
    std::uint32_t code = 0;
    if (!RunProcessAndWait(runtime, "tar", {"-xf", archive.string(), "-C", destination.string(), "--no-same-owner"},
                           kToolTimeout, code)) {
      BRENMOOR_LOG(ServiceEngine, Error,
                   "tar failed to launch for '" + archive.string() + "'(dst='" + destination.string() + "')");
      return false;
    }
    if (code != 0) {
      BRENMOOR_LOG(ServiceEngine, Error,
                   "tar exited with code " + std::to_string(code) + " for '" + archive.string() + "'");
      return false;
    }
    if (!LinksStayInside(destination)) {
      BRENMOOR_LOG(ServiceEngine, Error, "tar extraction failed: a link in '" + archive.string() + "' leaves the target");
      return false;
    }
    return true;
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceEngine, Error, std::string("tar extraction failed: ") + e.what());
    return false;
  }
}

}  // namespace

fs::path BackupPathOf(const fs::path& target) { return fs::path(target.string() + ".bak"); }

bool CopyFileWithBackup(const fs::path& source, const fs::path& target) {
  const fs::path temporary = TemporaryFileOf(target);
  try {
    fs::create_directories(target.parent_path());
    if (fs::exists(target)) {
      const fs::path backup = BackupPathOf(target);
      if (fs::exists(backup)) fs::remove(backup);
      fs::copy_file(target, backup, fs::copy_options::overwrite_existing);
    }
    fs::copy_file(source, temporary, fs::copy_options::overwrite_existing);
    fs::rename(temporary, target);
    return true;
  } catch (const std::exception& e) {
    std::error_code ec;
    fs::remove(temporary, ec);
    BRENMOOR_LOG(ServiceEngine, Error, std::string("CopyFileWithBackup failed: ") + e.what());
    return false;
  }
}

bool ReplaceDirectoryWithBackup(const fs::path& staged, const fs::path& target) {
  const fs::path backup = BackupPathOf(target);
  bool moved_to_backup = false;
  try {
    fs::create_directories(target.parent_path());
    std::error_code ec;
    if (fs::exists(target)) {
      fs::remove_all(backup, ec);
      fs::rename(target, backup);
      moved_to_backup = true;
    }
    fs::remove_all(target, ec);
    fs::rename(staged, target);
    return true;
  } catch (const std::exception& e) {
    if (moved_to_backup) {
      std::error_code ec;
      fs::remove_all(target, ec);
      fs::rename(backup, target, ec);
    }
    BRENMOOR_LOG(ServiceEngine, Error, std::string("ReplaceDirectoryWithBackup failed: ") + e.what());
    return false;
  }
}

bool RestoreFromBackup(const fs::path& target, bool had_original) {
  std::error_code ec;
  const fs::path backup = BackupPathOf(target);
  if (!had_original) {
    fs::remove_all(target, ec);
    return !ec;
  }
  if (!fs::exists(backup, ec)) return false;
  fs::remove_all(target, ec);
  fs::rename(backup, target, ec);
  if (ec) {
    BRENMOOR_LOG(ServiceEngine, Error, "Could not restore " + target.string() + " from its backup: " + ec.message());
    return false;
  }
  return true;
}

bool ExtractPackage(brenmoor::platform::Runtime& runtime, const fs::path& package, const fs::path& destination) {
  try {
    if (ToLowerAscii(package.extension().string()) == ".zip") {
      const brenmoor::platform::ArchiveOutcome expanded = brenmoor::platform::ExtractArchive(package, destination);
      if (expanded.ok) return true;
      BRENMOOR_LOG(ServiceEngine, Error, "Archive extraction failed for '" + package.string() + "': " + expanded.detail);
      if (!expanded.refused) {
        // A fresh folder, so that nothing the first attempt left is taken as the package.
        std::error_code ec;
        fs::remove_all(destination, ec);
        if (ExpandArchiveWithTar(runtime, package, destination)) return true;
      }
      BRENMOOR_LOG(ServiceEngine, Error,
                   "ExtractPackage failed: could not expand '" + package.string() + "' using the archive library or tar");
      return false;
    }
    if (fs::is_directory(package)) {
      std::error_code ec;
      fs::remove_all(destination, ec);
      fs::create_directories(destination);
      fs::copy(package, destination, fs::copy_options::recursive | fs::copy_options::overwrite_existing |
                                         fs::copy_options::copy_symlinks);
      return true;
    }
    fs::create_directories(destination);
    fs::copy_file(package, destination / package.filename(), fs::copy_options::overwrite_existing);
    return true;
  } catch (const std::exception& e) {
    BRENMOOR_LOG(ServiceEngine, Error, std::string("ExtractPackage failed: ") + e.what());
    return false;
  }
}

bool RunProcessAndWait(brenmoor::platform::Runtime& runtime, const fs::path& program,
                       const std::vector<std::string>& arguments, std::chrono::milliseconds timeout,
                       std::uint32_t& exit_code) {
  brenmoor::platform::SpawnOptions options;
  options.arguments = arguments;
  brenmoor::platform::SpawnResult started = brenmoor::platform::SpawnProcess(program, options);
  if (!started.ok()) return false;
  const auto deadline = runtime.SteadyNow() + timeout;
  for (;;) {
    if (auto status = started.child.TryWait()) {
      exit_code = status->exited ? static_cast<std::uint32_t>(status->code) : 1u;
      return true;
    }
    if (runtime.SteadyNow() >= deadline) break;
    runtime.Sleep(std::chrono::milliseconds(50));
  }
  started.child.Signal(SIGKILL);
  started.child.Wait();
  return false;
}

fs::path MakeUniqueTempDirectory(const fs::path& parent) {
  std::random_device device;
  std::mt19937_64 generator(device());
  for (int attempt = 0; attempt < 64; ++attempt) {
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(generator()));
    const fs::path candidate = parent / name;
    if (!fs::exists(candidate)) {
      fs::create_directories(candidate);
      return candidate;
    }
  }
  throw std::runtime_error("Failed to allocate unique temporary directory");
}

void RemoveUpdateSubfolders(brenmoor::platform::Runtime& runtime, const fs::path& folder) {
  if (!fs::exists(folder)) return;
  int removed = 0;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.is_symlink() || !entry.is_directory()) continue;
    if (RemoveTreeWithRetry(runtime, entry.path())) ++removed;
  }
  BRENMOOR_LOG(ServiceEngine, Info,
               "RemoveUpdateSubfolders('" + folder.string() + "'): removed_dirs=" + std::to_string(removed));
}

bool RemoveTreeWithRetry(brenmoor::platform::Runtime& runtime, const fs::path& folder) {
  for (int attempt = 0; attempt < 10; ++attempt) {
    std::error_code ec;
    fs::remove_all(folder, ec);
    if (!ec) return true;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::add, ec);
    runtime.Sleep(std::chrono::milliseconds(100));
  }
  return false;
}

bool CopyFileWithProgress(const fs::path& source, const fs::path& destination, const DownloadProgress& progress) {
  try {
    std::error_code ec;
    const std::uintmax_t size = fs::file_size(source, ec);
    if (ec) return false;
    fs::create_directories(destination.parent_path(), ec);
    std::ifstream in(source, std::ios::binary);
    std::ofstream out(destination, std::ios::binary | std::ios::trunc);
    if (!in || !out) return false;
    std::vector<char> buffer(65536);
    std::uint64_t done = 0;
    double last = -1.0;
    for (;;) {
      in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
      const std::streamsize got = in.gcount();
      if (got <= 0) break;
      out.write(buffer.data(), got);
      done += static_cast<std::uint64_t>(got);
      if (size != 0 && progress) {
        const double ratio = static_cast<double>(done) / static_cast<double>(size);
        if (ratio - last >= 0.01 || done == size) {
          last = ratio;
          progress(done, size);
        }
      }
    }
    if (in.bad()) return false;
    out.flush();
    return out.good();
  } catch (...) {
    return false;
  }
}

}  // namespace Brenmoor
