#pragma once

#include <cstddef>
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
// every other byte below 0x20 as \u00XX (upper-case hex; backspace is
// \u0008, form feed \u000C), and a byte that is not valid UTF-8 as U+FFFD,
// so that the document stays valid JSON whatever the text holds (names and
// paths from the machine, stored descriptions); valid UTF-8 and DEL pass
// unchanged.
std::string EscapeJson(std::string_view text);
// Appends `text` as a whole JSON string, quotes included.
void AppendJsonString(std::string& out, std::string_view text);
// `text` as a whole JSON string, quotes included.
std::string QuoteJson(std::string_view text);

// `value` as printf's "%f" writes it in the "C" locale: six decimals,
// "inf" and "nan" with their signs.
std::string FixedSix(double value);

// `text` safe for one log line: line feed and carriage return as \n and \r,
// every other byte below 0x20 and DEL as \xNN (upper-case hex), so that no
// value can end a line or forge another one; everything else unchanged.
std::string EscapeControlBytes(std::string_view text);

// One code point of UTF-8 from `text` at `pos`, advancing `pos`; a sequence
// that is not valid UTF-8 (overlong, surrogate, beyond U+10FFFF, cut short)
// gives U+FFFD and consumes one byte. `pos` must be inside `text`.
char32_t NextCodePoint(std::string_view text, std::size_t& pos);
// Appends `code` encoded as UTF-8.
void AppendUtf8(std::string& out, char32_t code);

// Whether `text` is valid UTF-8 throughout.
bool IsValidUtf8(std::string_view text);
// `text` with each byte that is not part of valid UTF-8 replaced by U+FFFD;
// valid text comes back unchanged. Text from the system (file and process
// names, command lines, device, adapter and sensor names, versions) may hold
// any bytes, and a message, a row or a JSON document may not.
std::string ValidUtf8(std::string_view text);
// The same in place; valid text is left as it is, without a copy.
void MakeValidUtf8(std::string& text);

}  // namespace brenmoor::text
