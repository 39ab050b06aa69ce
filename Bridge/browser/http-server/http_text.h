#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {

// Text helpers of the web server and its route handlers.

// Decodes a request path: "%XX" with two hexadecimal digits becomes that byte,
// '+' a blank; anything else, a stray '%' included, is copied. %00 gives a
// NUL byte; the result is not checked to be UTF-8.
std::string UrlDecode(const std::string& text);

// Decodes a query or form value. Unlike UrlDecode, the two bytes after a '%'
// are read as a hexadecimal number the way stream extraction reads one
// (leading blanks skipped, stopping at the first non-digit), so "%4g" gives
// the byte 0x04 and consumes the 'g'; "%zz" stays as it is.
std::string UrlDecodeValue(const std::string& text);

// The decoded value after the first "`key`=" anywhere in `query`, up to the
// next '&'; empty when the key does not occur. The key need not begin a
// parameter: "since" also matches inside "xsince=5".
std::string GetQueryParam(const std::string& query, const std::string& key);

// Escapes text for use inside a JSON string: quote, backslash, tab, line feed
// and carriage return as their short escapes, every other byte below 0x20 as
// \u00XX; all other bytes, UTF-8 sequences included, pass unchanged. Every
// text that did not come from a JSON writer (exception messages, names, paths)
// goes through this before it is put between quotes.
using brenmoor::text::EscapeJson;

// {"error":"<message>"} with the message escaped.
std::string ErrorJson(const std::string& message);

// The value of the first member named `key` in `body`, found by a text search
// rather than a parser: a string value comes back with its escapes as they
// stand, any other value as its trimmed text up to ',', '}' or a line break.
// Empty when the key or its ':' is missing.
std::string ExtractJsonStringField(const std::string& body, const std::string& key);

// Everything after the first CR LF CR LF of a raw request (or, failing that,
// the first LF LF); empty when there is no empty line.
std::string ExtractRequestBody(const std::string& raw_request);

// "2024-03-05T07:08:09.012Z": UTC, milliseconds truncated.
std::string FormatIso8601Utc(std::chrono::system_clock::time_point time);


// Doubles every single quote; the caller writes the enclosing quotes.
std::string SqlQuote(const std::string& text);

}  // namespace brenmoor::service
