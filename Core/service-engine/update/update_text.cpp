/*
 * Text and version helpers shared by the update code: UTF-8 and UTF-16 conversion, ASCII case
 * folding, component names and version parsing and ordering. Versions go through ParseVersion
 * first and then CompareVersions, which looks at the numbers, then the core text, then the build.
 */
#include <cctype>
#include <charconv>
#include <cstring>
#include <system_error>

#include "Core/service-engine/update/update_types.h"
#include "Core/shared-utils/src/text/text.h"

namespace Brenmoor {
namespace {

constexpr char32_t kReplacement = 0xFFFD;

// from_chars on the start of `text`: an optional '-', digits; anything after
// is ignored. Empty when no digit or out of the 32-bit range.
bool ReadLeadingInt(std::string_view text, std::int32_t& out) {
  // Parses into a local so that out keeps its previous value on failure; ParseVersion relies on
  // this for its defaults.
  std::int32_t value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc()) return false;
  out = value;
  return true;
}

}  // namespace

std::u16string Utf8ToWide(const std::string& text) {
  std::u16string out;
  for (std::size_t i = 0; i < text.size();) {
    const char32_t code = brenmoor::text::NextCodePoint(text, i);
    // Code points above U+FFFF need a surrogate pair: U+1F600 leaves 0xF600 after the subtraction,
    // giving D83D and DE00. The loop has no increment because NextCodePoint moves i forward.
    if (code >= 0x10000) {
      out += static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(code);
    }
  }
  return out;
}

std::string WideToUtf8(const std::u16string& text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char32_t code = text[i];
    // Joins a high surrogate with the low one after it and skips both units. A surrogate without
    // its partner has no valid UTF-8 form and becomes U+FFFD.
    if (code >= 0xD800 && code <= 0xDBFF && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] <= 0xDFFF) {
      code = 0x10000 + ((code - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (code >= 0xD800 && code <= 0xDFFF) {
      code = kReplacement;
    }
    brenmoor::text::AppendUtf8(out, code);
  }
  return out;
}

std::string ToLowerAscii(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

bool StartsWithIgnoreCase(const std::string& text, const char* prefix) {
  // A null prefix matches nothing, while an empty one matches every text.
  if (!prefix) return false;
  const std::size_t length = std::strlen(prefix);
  if (text.size() < length) return false;
  return ToLowerAscii(text.substr(0, length)) == ToLowerAscii(prefix);
}

std::string ToHex(const std::string& bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    // Without the cast, a byte such as 0xE9 could be negative and index outside the digit table.
    const auto b = static_cast<unsigned char>(c);
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0F];
  }
  return out;
}

std::string ComponentNameToString(int name) {
  switch (name) {
    case 1:
      return "Desktop";
    case 2:
      return "Service";
    case 3:
      return "LHM";
    case 4:
      return "UI";
    case 5:
      return "DLLS";
    case 6:
      return "SMARTCTL";
    case 7:
      return "Updater";
    default:
      return "UNKNOWN";
  }
}

std::string ComponentLabel(const brenmoor::update::Component& component) {
  return component.id().empty() ? ComponentNameToString(component.name()) : component.id();
}

std::string AppendComponentLabel(const std::string& text, const std::string& label) {
  return label.empty() ? text : text + " (" + label + ")";
}

void RemovePathsQuietly(const std::vector<std::filesystem::path>& paths) {
  for (const auto& path : paths) {
    std::error_code ec;
    // The error code overload does not report failures by exception, so one path that cannot be
    // removed does not keep the rest from being tried.
    std::filesystem::remove_all(path, ec);
  }
}

// Splits at the first '+': "1.4.2+37" gives core "1.4.2" and build 37. Parts that are missing or
// do not start with a number keep their defaults, and trailing text is ignored, so "2-rc1" reads
// as 2.
ParsedVersion ParseVersion(const std::string& text) {
  ParsedVersion parsed;
  parsed.text = text;
  const std::size_t plus = text.find('+');
  if (!text.empty() && plus != std::string::npos) {
    ReadLeadingInt(std::string_view(text).substr(plus + 1), parsed.build);
    parsed.core = text.substr(0, plus);
  } else {
    parsed.core = text;
  }
  std::int32_t* fields[] = {&parsed.major, &parsed.minor, &parsed.patch};
  std::size_t start = 0;
  for (int field = 0; field < 3; ++field) {
    const std::size_t dot = parsed.core.find('.', start);
    const std::string_view part =
        std::string_view(parsed.core).substr(start, dot == std::string::npos ? std::string::npos : dot - start);
    if (!part.empty()) ReadLeadingInt(part, *fields[field]);
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  return parsed;
}

int CompareVersions(const ParsedVersion& a, const ParsedVersion& b) {
  const std::int32_t left[] = {a.major, a.minor, a.patch};
  const std::int32_t right[] = {b.major, b.minor, b.patch};
  for (int i = 0; i < 3; ++i) {
    if (left[i] != right[i]) return left[i] < right[i] ? -1 : 1;
  }
  // The build decides only between identical core texts. "1.2" and "1.2.0" have equal numbers but
  // different texts, so plain string order applies and "1.2" ranks lower whatever its build.
  if (a.core == b.core) return a.build == b.build ? 0 : (a.build < b.build ? -1 : 1);
  const int order = a.core.compare(b.core);
  return order < 0 ? -1 : 1;
}

}  // namespace Brenmoor
