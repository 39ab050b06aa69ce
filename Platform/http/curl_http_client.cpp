#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string_view>

#include "Platform/curl/curl_in_use.h"
#include "Platform/http/http_client.h"
#include "Platform/http/secure_url.h"

namespace brenmoor::platform {
namespace {

struct Reception {
  std::string* body = nullptr;
  std::size_t limit = 0;
  bool too_large = false;
};

std::size_t ReceiveChunk(char* data, std::size_t size, std::size_t count, void* user) {
  auto& reception = *static_cast<Reception*>(user);
  const std::size_t bytes = size * count;
  if (reception.body->size() + bytes > reception.limit) {
    reception.too_large = true;
    return 0;  // ends the transfer with a write error
  }
  reception.body->append(data, bytes);
  return bytes;
}

// A URL's host name and the port libcurl would connect to, when the name is
// one for this program to look up before libcurl is loaded. Left to libcurl:
// address literals, names it would convert first (international, escaped),
// and every name while a proxy is configured, since the proxy then looks the
// name up (the proxy's own name is libcurl's to look up).
struct NameToLookUp {
  std::string host;
  std::string port;
};

std::optional<NameToLookUp> NameToLookUpIn(std::string_view url) {
  for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"}) {
    if (const char* value = std::getenv(proxy); value != nullptr && *value != '\0') return std::nullopt;
  }
  const bool https = secure_url_detail::Lower(url.substr(0, 8)) == "https://";
  const std::string_view rest = url.substr(url.find("://") + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  const std::size_t colon = authority.find(':');
  NameToLookUp name{std::string(authority.substr(0, colon)), https ? "443" : "80"};
  if (colon != std::string_view::npos) name.port = std::string(authority.substr(colon + 1));
  if (name.host.empty() || name.port.empty() || name.port.size() > 5) return std::nullopt;
  for (const char c : name.host) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                       c == '.' || c == '_';
    if (!plain) return std::nullopt;
  }
  for (const char c : name.port) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // Other ports are libcurl's to refuse, in its words.
  if (const int port = std::stoi(name.port); port < 1 || port > 65535) return std::nullopt;
  in_addr literal{};
  if (::inet_aton(name.host.c_str(), &literal) != 0) return std::nullopt;
  return name;
}

// The addresses of `name` as libcurl takes them ("host:port:a,b,[c]"), or
// nothing when the name does not resolve. Looked up as libcurl would: any
// family, for a stream connection.
std::optional<std::string> LookUp(const NameToLookUp& name) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(name.host.c_str(), name.port.c_str(), &hints, &found) != 0) return std::nullopt;
  std::string entry = name.host + ":" + name.port + ":";
  std::size_t count = 0;
  for (const addrinfo* address = found; address != nullptr; address = address->ai_next) {
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = nullptr;
    if (address->ai_family == AF_INET) raw = &reinterpret_cast<const sockaddr_in*>(address->ai_addr)->sin_addr;
    if (address->ai_family == AF_INET6) raw = &reinterpret_cast<const sockaddr_in6*>(address->ai_addr)->sin6_addr;
    if (raw == nullptr || ::inet_ntop(address->ai_family, raw, text, sizeof text) == nullptr) continue;
    if (count++ > 0) entry += ',';
    entry += address->ai_family == AF_INET6 ? "[" + std::string(text) + "]" : std::string(text);
  }
  ::freeaddrinfo(found);
  if (count == 0) return std::nullopt;
  return entry;
}

int CheckCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<const StopSignal*>(user)->Requested() ? 1 : 0;
}

class CurlHttpClient final : public HttpClient {
 public:
  explicit CurlHttpClient(CurlHttpClientOptions options) : options_(std::move(options)) {}

