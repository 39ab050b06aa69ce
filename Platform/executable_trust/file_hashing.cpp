// The digest functions that run straight on the caller's bytes. The same
// digests through EVP first load OpenSSL's configuration and its default
// provider, which keeps about 2 MiB of library code and tables in memory
// for the rest of the service's life; these run a few kilobytes of it.
#define OPENSSL_SUPPRESS_DEPRECATED 1
#include <openssl/md5.h>
#include <openssl/sha.h>

#include <unistd.h>

#include <cerrno>
#include <memory>

#include "Platform/executable_trust/executable_trust.h"

namespace brenmoor::platform {
namespace {

std::string Hex(const unsigned char* digest, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

template <typename Context, int (*Init)(Context*), int (*Update)(Context*, const void*, std::size_t),
          int (*Final)(unsigned char*, Context*), std::size_t kSize>
struct Digest {
  Context context{};
  bool failed = Init(&context) != 1;

  // False once hashing has failed; later pieces are then ignored.
  bool Add(const void* data, std::size_t size) {
    if (!failed && size > 0 && Update(&context, data, size) != 1) failed = true;
    return !failed;
  }
  std::optional<std::string> Finish() {
    if (failed) return std::nullopt;
    failed = true;
    unsigned char digest[kSize];
    if (Final(digest, &context) != 1) return std::nullopt;
    return Hex(digest, kSize);
  }
};

using Sha256 = Digest<SHA256_CTX, SHA256_Init, SHA256_Update, SHA256_Final, SHA256_DIGEST_LENGTH>;
using Md5 = Digest<MD5_CTX, MD5_Init, MD5_Update, MD5_Final, MD5_DIGEST_LENGTH>;

// Read with pread from the start: the caller's other readers of the same
// descriptor (or a child given it) keep their offset.
template <typename Algorithm>
std::optional<std::string> DigestOfDescriptor(int descriptor, const StopSignal& stop = StopSignal::Never()) {
  Algorithm digest;
  char block[8192];
  for (off_t offset = 0;;) {
    // A large file takes seconds on a busy machine: a stop ends the digest
    // between two pieces of it.
    if (stop.Requested()) return std::nullopt;
    const ssize_t got = ::pread(descriptor, block, sizeof block, offset);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    if (!digest.Add(block, static_cast<std::size_t>(got))) return std::nullopt;
    offset += got;
  }
  return digest.Finish();
}

template <typename Algorithm>
std::optional<std::string> DigestOfFile(const std::filesystem::path& file) {
  const std::optional<OpenedFile> opened = OpenRegularFile(file);
  if (!opened) return std::nullopt;
  return DigestOfDescriptor<Algorithm>(opened->descriptor.get());
}

}  // namespace

std::optional<std::string> Sha256OfFile(const std::filesystem::path& file) { return DigestOfFile<Sha256>(file); }
std::optional<std::string> Md5OfFile(const std::filesystem::path& file) { return DigestOfFile<Md5>(file); }
std::optional<std::string> Md5OfDescriptor(int descriptor, const StopSignal& stop) {
  return DigestOfDescriptor<Md5>(descriptor, stop);
}

struct Sha256Stream::State : Sha256 {};

Sha256Stream::Sha256Stream() : state_(std::make_unique<State>()) {}

Sha256Stream::~Sha256Stream() = default;

bool Sha256Stream::Add(const void* data, std::size_t size) { return state_->Add(data, size); }

std::optional<std::string> Sha256Stream::Finish() { return state_->Finish(); }

}  // namespace brenmoor::platform
