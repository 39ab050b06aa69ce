#include "Core/service-engine/update/local_feed.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <deque>
#include <system_error>
#include <vector>

namespace Brenmoor {
namespace fs = std::filesystem;
using brenmoor::platform::UniqueFd;

namespace {

// As many links as the kernel follows in one look-up.
constexpr int kMaxLinks = 40;

std::string Quoted(const fs::path& path) { return "'" + path.string() + "'"; }

std::string ErrorText(int error) { return std::generic_category().message(error); }

bool OwnedBySelfOrRoot(const struct stat& info) { return info.st_uid == 0 || info.st_uid == ::geteuid(); }

bool WritableByOthers(const struct stat& info) { return (info.st_mode & (S_IWGRP | S_IWOTH)) != 0; }

// The rule for a file, or a folder above the feed: root's or the service's
// user's, and nobody else may write it (a sticky folder may be shared: no
// one can replace what others put in it).
std::string WhyNotTrusted(const fs::path& path, const struct stat& info) {
  if (!OwnedBySelfOrRoot(info)) return Quoted(path) + " belongs to user " + std::to_string(info.st_uid);
  const bool folder = S_ISDIR(info.st_mode);
  if (WritableByOthers(info) && !(folder && (info.st_mode & S_ISVTX) != 0)) {
    return (folder ? "the folder " : "") + Quoted(path) + " is writable by others";
  }
  return {};
}

// A folder another account can write may hold a link that account made,
// and can swap it at any time; the sticky bit does not stop the link's owner.
std::string WhyLinkNotTrusted(const fs::path& link, const fs::path& folder, const struct stat& info) {
  const std::string where = "the link " + Quoted(link) + " is in the folder " + Quoted(folder);
  if (!OwnedBySelfOrRoot(info)) return where + ", which belongs to user " + std::to_string(info.st_uid);
  if (WritableByOthers(info)) return where + ", which others can write";
  return {};
}

struct Held {
  UniqueFd fd;
  fs::path path;
};

std::deque<std::string> Components(const fs::path& path) {
  std::deque<std::string> parts;
  for (const fs::path& part : path.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != ".") parts.push_back(name);
  }
  return parts;
}

}  // namespace

std::string WalkTrustedPath(const fs::path& path, PathEnd end, UniqueFd& reached, fs::path& resolved) {
  std::error_code ec;
  const fs::path absolute = fs::absolute(path, ec);
  if (ec) return Quoted(path) + " cannot be resolved: " + ec.message();
  // Every folder of the way, from the root down, held open: what is checked
  // at the end is the chain that was walked, whatever the names mean by then.
  std::vector<Held> chain;
  chain.push_back({UniqueFd(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC)), "/"});
  if (!chain.back().fd) return "'/' cannot be opened: " + ErrorText(errno);
  std::deque<std::string> pending = Components(absolute);
  // A folder the walk leaves (by "..", or for a link's absolute target) is
  // judged as it is left: the kernel will pass through it again when it
  // looks the name up, and its owner could have swapped what comes next.
  const auto leave = [&chain](std::size_t keep) -> std::string {
    while (chain.size() > keep) {
      struct stat info {};
      if (::fstat(chain.back().fd.get(), &info) != 0) {
        return Quoted(chain.back().path) + " cannot be read: " + ErrorText(errno);
      }
      if (std::string refusal = WhyNotTrusted(chain.back().path, info); !refusal.empty()) return refusal;
      chain.pop_back();
    }
    return {};
  };
  Held file;
  int links = 0;
  while (!pending.empty()) {
    const std::string name = pending.front();
    pending.pop_front();
    if (name == "..") {
      if (chain.size() > 1) {
        if (std::string refusal = leave(chain.size() - 1); !refusal.empty()) return refusal;
      }
      continue;
    }
    const Held& here = chain.back();
    const fs::path step = here.path / name;
    UniqueFd next(::openat(here.fd.get(), name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next || ::fstat(next.get(), &info) != 0) return Quoted(step) + " cannot be resolved: " + ErrorText(errno);
    if (S_ISLNK(info.st_mode)) {
      struct stat folder_info {};
      if (::fstat(here.fd.get(), &folder_info) != 0) return Quoted(here.path) + " cannot be read: " + ErrorText(errno);
      if (std::string refusal = WhyLinkNotTrusted(step, here.path, folder_info); !refusal.empty()) return refusal;
      if (++links > kMaxLinks) return Quoted(absolute) + " cannot be resolved: " + ErrorText(ELOOP);
      // The link that was opened is the one read: its folder is checked, so
      // nobody else could have replaced it since.
      std::string target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(next.get(), "", target.data(), target.size());
      if (length < 0 || static_cast<std::size_t>(length) >= target.size()) {
        return Quoted(step) + " cannot be read: " + ErrorText(length < 0 ? errno : ENAMETOOLONG);
      }
      target.resize(static_cast<std::size_t>(length));
      const fs::path destination(target);
      if (destination.is_absolute()) {
        if (std::string refusal = leave(1); !refusal.empty()) return refusal;
      }
      std::deque<std::string> parts = Components(destination);
      pending.insert(pending.begin(), parts.begin(), parts.end());
      continue;
    }
    if (end == PathEnd::File && pending.empty() && !S_ISDIR(info.st_mode)) {
      if (!S_ISREG(info.st_mode)) return Quoted(step) + " is not a regular file";
      file = {std::move(next), step};
      break;
    }
    if (!S_ISDIR(info.st_mode)) return Quoted(step) + " is not a folder";
    chain.push_back({std::move(next), step});
  }
  if (end == PathEnd::File && !file.fd) return Quoted(chain.back().path) + " is not a regular file";

  if (file.fd) {
    struct stat info {};
    if (::fstat(file.fd.get(), &info) != 0) return Quoted(file.path) + " cannot be read: " + ErrorText(errno);
    if (std::string refusal = WhyNotTrusted(file.path, info); !refusal.empty()) return refusal;
  }
  // The feed folder itself may not be open to others even when sticky:
  // they could add a manifest of their own to it.
  for (std::size_t i = chain.size(); i-- > 0;) {
    struct stat info {};
    if (::fstat(chain[i].fd.get(), &info) != 0) return Quoted(chain[i].path) + " cannot be read: " + ErrorText(errno);
    if (end == PathEnd::Folder && i + 1 == chain.size() && OwnedBySelfOrRoot(info) && WritableByOthers(info)) {
      return "the folder " + Quoted(chain[i].path) + " is writable by others";
    }
    if (std::string refusal = WhyNotTrusted(chain[i].path, info); !refusal.empty()) return refusal;
  }
  Held& last = file.fd ? file : chain.back();
  reached = std::move(last.fd);
  resolved = std::move(last.path);
  return {};
}

