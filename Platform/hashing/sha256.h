#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <string_view>

namespace brenmoor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of a whole file, read in blocks of 4096 bytes. False when the
// file cannot be opened or read to its end, or hashing fails.
bool Sha256OfFile(const std::filesystem::path& file, Sha256Digest& digest);

// The digest of bytes in memory.
Sha256Digest Sha256OfBytes(std::string_view bytes);

}  // namespace brenmoor::platform
