#pragma once

#include <curl/curl.h>

#include <string>

// libcurl is opened only while a transfer needs it. Loaded at start-up, it
// and the libraries it needs (TLS, SSH, LDAP, Kerberos, HTTP/2, ...) would be
// mapped, relocated and initialised by every run of the service and stay
// resident between the rare transfers.
//
// Every call of a libcurl function (curl_easy_init, curl_easy_setopt, ...,
// each with the name and declaration from <curl/curl.h>) happens while a
// CurlInUse lives on the calling thread, and every pointer libcurl hands back
// (curl_easy_strerror's text, a curl_url_get part) is used up before it goes.
// The first CurlInUse opens libcurl, by the full path of the versioned file
// the program was built against and only when no account but root (or the
// service's own) can replace it, and initialises it; the last one to go
// cleans libcurl up and closes it, which unmaps the libraries it brought in.
// Transfers on several threads at once share the one load.
//
// Closing is safe because nothing of libcurl outlives its transfers: a
// transfer that ends while a name is still being looked up (a time-out or a
// cancel during a slow lookup) makes curl_easy_perform wait for the lookup's
// thread before it returns, unless CURLOPT_QUICK_EXIT is set, which it must
// never be here. The callbacks the transfers set are the program's own, and
// the libraries libcurl brings in register no exit or thread-end handler that
// outlives their unloading.

namespace brenmoor::platform {

class CurlInUse {
 public:
  CurlInUse();
  ~CurlInUse();
  CurlInUse(const CurlInUse&) = delete;
  CurlInUse& operator=(const CurlInUse&) = delete;

  // Whether libcurl's functions may be called; if not, Error() says why.
  bool Ready() const { return error_.empty(); }
  const std::string& Error() const { return error_; }

 private:
  std::string error_;
};

}  // namespace brenmoor::platform
