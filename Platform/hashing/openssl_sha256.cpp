/*
 * Computes SHA-256 through OpenSSL's digest contexts, for a file, for bytes in memory or piece by
 * piece. Each way takes a fresh context from NewContext, feeds it and ends it with the free
 * Finish; the unique_ptr frees it on every return.
 */
#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "Platform/hashing/sha256.h"

namespace brenmoor::platform {
namespace {

using Context = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;

// Null stands for a failed allocation and a failed start alike, so one test covers both.
Context NewContext() {
  Context context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (context && EVP_DigestInit_ex(context.get(), EVP_sha256(), nullptr) != 1) context.reset();
  return context;
}

bool Finish(EVP_MD_CTX* context, Sha256Digest& digest) {
  unsigned int length = 0;
  return EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
}

}  // namespace

bool Sha256OfFile(const std::filesystem::path& file, Sha256Digest& digest) {
  Context context = NewContext();
  if (!context) return false;
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  char block[4096];
  while (in.good()) {
    in.read(block, sizeof block);
    // The last block is usually short and also ends the stream's good state, so its bytes are
    // taken before the loop tests again: 5000 bytes come as 4096 and 904.
    const std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got)) != 1) return false;
  }
  // Leaving the loop without end of file means a read error, and a digest of half a file must not
  // pass.
  if (!in.eof()) return false;
  return Finish(context.get(), digest);
}

Sha256Digest Sha256OfBytes(std::string_view bytes) {
  Sha256Digest digest{};
  Context context = NewContext();
  if (context && EVP_DigestUpdate(context.get(), bytes.data(), bytes.size()) == 1) Finish(context.get(), digest);
  return digest;
}

struct Sha256Hasher::State {
  Context context = NewContext();
  bool failed = false;
};

Sha256Hasher::Sha256Hasher() : state_(std::make_unique<State>()) { state_->failed = !state_->context; }

Sha256Hasher::~Sha256Hasher() = default;

bool Sha256Hasher::Add(const void* data, std::size_t size) {
  if (state_->failed) return false;
  if (size > 0 && EVP_DigestUpdate(state_->context.get(), data, size) != 1) state_->failed = true;
  return !state_->failed;
}

bool Sha256Hasher::Finish(Sha256Digest& digest) {
  if (state_->failed) return false;
  // A finished context takes no more data, so later calls to Add or Finish return false.
  state_->failed = true;
  return brenmoor::platform::Finish(state_->context.get(), digest);
}

}  // namespace brenmoor::platform