std::shared_ptr<const LocalFeed> LocalFeed::Open(const fs::path& folder, std::string& why) {
  UniqueFd reached;
  fs::path resolved;
  why = WalkTrustedPath(folder, PathEnd::Folder, reached, resolved);
  if (!why.empty()) return nullptr;
  return std::shared_ptr<const LocalFeed>(new LocalFeed(std::move(reached), std::move(resolved)));
}

LocalFeed::Opened LocalFeed::OpenFile(const fs::path& relative, UniqueFd& file, std::string& why) const {
  const fs::path normal = relative.lexically_normal();
  bool inside = !relative.empty() && relative.is_relative() && !normal.empty() && normal != ".";
  for (const fs::path& part : normal) {
    if (part == "..") inside = false;
  }
  if (!inside) {
    why = Quoted(relative) + " is not a name inside the feed folder " + Quoted(path_);
    return Opened::Refused;
  }
  std::vector<std::string> parts;
  for (const fs::path& part : normal) {
    if (!part.empty() && part != ".") parts.push_back(part.string());
  }
  UniqueFd held;
  int folder = folder_.get();
  fs::path path = path_;
  for (std::size_t i = 0; i < parts.size(); ++i) {
    path /= parts[i];
    UniqueFd next(::openat(folder, parts[i].c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    struct stat info {};
    if (!next) {
      const int error = errno;
      why = Quoted(path) + " cannot be opened: " + ErrorText(error);
      return error == ENOENT ? Opened::Missing : Opened::Refused;
    }
    if (::fstat(next.get(), &info) != 0) {
      why = Quoted(path) + " cannot be read: " + ErrorText(errno);
      return Opened::Refused;
    }
    if (S_ISLNK(info.st_mode)) {
      why = Quoted(path) + " is a link";
      return Opened::Refused;
    }
    const bool last = i + 1 == parts.size();
    if (!last && !S_ISDIR(info.st_mode)) {
      why = Quoted(path) + " is not a folder";
      return Opened::Refused;
    }
    if (last && !S_ISREG(info.st_mode)) {
      why = Quoted(path) + " is not a regular file";
      return Opened::Refused;
    }
    if (std::string refusal = WhyNotTrusted(path, info); !refusal.empty()) {
      why = std::move(refusal);
      return Opened::Refused;
    }
    if (last) {
      // Opened for reading through the descriptor that was checked: the
      // very file, whatever its name now leads to.
      const std::string self = "/proc/self/fd/" + std::to_string(next.get());
      file = UniqueFd(::open(self.c_str(), O_RDONLY | O_CLOEXEC));
      if (!file) {
        why = Quoted(path) + " cannot be opened: " + ErrorText(errno);
        return Opened::Refused;
      }
      return Opened::Ok;
    }
    held = std::move(next);
    folder = held.get();
  }
  return Opened::Refused;  // not reached: `parts` is never empty
}

LocalFeed::Opened LocalFeed::ReadFile(const fs::path& name, std::uint64_t max_bytes, std::string& content,
                                      std::string& why) const {
  UniqueFd file;
  const Opened opened = OpenFile(name, file, why);
  if (opened != Opened::Ok) return opened;
  content.clear();
  char buffer[65536];
  for (;;) {
    const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
    if (got == 0) return Opened::Ok;
    if (got < 0) {
      if (errno == EINTR) continue;
      why = Quoted(path_ / name) + " cannot be read: " + ErrorText(errno);
      return Opened::Refused;
    }
    if (content.size() + static_cast<std::uint64_t>(got) > max_bytes) {
      why = Quoted(path_ / name) + " is larger than " + std::to_string(max_bytes) + " bytes";
      return Opened::Refused;
    }
    content.append(buffer, static_cast<std::size_t>(got));
  }
}

}  // namespace Brenmoor
