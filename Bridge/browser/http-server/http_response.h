#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace brenmoor::service {

// "OK", "Not Found" and "Method Not Allowed" for 200, 404 and 405; the
// browser UI looks only at the number, so every other status reads "Unknown".
std::string_view ReasonPhrase(int status);

// The head of one complete answer, for a body of `body_size` bytes: status
// line, content type, length, the open cross-origin and no-cache headers,
// "Connection: close" and the empty line. The body follows it unchanged.
std::string BuildResponseHead(int status, std::string_view content_type, std::size_t body_size);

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
