#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string_view>
#include <system_error>

namespace brenmoor::platform {

// Replaces the file at `path` with `content` so that a reader sees either the
// old file or the new one whole, never a mix, and the new content is on disk
// (through a crash or power cut) once this returns. The folder must exist.
// Used for the registry's trees and the service status files.
std::error_code WriteFileAtomically(const std::filesystem::path& path, std::string_view content,
                                    mode_t mode = 0644);

}  // namespace brenmoor::platform
