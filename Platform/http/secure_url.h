#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <string>
#include <string_view>

// Whether a URL may carry the service's data: anything that leaves the
// machine goes over https, where the peer is verified; plain http only to
// this machine's own loopback address, which is what the tests serve on.

namespace brenmoor::platform {

namespace secure_url_detail {

inline std::string Lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for "localhost", an IPv4 literal in 127.0.0.0/8 and "[::1]", each
// with or without a port.
inline bool IsLoopbackAuthority(std::string_view authority) {
  std::string host;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) return false;
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty() && rest.front() != ':') return false;
    host = std::string(authority.substr(1, close - 1));
    in6_addr address{};
    return ::inet_pton(AF_INET6, host.c_str(), &address) == 1 && IN6_IS_ADDR_LOOPBACK(&address);
  }
  host = std::string(authority.substr(0, authority.find(':')));
  if (Lower(host) == "localhost") return true;
  in_addr address{};
  return ::inet_pton(AF_INET, host.c_str(), &address) == 1 && (ntohl(address.s_addr) >> 24) == 127;
}

}  // namespace secure_url_detail

// True for "https://<host>..." and for "http://" to a loopback address. A URL
// with user information ("user@host") is refused: which part is the host is
// read differently by different programs.
inline bool IsSecureOrLoopbackUrl(std::string_view url) {
  const std::string lower = secure_url_detail::Lower(url);
  const bool https = lower.rfind("https://", 0) == 0;
  const bool http = lower.rfind("http://", 0) == 0;
  if (!https && !http) return false;
  const std::string_view rest = url.substr(https ? 8 : 7);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
  for (const char c : authority) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == '\\') return false;
  }
  return https || secure_url_detail::IsLoopbackAuthority(authority);
}

}  // namespace brenmoor::platform
