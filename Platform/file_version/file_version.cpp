/*
 * Picks a file's version from its own ELF note or else the dpkg records, and turns it into dotted
 * text.
 */
#include "Platform/file_version/file_version.h"

#include <system_error>
#include <utility>

namespace brenmoor::platform {

std::string FileVersion::ToString() const {
  return std::to_string(major) + "." + std::to_string(minor) + "." + std::to_string(build) + "." +
         std::to_string(revision);
}

FileVersionReader::FileVersionReader(std::filesystem::path package_database)
    : package_database_(std::move(package_database)) {}

std::optional<FileVersion> FileVersionReader::Read(const std::filesystem::path& file) const {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(file, ec)) return std::nullopt;
  // Reads only the file itself, whereas the package lookup loads whole file lists until one names
  // it.
  if (auto version = ReadVersionNote(file)) return version;
  return ReadPackageVersion(file);
}

std::string FileVersionText(const std::filesystem::path& file) {
  const std::optional<FileVersion> version = FileVersionReader().Read(file);
  return version ? version->ToString() : "0.0.0.0";
}

}  // namespace brenmoor::platform
