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
  std::string response = "HTTP/1.1 " + std::to_string(status) + " ";
  response += ReasonPhrase(status);
  response += "\r\nContent-Type: " + content_type;
  response += "\r\nContent-Length: " + std::to_string(body.size());
  response +=
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
      "\r\nPragma: no-cache"
      "\r\nExpires: 0"
      "\r\nConnection: close"
      "\r\n\r\n";
  response += body;
  return response;
}

}  // namespace brenmoor::service
