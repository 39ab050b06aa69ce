/*
 * Judges paths and program names by their spelling alone, against fixed lower-case lists, without
 * looking at the disk; links and ".." are therefore not resolved.
 */
#include "Platform/folder_roles/folder_roles.h"

#include <array>

namespace brenmoor::platform {
namespace {

bool StartsWithAny(std::string_view path, std::initializer_list<std::string_view> folders) {
  for (std::string_view folder : folders) {
    if (path.starts_with(folder)) return true;
  }
  return false;
}

// "/home/<user>/<folder>/..." or "/root/<folder>/...".
bool InHomeFolder(std::string_view path, std::string_view folder) {
  std::string_view rest;
  if (path.starts_with("/root/")) {
    rest = path.substr(6);
  } else if (path.starts_with("/home/")) {
    rest = path.substr(6);
    const std::size_t slash = rest.find('/');
    // An empty user name ("/home//x") or a path that stops at the user's name leaves no folder to
    // compare.
    if (slash == 0 || slash == std::string_view::npos) return false;
    rest.remove_prefix(slash + 1);
  } else {
    return false;
  }
  // The slash must follow the folder's name: "/home/ann/downloads/a" leaves "downloads/a" and
  // matches, while "downloads2/a" and a bare "downloads" do not. The size test comes first to keep
  // the index in range.
  return rest.size() > folder.size() && rest.starts_with(folder) && rest[folder.size()] == '/';
}

}  // namespace

bool IsInFolderOfRole(std::string_view path, FolderRole role) {
  switch (role) {
    case FolderRole::kTemporary:
      return StartsWithAny(path, {"/tmp/", "/var/tmp/", "/dev/shm/"});
    case FolderRole::kDownloads:
      return InHomeFolder(path, "downloads");
    case FolderRole::kDesktop:
      return InHomeFolder(path, "desktop");
    case FolderRole::kPublic:
      return InHomeFolder(path, "public");
    case FolderRole::kSystem:
      return StartsWithAny(path, {"/usr/bin/", "/usr/sbin/", "/bin/", "/sbin/", "/usr/lib/"});
  }
  return false;
}

bool IsCommandShell(std::string_view name) {
  constexpr std::array<std::string_view, 4> kShells = {"sh", "bash", "dash", "zsh"};
  for (std::string_view shell : kShells) {
    if (name == shell) return true;
  }
  return false;
}

}  // namespace brenmoor::platform
