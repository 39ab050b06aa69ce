#include <curl/curl.h>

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

    const auto& t = request.timeouts;
    // libcurl bounds name resolution and connection (with the TLS handshake)
    // together, and the whole transfer; the sums keep each phase's share.
    const auto connect_limit = t.resolve + t.connect;
    const auto total_limit = t.resolve + t.connect + t.send + t.receive;

    curl_easy_setopt(curl, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_USERAGENT, request.user_agent.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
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
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);

    response.answered = response.status != 0;
    response.too_large = reception.too_large || code == CURLE_FILESIZE_EXCEEDED;
    if (response.too_large) {
      response.body.clear();
      response.error = "answer larger than " + std::to_string(request.max_body_bytes) + " bytes";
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
};

}  // namespace

std::shared_ptr<HttpClient> MakeCurlHttpClient(CurlHttpClientOptions options) {
  return std::make_shared<CurlHttpClient>(std::move(options));
}

}  // namespace brenmoor::platform
