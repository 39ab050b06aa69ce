#include "Bridge/browser/http-server/request_guard.h"

#include <strings.h>

#include <algorithm>
#include <string>

namespace brenmoor::service {
namespace {

bool EqualsIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

bool IsOneOf(const std::string& value, const std::string& prefix, int port) {
  const std::string suffix = ":" + std::to_string(port);
  return EqualsIgnoringCase(value, prefix + "127.0.0.1" + suffix) || EqualsIgnoringCase(value, prefix + "localhost" + suffix);
}

}  // namespace

RequestGuardVerdict CheckLoopbackRequest(const HttpRequest& request, int port, bool route_changes_state) {
  const auto host_headers = std::count_if(request.headers.begin(), request.headers.end(),
                                          [](const auto& header) { return header.first == "host"; });
  if (host_headers > 1) return RequestGuardVerdict::DuplicateHost;
  const std::optional<std::string> host = request.Header("host");
  if (!host || host->empty()) return RequestGuardVerdict::MissingHost;
  if (!IsOneOf(*host, "", port)) return RequestGuardVerdict::ForeignHost;

  const bool changes_state =
      route_changes_state || request.method == "POST" || request.method == "PUT" || request.method == "DELETE";
  if (changes_state) {
    const std::optional<std::string> origin = request.Header("origin");
    if (origin && !IsOneOf(*origin, "http://", port)) return RequestGuardVerdict::ForeignOrigin;
  }
  return RequestGuardVerdict::Allowed;
}

}  // namespace brenmoor::service
