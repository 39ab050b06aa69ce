#include <archive.h>
#include <archive_entry.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <map>
#include <memory>
#include <system_error>

#include "Platform/archive/archive.h"
#include "Platform/files/trusted_files.h"
#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {
namespace {

using Reader = std::unique_ptr<struct archive, decltype(&archive_read_free)>;
using Writer = std::unique_ptr<struct archive, decltype(&archive_write_free)>;

ArchiveOutcome Failed(std::string detail) { return ArchiveOutcome{false, false, std::move(detail)}; }
ArchiveOutcome Refused(std::string detail) { return ArchiveOutcome{false, true, std::move(detail)}; }

std::string ErrorOf(struct archive* a) {
  const char* text = archive_error_string(a);
  return text ? text : "unknown archive error";
}

// A relative name that stays below its folder: no root, no "..", not empty.
bool IsContainedRelative(const std::filesystem::path& name) {
  if (name.empty() || name.has_root_name() || name.has_root_directory()) return false;
  for (const auto& part : name.lexically_normal()) {
    if (part == "..") return false;
  }
  const auto normal = name.lexically_normal();
  return !normal.empty() && normal != ".";
}

const char* KindOf(mode_t type) {
  switch (type) {
    case AE_IFLNK:
      return "symbolic link";
    case AE_IFCHR:
      return "character device";
    case AE_IFBLK:
      return "block device";
    case AE_IFIFO:
      return "fifo";
    case AE_IFSOCK:
      return "socket";
    default:
      return "special file";
  }
}

// Why the entry may not be extracted; empty when it is a regular file or a
// folder with a name inside the target. Links of either kind are refused
// outright rather than judged by where they lead: a chain of links that each
// look harmless (b -> ., a -> b/..) can still lead out, and nothing a package
// needs is a link, a device or a fifo.
std::string EntryRefusal(struct archive_entry* entry) {
  const char* raw_name = archive_entry_pathname(entry);
  const std::string name = raw_name ? raw_name : "";
  if (!IsContainedRelative(name)) return "entry '" + name + "' leaves the target folder";
  if (const char* target = archive_entry_hardlink(entry)) {
    return "entry '" + name + "' is a hard link (to '" + target + "')";
  }
  const mode_t type = archive_entry_filetype(entry);
  if (type == AE_IFREG || type == AE_IFDIR) return {};
  std::string refusal = "entry '" + name + "' is a " + KindOf(type);
  if (const char* target = archive_entry_symlink(entry)) refusal += std::string(" (to '") + target + "')";
  return refusal;
}

// What an archive's entries cost in inodes and in work: every entry it
// holds, each counted whatever its name (a zip may list one name any number
// of times, and each copy is read, written and replaced in turn), and every
// folder a name implies that no entry lists ("a/b/c" makes "a" and "a/b"
// whether or not the archive holds them), each such folder once. The names
// are kept as numbered nodes (parent, name), so that memory grows with the
// entries counted, never with the square of a name's length.
class EntryCount {
 public:
  // Counts the entry `name` (relative, normal) and the folders above it.
  void Add(const std::filesystem::path& name) {
    ++entries_;
    std::uint64_t parent = 0;
    Node* last = nullptr;
    for (const std::filesystem::path& part : name) {
      if (part.empty() || part == ".") continue;  // "a/" ends in an empty part
      const auto [found, added] = nodes_.try_emplace({parent, part.string()}, Node{nodes_.size() + 1, false});
      if (added) ++implied_;
      parent = found->second.id;
      last = &found->second;
    }
    // The entry's own node is no implied folder: it is counted as an entry.
    if (last && !last->listed) {
      last->listed = true;
      --implied_;
    }
  }
  std::uint64_t Count() const { return entries_ + implied_; }

