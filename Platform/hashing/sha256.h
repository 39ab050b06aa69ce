#pragma once

#include <array>
#include <cstdint>
#include <cstddef>
#include <filesystem>
#include <memory>
#include <string_view>

namespace brenmoor::platform {

using Sha256Digest = std::array<std::uint8_t, 32>;

// The digest of a whole file, read in blocks of 4096 bytes. False when the
// file cannot be opened or read to its end, or hashing fails.
bool Sha256OfFile(const std::filesystem::path& file, Sha256Digest& digest);

// The digest of bytes in memory.
Sha256Digest Sha256OfBytes(std::string_view bytes);

// The digest of bytes handed in piece by piece, for a caller that reads (and
// copies) the bytes itself, so that what is hashed is what it kept.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  // False once hashing has failed; later pieces are then ignored.
  bool Add(const void* data, std::size_t size);
  // False after a failure. Ends the digest.
  bool Finish(Sha256Digest& digest);

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace brenmoor::platform
