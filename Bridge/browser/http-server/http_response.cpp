/*
 * Builds the text that precedes a response body, with the reason phrase looked up from the status
 * and the length taken from the caller, who must send exactly that many bytes.
 */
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

std::string BuildResponseHead(int status, std::string_view content_type, std::size_t body_size) {
  const std::string status_text = std::to_string(status);
  const std::string length_text = std::to_string(body_size);
  const std::string_view reason = ReasonPhrase(status);
  constexpr std::string_view kFixedHeaders =
      "\r\nAccess-Control-Allow-Origin: *"
      "\r\nCache-Control: no-store, no-cache, must-revalidate, max-age=0"
      "\r\nPragma: no-cache"
      "\r\nExpires: 0"
      "\r\nConnection: close"
      "\r\n\r\n";
  std::string head;
  // The four literal pieces outside kFixedHeaders take 9 + 1 + 16 + 18 = 44 bytes, so 64 covers
  // them and the appends below need no reallocation.
  head.reserve(64 + status_text.size() + reason.size() + content_type.size() + length_text.size() +
               kFixedHeaders.size());
  head += "HTTP/1.1 ";
  head += status_text;
  head += ' ';
  head += reason;
  head += "\r\nContent-Type: ";
  head += content_type;
  head += "\r\nContent-Length: ";
  head += length_text;
  head += kFixedHeaders;
  return head;
}

}  // namespace brenmoor::service
