#pragma once

#include <string>
#include <string_view>

// Small text helpers on bytes. Case and blanks are ASCII only, on purpose:
// the texts they serve (configuration keys, sensor and device names, kernel
// files, HTTP headers) are ASCII where it matters, and a byte of a UTF-8
// sequence must pass through untouched, whatever the process locale says.

namespace brenmoor::text {

// The ASCII white space: blank, tab, line feed, vertical tab, form feed,
// carriage return.
inline constexpr std::string_view kBlanks = " \t\n\v\f\r";

char ToLower(char c);
char ToUpper(char c);
std::string ToLower(std::string_view text);
std::string ToUpper(std::string_view text);

// Equal when they differ only in the case of ASCII letters.
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` without ASCII white space at either end.
std::string_view TrimView(std::string_view text);
std::string Trim(std::string_view text);

// The body of a JSON string for `text`, without the quotes: the quote and
// the backslash escaped, tab, line feed and carriage return as \t \n \r,
// every other byte below 0x20 as \u00XX (upper-case hex); everything else,
// non-ASCII UTF-8 included, passes unchanged.
std::string EscapeJson(std::string_view text);
// Appends `text` as a whole JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// `text` as a whole JSON string, quotes included.
std::string QuoteJson(std::string_view text);

}  // namespace brenmoor::text
