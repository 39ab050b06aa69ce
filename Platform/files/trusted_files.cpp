#include "Platform/files/trusted_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>
#include <system_error>

namespace brenmoor::platform {
namespace {

std::string Quoted(const std::filesystem::path& path) { return "'" + path.string() + "'"; }

// The owner check of one file or folder of the chain.
std::string WhyNotTrusted(const std::filesystem::path& path, const struct stat& info) {
  const uid_t self = ::geteuid();
  if (info.st_uid != 0 && info.st_uid != self) {
    return Quoted(path) + " belongs to user " + std::to_string(info.st_uid);
  }
  const bool folder = S_ISDIR(info.st_mode);
  const bool sticky_folder = folder && (info.st_mode & S_ISVTX) != 0;
  if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !sticky_folder) {
    return (folder ? "the folder " : "") + Quoted(path) + " is writable by others";
  }
  return {};
}

}  // namespace

std::string WhyNotTrustedToRun(const std::filesystem::path& path) {
  if (!path.is_absolute()) return Quoted(path) + " is not an absolute path";
  return WhyNotTrustedFile(path);
}

std::string WhyNotTrustedFile(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(path.c_str(), nullptr), &std::free);
  if (!resolved) {
    return Quoted(path) + " cannot be resolved: " + std::error_code(errno, std::generic_category()).message();
  }
  std::filesystem::path current(resolved.get());
  struct stat info {};
  if (::stat(current.c_str(), &info) != 0) return Quoted(current) + " cannot be read";
  if (!S_ISREG(info.st_mode)) return Quoted(current) + " is not a regular file";
  for (;;) {
    if (std::string why = WhyNotTrusted(current, info); !why.empty()) return why;
    if (current == current.root_path()) return {};
    current = current.parent_path();
    if (::stat(current.c_str(), &info) != 0) return Quoted(current) + " cannot be read";
  }
}

namespace {

// The folder rule on one folder of a resolved chain, from its state:
// `first` is the folder itself, which may not be open to others even when
// sticky (others could still add files of their own to what is served).
std::string WhyNotTrustedStep(const std::filesystem::path& path, const struct stat& info, bool first) {
  if (first) {
    if (!S_ISDIR(info.st_mode)) return Quoted(path) + " is not a folder";
    if ((info.st_mode & (S_IWGRP | S_IWOTH)) != 0) return "the folder " + Quoted(path) + " is writable by others";
  }
  return WhyNotTrusted(path, info);
}

// The folder rule on the chain from the resolved `folder` up to "/", each
// folder's identity added to `chain` as it is read.
std::string WhyNotTrustedChain(const std::filesystem::path& folder, std::vector<TrustedFolderCheck::Step>* chain) {
  std::filesystem::path current = folder;
  for (bool first = true;; first = false) {
    struct stat info {};
    if (::stat(current.c_str(), &info) != 0) return Quoted(current) + " cannot be read";
    if (chain) chain->push_back({current, info.st_dev, info.st_ino});
    if (std::string why = WhyNotTrustedStep(current, info, first); !why.empty()) return why;
    if (current == current.root_path()) return {};
    current = current.parent_path();
  }
}

}  // namespace

std::string WhyNotTrustedFolder(const std::filesystem::path& folder) {
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) {
    return Quoted(folder) + " cannot be resolved: " + std::error_code(errno, std::generic_category()).message();
  }
  return WhyNotTrustedChain(resolved.get(), nullptr);
}

std::string TrustedFolderCheck::WhyNot(const std::filesystem::path& folder) {
  std::vector<Step> chain;
  {
    std::lock_guard lock(mutex_);
    if (folder == folder_) chain = chain_;
  }
  // The chain the name resolved to last time, each folder's state read
  // again: valid as long as each is still the same folder.
  if (!chain.empty()) {
    bool same = true;
    for (std::size_t i = 0; i < chain.size() && same; ++i) {
      struct stat info {};
      same = ::stat(chain[i].path.c_str(), &info) == 0 && info.st_dev == chain[i].device &&
             info.st_ino == chain[i].inode;
      if (!same) break;
      if (std::string why = WhyNotTrustedStep(chain[i].path, info, i == 0); !why.empty()) return why;
    }
    if (same) return {};
  }
  std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(folder.c_str(), nullptr), &std::free);
  if (!resolved) {
    const std::error_code error(errno, std::generic_category());
    std::lock_guard lock(mutex_);
    chain_.clear();
    return Quoted(folder) + " cannot be resolved: " + error.message();
  }
  chain.clear();
  std::string why = WhyNotTrustedChain(resolved.get(), &chain);
  // A name that goes through a link is worked out afresh each time: the
  // link may lead elsewhere tomorrow while every folder of today's chain
  // stays as it is.
  const bool direct = why.empty() && folder.is_absolute() && folder.lexically_normal() == resolved.get();
  std::lock_guard lock(mutex_);
  folder_ = folder;
  if (direct) {
    chain_ = std::move(chain);
  } else {
    chain_.clear();
  }
  return why;
}

std::error_code CreateFolderWithMode(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) != 0) {
    if (errno != ENOENT) return {errno, std::generic_category()};
    const std::filesystem::path parent = folder.parent_path();
    if (!parent.empty() && parent != folder) {
      std::error_code ec;
      if (!std::filesystem::is_directory(parent, ec)) {
        if (std::error_code error = CreateFolderWithMode(parent, mode)) return error;
      }
    }
    if (::mkdir(folder.c_str(), mode) != 0 && errno != EEXIST) return {errno, std::generic_category()};
    if (::lstat(folder.c_str(), &info) != 0) return {errno, std::generic_category()};
  }
  if (!S_ISDIR(info.st_mode)) return std::make_error_code(std::errc::not_a_directory);
  // Opened without following a link, so that the mode lands on this folder
  // and on nothing a link swapped in meanwhile points at.
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return {errno, std::generic_category()};
  std::error_code error;
  if ((info.st_mode & 07777) != mode && ::fchmod(descriptor, mode) != 0) error.assign(errno, std::generic_category());
  ::close(descriptor);
  return error;
}

std::error_code CreateMissingFoldersWithMode(const std::filesystem::path& folder, mode_t mode) {
  if (folder.empty()) return std::make_error_code(std::errc::no_such_file_or_directory);
  struct stat info {};
  if (::lstat(folder.c_str(), &info) == 0) {
    return S_ISDIR(info.st_mode) ? std::error_code() : std::make_error_code(std::errc::not_a_directory);
  }
  if (errno != ENOENT) return {errno, std::generic_category()};
  const std::filesystem::path parent = folder.parent_path();
  if (!parent.empty() && parent != folder) {
    if (std::error_code error = CreateMissingFoldersWithMode(parent, mode)) return error;
  }
  if (::mkdir(folder.c_str(), 0700) != 0) {
    // Made by another thread or process meanwhile: its mode is its maker's.
    if (errno == EEXIST) return CreateMissingFoldersWithMode(folder, mode);
    return {errno, std::generic_category()};
  }
  // Made here, so ours to set: opened without following a link, in case one
  // took the new folder's place.
  const int descriptor = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (descriptor < 0) return {errno, std::generic_category()};
  std::error_code error;
  if (::fchmod(descriptor, mode) != 0) error.assign(errno, std::generic_category());
  ::close(descriptor);
  return error;
}

}  // namespace brenmoor::platform
