#pragma once

#include <filesystem>
#include <string>

// A throwaway certificate for a backend on loopback: tests and the benchmark
// make one at start, so that no key is ever checked in.

namespace brenmoor::cloud {

struct CertificateFiles {
  std::filesystem::path certificate;  // PEM, also the CA file clients trust
  std::filesystem::path key;          // PEM private key
};

// Writes "cert.pem" and "key.pem" into `folder`: an EC P-256 key and a
// certificate valid for a day, for "localhost", 127.0.0.1 and ::1. Throws
// std::runtime_error when OpenSSL or the files fail.
CertificateFiles MakeSelfSignedCertificate(const std::filesystem::path& folder);

}  // namespace brenmoor::cloud
