#include "Bridge/browser/http-server/http_response.h"

namespace brenmoor::service {

std::string_view ReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    default: return "Unknown";
  }
}

std::string BuildResponse(int status, const std::string& content_type, const std::string& body) {
  // Built in one piece of the final size: the body (tens of kilobytes for
  // the telemetry) is copied once and the text never regrows.
  const std::string status_text = std::to_string(status);
  const std::string length_text = std::to_string(body.size());
  const std::string_view reason = ReasonPhrase(status);
  constexpr std::string_view kFixedHeaders =
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
      "\r\nPragma: no-cache"
      "\r\nExpires: 0"
      "\r\nConnection: close"
      "\r\n\r\n";
  std::string response;
  response.reserve(64 + status_text.size() + reason.size() + content_type.size() + length_text.size() +
                   kFixedHeaders.size() + body.size());
  response += "HTTP/1.1 ";
  response += status_text;
  response += ' ';
  response += reason;
  response += "\r\nContent-Type: ";
  response += content_type;
  response += "\r\nContent-Length: ";
  response += length_text;
  response += kFixedHeaders;
  response += body;
  return response;
}

}  // namespace brenmoor::service