 private:
  struct Node {
    std::uint64_t id = 0;
    bool listed = false;  // an entry of the archive names it
  };
  std::map<std::pair<std::uint64_t, std::string>, Node> nodes_;
  std::uint64_t entries_ = 0;
  std::uint64_t implied_ = 0;  // nodes no entry names
};

// A reader over the archive file open as `fd`, from its start.
Reader OpenReader(int fd, std::string& error) {
  Reader reader(archive_read_new(), &archive_read_free);
  if (!reader) {
    error = "cannot start the archive reader";
    return reader;
  }
  archive_read_support_format_all(reader.get());
  archive_read_support_filter_all(reader.get());
  if (::lseek(fd, 0, SEEK_SET) != 0 || archive_read_open_fd(reader.get(), fd, 16384) != ARCHIVE_OK) {
    error = ErrorOf(reader.get());
    reader.reset();
  }
  return reader;
}


// Free bytes for an unprivileged writer on the file system that holds
// `folder`, or of its nearest existing parent; 0 when none can be asked.
std::uint64_t FreeBytesAt(std::filesystem::path folder) {
  for (;;) {
    struct statvfs info {};
    if (::statvfs(folder.c_str(), &info) == 0) {
      return static_cast<std::uint64_t>(info.f_bavail) * static_cast<std::uint64_t>(info.f_frsize);
    }
    if (!folder.has_parent_path() || folder.parent_path() == folder) return 0;
    folder = folder.parent_path();
  }
}

// The modes whatever the umask and the archive said: nobody but the owner
// writes what the service installs, and set-id bits never arrive.
void FixModes(const std::filesystem::path& root) {
  std::error_code ec;
  ::chmod(root.c_str(), 0755);
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat info {};
    if (::lstat(it->path().c_str(), &info) != 0) continue;
    if (S_ISDIR(info.st_mode)) {
      ::chmod(it->path().c_str(), 0755);
    } else if (S_ISREG(info.st_mode)) {
      ::chmod(it->path().c_str(), (info.st_mode & 0111) != 0 ? 0755 : 0644);
    }
  }
}

// Removes what an extraction wrote: the folder's content, and the folder
// itself when the extraction made it.
void Discard(const std::filesystem::path& destination, bool made_it) {
  std::error_code ec;
  if (made_it) {
    std::filesystem::remove_all(destination, ec);
    return;
  }
  for (std::filesystem::directory_iterator it(destination, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ignored;
    std::filesystem::remove_all(it->path(), ignored);
  }
}

}  // namespace

ArchiveOutcome ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination,
                              const ExtractLimits& limits) {
  const UniqueFd file(::open(archive.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file) return Failed("cannot open " + archive.string() + ": " + std::generic_category().message(errno));
  std::string error;

  // First every header is judged, before anything is written: one entry
  // that is refused refuses the whole package, and the target stays as it was.
  std::uint64_t declared = 0;
  EntryCount names;
  {
    Reader reader = OpenReader(file.get(), error);
    if (!reader) return Failed("cannot open " + archive.string() + ": " + error);
    for (;;) {
      struct archive_entry* entry = nullptr;
      const int status = archive_read_next_header(reader.get(), &entry);
      if (status == ARCHIVE_EOF) break;
      if (status < ARCHIVE_WARN) return Failed("cannot read " + archive.string() + ": " + ErrorOf(reader.get()));
      if (std::string refusal = EntryRefusal(entry); !refusal.empty()) return Refused(refusal);
      names.Add(std::filesystem::path(archive_entry_pathname(entry)).lexically_normal());
      if (names.Count() > limits.max_entries) {
        return Refused("the archive holds more than " + std::to_string(limits.max_entries) + " entries");
      }
      if (archive_entry_size_is_set(entry) && archive_entry_size(entry) > 0) {
        declared += static_cast<std::uint64_t>(archive_entry_size(entry));
      }
    }
  }

  // What may be written: the limit, and no more than leaves the room kept free.
  const std::uint64_t free_bytes = FreeBytesAt(destination);
  const std::uint64_t room = free_bytes > limits.keep_free_bytes ? free_bytes - limits.keep_free_bytes : 0;
  const std::uint64_t budget = std::min(limits.max_expanded_bytes, room);
  if (declared > limits.max_expanded_bytes) {
    return Refused("the archive expands to " + std::to_string(declared) + " bytes, more than the limit of " +
                   std::to_string(limits.max_expanded_bytes));
  }
  if (declared > budget) {
    return Refused("the archive expands to " + std::to_string(declared) + " bytes, more than the " +
                   std::to_string(room) + " bytes free on the target");
  }

  std::error_code ec;
  const bool made_destination = !std::filesystem::exists(std::filesystem::symlink_status(destination, ec));
  if (made_destination) {
    if (destination.has_parent_path()) ec = CreateMissingFoldersWithMode(destination.parent_path(), 0755);
    // 0700 until every entry is written: the library makes the folders an
    // entry needs with the process's umask, which may leave them open to all.
    if (!ec) ec = CreateMissingFoldersWithMode(destination, 0700);
  }
  if (ec) return Failed("cannot create " + destination.string() + ": " + ec.message());
  const std::filesystem::path root = std::filesystem::weakly_canonical(destination, ec);
  if (ec) {
    Discard(destination, made_destination);
    return Failed("cannot resolve " + destination.string() + ": " + ec.message());
  }

  const auto fail = [&](ArchiveOutcome outcome) {
    Discard(destination, made_destination);
    return outcome;
  };
  Reader reader = OpenReader(file.get(), error);
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!reader) return fail(Failed("cannot open " + archive.string() + ": " + error));
  if (!writer) return fail(Failed("cannot start the archive writer"));
  // The library's own guards as well: no "..", no writing through a link.
  // Absolute names are refused above instead of by the library, because every
  // entry is written under the folder's absolute path (the process's working
  // folder is shared by all threads, so it cannot be changed for this).
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());

  std::uint64_t written = 0;
  EntryCount extracted;
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return fail(Failed("cannot read " + archive.string() + ": " + ErrorOf(reader.get())));
    // Judged again: the second reading is a reading of its own.
    if (std::string refusal = EntryRefusal(entry); !refusal.empty()) return fail(Refused(refusal));

    const std::filesystem::path name = std::filesystem::path(archive_entry_pathname(entry)).lexically_normal();
    extracted.Add(name);
    if (extracted.Count() > limits.max_entries) {
      return fail(Refused("the archive holds more than " + std::to_string(limits.max_entries) + " entries"));
    }
    archive_entry_set_pathname(entry, (root / name).c_str());
    // Owners from the archive are never applied; permissions keep only the
    // ordinary bits, so no package installs a set-id file (FixModes settles
    // the rest once everything is written).
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0755);

    // A warning from the writer is a failure too: it is how the library
    // tells of a short or failed write, and a file cut short is no package.
    if (archive_write_header(writer.get(), entry) != ARCHIVE_OK) {
      return fail(Failed("cannot write '" + name.string() + "': " + ErrorOf(writer.get())));
    }
    if (archive_entry_filetype(entry) == AE_IFREG) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) {
          return fail(Failed("cannot read '" + name.string() + "': " + ErrorOf(reader.get())));
        }
        written += size;
        if (written > budget) {
          return fail(Refused("the archive expands to more than " + std::to_string(budget) +
                              " bytes, its limit or the room free on the target"));
        }
        if (archive_write_data_block(writer.get(), block, size, offset) != ARCHIVE_OK) {
          return fail(Failed("cannot write '" + name.string() + "': " + ErrorOf(writer.get())));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) != ARCHIVE_OK) {
      return fail(Failed("cannot finish '" + name.string() + "': " + ErrorOf(writer.get())));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return fail(Failed("cannot finish: " + ErrorOf(writer.get())));
  FixModes(root);
  return ArchiveOutcome{true, false, {}};
}

