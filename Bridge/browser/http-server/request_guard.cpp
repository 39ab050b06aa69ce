/*
 * Decides whether a request may be served, from its headers, its method and the port. Repeated
 * headers are refused first, then the host is checked, and only state-changing requests go on to
 * the origin checks. The first failed check sets the verdict.
 */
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
  // Names are compared exactly, so this relies on the request holding its header names in lower
  // case.
  const auto count = [&request](const char* name) {
    return std::count_if(request.headers.begin(), request.headers.end(),
                         [name](const auto& header) { return header.first == name; });
  };
  if (count("host") > 1) return RequestGuardVerdict::DuplicateHost;
  if (count("origin") > 1) return RequestGuardVerdict::DuplicateOrigin;
  const std::optional<std::string> host = request.Header("host");
  if (!host || host->empty()) return RequestGuardVerdict::MissingHost;
  if (!IsOneOf(*host, "", port)) return RequestGuardVerdict::ForeignHost;

  const bool changes_state =
      route_changes_state || request.method == "POST" || request.method == "PUT" || request.method == "DELETE";
  if (changes_state) {
    const std::optional<std::string> origin = request.Header("origin");
    // A missing Origin passes, but one that is present and empty, or the text "null", is refused.
    if (origin && !IsOneOf(*origin, "http://", port)) return RequestGuardVerdict::ForeignOrigin;
    const std::optional<std::string> site = request.Header("sec-fetch-site");
    if (site && (EqualsIgnoringCase(*site, "cross-site") || EqualsIgnoringCase(*site, "same-site"))) {
      return RequestGuardVerdict::ForeignOrigin;
    }
  }
  return RequestGuardVerdict::Allowed;
}

}  // namespace brenmoor::service
