#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

// File versions. Our own executables carry their version in an ELF note that
// the build writes (cmake/VersionNote.cmake); any other file has the version
// of the installed package that owns it.

namespace brenmoor::platform {

// Four 16-bit numbers, most significant first: 2.4.0.12.
struct FileVersion {
  std::uint16_t major = 0;
  std::uint16_t minor = 0;
  std::uint16_t build = 0;
  std::uint16_t revision = 0;

  // "2.4.0.12"
  std::string ToString() const;

  bool operator==(const FileVersion&) const = default;
};

// The note our executables carry: owner name "Brenmoor", this type, and two
// 32-bit words in the file's byte order, (major << 16 | minor) then
// (build << 16 | revision).
inline constexpr char kVersionNoteOwner[] = "Brenmoor";
inline constexpr std::uint32_t kVersionNoteType = 0x42560001;

// Reads versions of files on this machine.
class FileVersionReader {
 public:
  // `package_database` is the folder of the package manager's records (its
  // "status" file and "info/<package>.list" file lists).
  explicit FileVersionReader(std::filesystem::path package_database = "/var/lib/dpkg");

  // The version note first, then the owning package; nothing when the file
  // does not exist or has neither.
  std::optional<FileVersion> Read(const std::filesystem::path& file) const;

  // Only the version note; nothing when the file is no readable ELF file or
  // carries no note of ours.
  static std::optional<FileVersion> ReadVersionNote(const std::filesystem::path& file);

  // Only the owning package: its version's leading dotted numbers (epoch and
  // packaging revision left out, missing numbers 0, each at most 65535);
  // nothing when no installed package lists the file.
  std::optional<FileVersion> ReadPackageVersion(const std::filesystem::path& file) const;

 private:
  std::filesystem::path package_database_;
};

// FileVersionReader().Read(file) as text, "0.0.0.0" when there is none.
std::string FileVersionText(const std::filesystem::path& file);

}  // namespace brenmoor::platform