  HttpResponse Send(const HttpRequest& request) override {
    HttpResponse response;
    // The cloud's rollups and the machine's summary never go out in clear
    // text, whatever the configuration names.
    if (!IsSecureOrLoopbackUrl(request.url)) {
      response.error = "refused: only https, or http to this machine's loopback address, may be used";
      return response;
    }
    const auto& t = request.timeouts;
    // libcurl bounds name resolution and connection (with the TLS handshake)
    // together, and the whole transfer; the sums keep each phase's share, and
    // a lookup made here counts against them.
    auto connect_limit = t.resolve + t.connect;
    auto total_limit = t.resolve + t.connect + t.send + t.receive;
    // libcurl and the libraries it brings are mapped and relocated for every
    // transfer, about ten milliseconds of processor time: a host name that
    // does not resolve fails here, with libcurl's words, without them, and
    // the addresses of one that does are handed over so that libcurl does
    // not look the name up again.
    std::optional<std::string> addresses;
    if (const auto name = NameToLookUpIn(request.url)) {
      const SteadyTime asked = runtime_->SteadyNow();
      addresses = LookUp(*name);
      if (!addresses) {
        response.error = "Could not resolve host: " + name->host;
        return response;
      }
      const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(runtime_->SteadyNow() - asked);
      if (took >= connect_limit) {
        response.error = "Resolving timed out after " + std::to_string(took.count()) + " milliseconds";
        return response;
      }
      connect_limit -= took;
      total_limit -= took;
    }
    const CurlInUse libcurl;
    if (!libcurl.Ready()) {
      response.error = "cannot start a transfer: " + libcurl.Error();
      return response;
    }
    CURL* curl = curl_easy_init();
    if (!curl) {
      response.error = "cannot start a transfer";
      return response;
    }
    Reception reception{&response.body, request.max_body_bytes};
    char error_text[CURL_ERROR_SIZE] = {};
    struct curl_slist* headers = nullptr;
    for (const std::string& header : request.headers) headers = curl_slist_append(headers, header.c_str());
    // libcurl's own 100-continue wait would add a second to every POST.
    headers = curl_slist_append(headers, "Expect:");
    struct curl_slist* resolve = addresses ? curl_slist_append(nullptr, addresses->c_str()) : nullptr;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    if (resolve != nullptr) curl_easy_setopt(curl, CURLOPT_RESOLVE, resolve);
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect_limit.count()));
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, static_cast<long>(total_limit.count()));
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 2L);
    if (!options_.ca_file.empty()) curl_easy_setopt(curl, CURLOPT_CAINFO, options_.ca_file.c_str());
    curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &ReceiveChunk);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reception);
    curl_easy_setopt(curl, CURLOPT_ERRORBUFFER, error_text);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &CheckCancel);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, const_cast<StopSignal*>(&request.cancel));
    if (request.method == "POST") {
      curl_easy_setopt(curl, CURLOPT_POST, 1L);
      curl_easy_setopt(curl, CURLOPT_POSTFIELDS, request.body.data());
      curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body.size()));
    } else if (request.method != "GET") {
      curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, request.method.c_str());
      if (request.method == "OPTIONS") curl_easy_setopt(curl, CURLOPT_NOBODY, 0L);
    }

    const CURLcode code = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &response.status);
    curl_easy_cleanup(curl);
    curl_slist_free_all(headers);
    curl_slist_free_all(resolve);

    response.answered = response.status != 0;
    response.too_large = reception.too_large || code == CURLE_FILESIZE_EXCEEDED;
    if (response.too_large) {
      response.body.clear();
      response.error = "answer larger than " + std::to_string(request.max_body_bytes) + " bytes";
    } else if (code != CURLE_OK && request.cancel.Requested()) {
      // Whatever libcurl had reached when the cancel was seen (a lookup that
      // had just failed, a connect refused), the transfer ended because its
      // caller gave it up, and says so the same way every time.
      response.body.clear();
      response.error = "Callback aborted";
    } else if (code != CURLE_OK) {
      response.body.clear();
      response.error = error_text[0] ? error_text : curl_easy_strerror(code);
    } else {
      response.complete = true;
      if (response.status < 200 || response.status > 299) {
        response.error = "HTTP status " + std::to_string(response.status);
      }
    }
    return response;
  }

 private:
  CurlHttpClientOptions options_;
  // Times the name lookup made before a transfer.
  const std::shared_ptr<Runtime> runtime_ = SystemRuntime();
};

}  // namespace

std::shared_ptr<HttpClient> MakeCurlHttpClient(CurlHttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace brenmoor::platform