ArchiveOutcome WriteZipArchive(const std::filesystem::path& folder, const std::filesystem::path& archive) {
  Writer writer(archive_write_new(), &archive_write_free);
  if (!writer) return Failed("cannot start the archive writer");
  archive_write_set_format_zip(writer.get());
  if (archive_write_open_filename(writer.get(), archive.c_str()) != ARCHIVE_OK) {
    return Failed("cannot create " + archive.string() + ": " + ErrorOf(writer.get()));
  }
  std::error_code ec;
  std::filesystem::recursive_directory_iterator it(folder, ec), end;
  if (ec) return Failed("cannot list " + folder.string() + ": " + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Failed("cannot list " + folder.string() + ": " + ec.message());
    const std::filesystem::path& path = it->path();
    const std::string relative = path.lexically_relative(folder).generic_string();
    std::unique_ptr<struct archive_entry, decltype(&archive_entry_free)> entry(archive_entry_new(),
                                                                               &archive_entry_free);
    archive_entry_set_pathname(entry.get(), relative.c_str());
    const auto status = it->symlink_status(ec);
    std::string content;
    if (ec) return Failed("cannot read '" + relative + "': " + ec.message());
    // What ExtractArchive would refuse is not packed in the first place.
    if (!std::filesystem::is_directory(status) && !std::filesystem::is_regular_file(status)) {
      return Failed("'" + relative + "' is neither a regular file nor a folder");
    }
    if (std::filesystem::is_directory(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFDIR);
      archive_entry_set_perm(entry.get(), 0755);
    } else {
      std::ifstream in(path, std::ios::binary);
      content.assign(std::istreambuf_iterator<char>(in), {});
      archive_entry_set_filetype(entry.get(), AE_IFREG);
      archive_entry_set_perm(entry.get(), static_cast<int>(status.permissions()) & 0777);
      archive_entry_set_size(entry.get(), static_cast<la_int64_t>(content.size()));
    }
    if (archive_write_header(writer.get(), entry.get()) != ARCHIVE_OK) {
      return Failed("cannot add '" + relative + "': " + ErrorOf(writer.get()));
    }
    if (!content.empty() && archive_write_data(writer.get(), content.data(), content.size()) < 0) {
      return Failed("cannot add '" + relative + "': " + ErrorOf(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failed("cannot finish: " + ErrorOf(writer.get()));
  return ArchiveOutcome{true, false, {}};
}

}  // namespace brenmoor::platform
