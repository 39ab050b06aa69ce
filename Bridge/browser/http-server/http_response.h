#pragma once

#include <string>
#include <string_view>

namespace brenmoor::service {

// "OK", "Not Found" and "Method Not Allowed" for 200, 404 and 405; the
// browser UI looks only at the number, so every other status reads "Unknown".
std::string_view ReasonPhrase(int status);

// One complete answer: status line, content type, length, the open
// cross-origin and no-cache headers, "Connection: close", then the body.
std::string BuildResponse(int status, const std::string& content_type, const std::string& body);

// The answer to every OPTIONS request.
inline constexpr std::string_view kPreflightResponse =
    "HTTP/1.1 204 No Content\r\n"
    "Access-Control-Allow-Origin: *\r\n"
    "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
    "Access-Control-Allow-Headers: Content-Type\r\n"
    "Access-Control-Max-Age: 86400\r\n"
    "Content-Length: 0\r\n"
    "\r\n";

}  // namespace brenmoor::service
