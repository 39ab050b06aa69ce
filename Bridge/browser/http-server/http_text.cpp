/*
 * Decodes URL text, cuts fields out of queries, JSON and raw requests, and formats error bodies,
 * timestamps and quoted SQL text. The functions keep no state between calls, so they may be called
 * in any order. Query lookup cuts out the raw value first and then passes it to the value decoder.
 * The extractors return an empty string for missing input, which a caller cannot tell from a value
 * that is present but empty.
 */
#include "Bridge/browser/http-server/http_text.h"

#include <cstdio>
#include <ctime>
#include <sstream>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

// The result is 0 to 15, or -1 for a character that is no hexadecimal digit, so callers must test
// the sign before doing arithmetic with it.
int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool IsJsonBlank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string TrimJsonBlanks(const std::string& text) {
  std::size_t begin = 0;
  std::size_t end = text.size();
  while (begin < end && IsJsonBlank(text[begin])) ++begin;
  while (end > begin && IsJsonBlank(text[end - 1])) --end;
  return text.substr(begin, end - begin);
}

}  // namespace

std::string UrlDecode(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    // Both digits must lie inside the text, so a '%' among the last two characters is copied as it
    // stands.
    if (c == '%' && i + 2 < text.size()) {
      const int high = HexDigitValue(text[i + 1]);
      const int low = HexDigitValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        // "%2F" gives 2 * 16 + 15 = 47, the '/'. Output is not scanned again, so "%2541" becomes
        // "%41" and not "A".
        out.push_back(static_cast<char>(high * 16 + low));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::string UrlDecodeValue(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '%' && i + 2 < text.size()) {
      std::istringstream digits(text.substr(i + 1, 2));
      unsigned int value = 0;
      if (digits >> std::hex >> value) {
        out.push_back(static_cast<char>(value & 0xFF));
        i += 2;
        continue;
      }
    }
    out.push_back(c == '+' ? ' ' : c);
  }
  return out;
}

std::string GetQueryParam(const std::string& query, const std::string& key) {
  if (query.empty()) return {};
  const std::size_t at = query.find(key + "=");
  if (at == std::string::npos) return {};
  const std::size_t begin = at + key.size() + 1;
  const std::size_t end = query.find('&', begin);
  // The value is cut before it is decoded, so an encoded "%26" stays part of it. For "a=1&b=x+y"
  // and key "b", the match is at 4, the value begins at 6 and the result is "x y".
  return UrlDecodeValue(query.substr(begin, end == std::string::npos ? std::string::npos : end - begin));
}

std::string ErrorJson(const std::string& message) { return "{\"error\":\"" + EscapeJson(message) + "\"}"; }

std::string ExtractJsonStringField(const std::string& body, const std::string& key) {
  std::size_t at = body.find("\"" + key + "\"");
  if (at == std::string::npos) at = body.find(key);
  if (at == std::string::npos) return {};
  std::size_t pos = body.find(':', at);
  if (pos == std::string::npos) return {};
  ++pos;
  while (pos < body.size() && IsJsonBlank(body[pos])) ++pos;
  if (pos >= body.size()) return {};
  if (body[pos] == '"') {
    const std::size_t begin = pos + 1;
    // Starting at the first content byte keeps end - 1 on the opening quote at the lowest, so ""
    // ends at once. Without a closing quote the value runs to the end of the body.
    std::size_t end = begin;
    while (end < body.size() && !(body[end] == '"' && body[end - 1] != '\\')) ++end;
    return body.substr(begin, end - begin);
  }
  const std::size_t end = body.find_first_of(",}\r\n", pos);
  return TrimJsonBlanks(body.substr(pos, end == std::string::npos ? std::string::npos : end - pos));
}

std::string ExtractRequestBody(const std::string& raw_request) {
  if (raw_request.size() > 3) {
    const std::size_t at = raw_request.find("\r\n\r\n");
    if (at != std::string::npos) return raw_request.substr(at + 4);
  }
  if (raw_request.size() > 1) {
    const std::size_t at = raw_request.find("\n\n");
    if (at != std::string::npos) return raw_request.substr(at + 2);
  }
  return {};
}

std::string FormatIso8601Utc(std::chrono::system_clock::time_point time) {
  const auto since_epoch = time.time_since_epoch();
  // Rounding down rather than towards zero keeps the milliseconds between 0 and 999 before 1970
  // too: -1 ms becomes second -1 plus 999 ms.
  const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
  const long long millis = std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch - seconds).count();
  const std::time_t whole = static_cast<std::time_t>(seconds.count());
  std::tm utc{};
  gmtime_r(&whole, &utc);
  char text[64];
  std::snprintf(text, sizeof(text), "%04d-%02d-%02dT%02d:%02d:%02d.%03lldZ", utc.tm_year + 1900, utc.tm_mon + 1,
                utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec, millis);
  return text;
}

std::string SqlQuote(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    out.push_back(c);
    if (c == '\'') out.push_back('\'');
  }
  return out;
}


}  // namespace brenmoor::service
