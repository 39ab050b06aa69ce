#pragma once

#include "Bridge/browser/http-server/http_request.h"

namespace brenmoor::service {

enum class RequestGuardVerdict {
  Allowed,
  MissingHost,    // answered 400
  DuplicateHost,  // answered 400
  DuplicateOrigin,  // answered 400
  ForeignHost,    // answered 403
  ForeignOrigin,  // answered 403
};

// The server listens on the loopback address only, yet a web page from
// anywhere can make the browser talk to it: through a host name that the
// page's owner re-points at 127.0.0.1 (DNS rebinding), or by posting a form
// across sites. So a request must name this server in its Host header
// ("127.0.0.1:<port>" or "localhost:<port>"), and a request that changes
// state (`changes_state`, or any POST, PUT or DELETE) and carries an Origin
// must come from one of those two origins over http, and must not say
// (Sec-Fetch-Site) that another site's page sent it: "cross-site", or
// "same-site", which is another port of this host. Browsers send no Origin
// with a GET such as an <img>, but they do send Sec-Fetch-Site. A request
// without either (not sent by a browser) passes. A request with more than
// one Host or Origin header is refused: a proxy or a cache between may read
// another one than this check did.
RequestGuardVerdict CheckLoopbackRequest(const HttpRequest& request, int port, bool changes_state = false);

}  // namespace brenmoor::service
