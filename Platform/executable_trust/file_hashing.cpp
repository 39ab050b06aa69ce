#include <openssl/evp.h>

#include <fstream>
#include <memory>

#include "Platform/executable_trust/executable_trust.h"

namespace brenmoor::platform {
namespace {

std::optional<std::string> DigestOfFile(const std::filesystem::path& file, const EVP_MD* algorithm) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> context(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  if (!context || EVP_DigestInit_ex(context.get(), algorithm, nullptr) != 1) return std::nullopt;
  char block[8192];
  while (in) {
    in.read(block, sizeof block);
    const std::streamsize got = in.gcount();
    if (got > 0 && EVP_DigestUpdate(context.get(), block, static_cast<std::size_t>(got)) != 1) return std::nullopt;
  }
  if (in.bad()) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) return std::nullopt;
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (unsigned int i = 0; i < size; ++i) {
    text.push_back(kDigits[digest[i] >> 4]);
    text.push_back(kDigits[digest[i] & 0x0F]);
  }
  return text;
}

}  // namespace

std::optional<std::string> Sha256OfFile(const std::filesystem::path& file) { return DigestOfFile(file, EVP_sha256()); }
std::optional<std::string> Md5OfFile(const std::filesystem::path& file) { return DigestOfFile(file, EVP_md5()); }

}  // namespace brenmoor::platform
