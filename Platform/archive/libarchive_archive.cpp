#include <archive.h>
#include <archive_entry.h>

#include <fstream>
#include <memory>
#include <system_error>

#include "Platform/archive/archive.h"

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

// Where a symbolic link stored as `entry` pointing at `target` leads,
// relative to the extraction folder; empty when it leaves it.
bool LinkStaysInside(const std::filesystem::path& entry, const std::string& target) {
  const std::filesystem::path link_target(target);
  if (link_target.empty() || link_target.is_absolute()) return false;
  const std::filesystem::path resolved = (entry.parent_path() / link_target).lexically_normal();
  if (resolved.empty() || resolved == ".") return true;
  for (const auto& part : resolved) {
    if (part == "..") return false;
  }
  return true;
}

}  // namespace

ArchiveOutcome ExtractArchive(const std::filesystem::path& archive, const std::filesystem::path& destination) {
  std::error_code ec;
  std::filesystem::create_directories(destination, ec);
  if (ec) return Failed("cannot create " + destination.string() + ": " + ec.message());
  const std::filesystem::path root = std::filesystem::weakly_canonical(destination, ec);
  if (ec) return Failed("cannot resolve " + destination.string() + ": " + ec.message());

  Reader reader(archive_read_new(), &archive_read_free);
  Writer writer(archive_write_disk_new(), &archive_write_free);
  if (!reader || !writer) return Failed("cannot start the archive reader");
  archive_read_support_format_all(reader.get());
  archive_read_support_filter_all(reader.get());
  // The library's own guards, beside the name checks below: no "..", no
  // writing through a link planted by an earlier entry. Absolute names are
  // refused by the checks below instead of by the library, because every
  // entry is written under the folder's absolute path (the process's working
  // folder is shared by all threads, so it cannot be changed for this).
  archive_write_disk_set_options(writer.get(), ARCHIVE_EXTRACT_TIME | ARCHIVE_EXTRACT_SECURE_NODOTDOT |
                                                   ARCHIVE_EXTRACT_SECURE_SYMLINKS);
  archive_write_disk_set_standard_lookup(writer.get());

  if (archive_read_open_filename(reader.get(), archive.c_str(), 16384) != ARCHIVE_OK) {
    return Failed("cannot open " + archive.string() + ": " + ErrorOf(reader.get()));
  }
  for (;;) {
    struct archive_entry* entry = nullptr;
    const int status = archive_read_next_header(reader.get(), &entry);
    if (status == ARCHIVE_EOF) break;
    if (status < ARCHIVE_WARN) return Failed("cannot read " + archive.string() + ": " + ErrorOf(reader.get()));

    const char* raw_name = archive_entry_pathname(entry);
    const std::filesystem::path name(raw_name ? raw_name : "");
    if (!IsContainedRelative(name)) return Refused("entry '" + name.string() + "' leaves the target folder");
    if (const char* symlink = archive_entry_symlink(entry)) {
      if (!LinkStaysInside(name.lexically_normal(), symlink)) {
        return Refused("link '" + name.string() + "' -> '" + symlink + "' leaves the target folder");
      }
    }
    if (const char* hardlink = archive_entry_hardlink(entry)) {
      if (!IsContainedRelative(hardlink)) {
        return Refused("hard link '" + name.string() + "' -> '" + hardlink + "' leaves the target folder");
      }
      archive_entry_set_hardlink(entry, (root / std::filesystem::path(hardlink).lexically_normal()).c_str());
    }
    const std::filesystem::path target = root / name.lexically_normal();
    archive_entry_set_pathname(entry, target.c_str());
    // Owners from the archive are never applied; permissions keep only the
    // ordinary bits, so no package installs a set-id file.
    archive_entry_set_perm(entry, archive_entry_perm(entry) & 0777);

    if (archive_write_header(writer.get(), entry) < ARCHIVE_WARN) {
      return Failed("cannot write '" + name.string() + "': " + ErrorOf(writer.get()));
    }
    if (archive_entry_size(entry) > 0) {
      const void* block = nullptr;
      size_t size = 0;
      la_int64_t offset = 0;
      for (;;) {
        const int read = archive_read_data_block(reader.get(), &block, &size, &offset);
        if (read == ARCHIVE_EOF) break;
        if (read < ARCHIVE_WARN) return Failed("cannot read '" + name.string() + "': " + ErrorOf(reader.get()));
        if (archive_write_data_block(writer.get(), block, size, offset) < ARCHIVE_WARN) {
          return Failed("cannot write '" + name.string() + "': " + ErrorOf(writer.get()));
        }
      }
    }
    if (archive_write_finish_entry(writer.get()) < ARCHIVE_WARN) {
      return Failed("cannot finish '" + name.string() + "': " + ErrorOf(writer.get()));
    }
  }
  if (archive_write_close(writer.get()) != ARCHIVE_OK) return Failed("cannot finish: " + ErrorOf(writer.get()));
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
    if (std::filesystem::is_symlink(status)) {
      archive_entry_set_filetype(entry.get(), AE_IFLNK);
      archive_entry_set_perm(entry.get(), 0777);
      archive_entry_set_symlink(entry.get(), std::filesystem::read_symlink(path, ec).c_str());
    } else if (std::filesystem::is_directory(status)) {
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
