/*
 * Stores a row's properties in a vector and converts them on typed reads, and compares namespace
 * names. Set and Find both scan in order and ignore letter case, so a name occurs only once. Each
 * typed getter calls Find and then checks which kind the value holds.
 */
#include <cctype>
#include <cmath>

#include "Core/shared-utils/src/text/text.h"
#include "Platform/wmi/wmi.h"

namespace brenmoor::platform {
void WmiRow::Set(std::string_view name, WmiValue value) {
  for (auto& [existing, stored] : properties_) {
    if (text::EqualsIgnoreCase(existing, name)) {
      // A replaced property keeps its position and the spelling it was first set with.
      stored = std::move(value);
      return;
    }
  }
  properties_.emplace_back(std::string(name), std::move(value));
}

const WmiValue* WmiRow::Find(std::string_view name) const {
  for (const auto& [existing, stored] : properties_) {
    // The pointer leads into the vector, so a later Set that adds a property can invalidate it.
    if (text::EqualsIgnoreCase(existing, name)) return &stored;
  }
  return nullptr;
}

std::optional<std::string> WmiRow::GetString(std::string_view name) const {
  const WmiValue* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* text = std::get_if<std::string>(value)) return *text;
  return std::nullopt;
}

std::optional<std::uint64_t> WmiRow::GetUnsigned(std::string_view name) const {
  const WmiValue* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<std::uint64_t>(value)) return *number;
  // A negative number matches no branch and ends as an empty optional.
  if (const auto* number = std::get_if<std::int64_t>(value); number && *number >= 0) {
    return static_cast<std::uint64_t>(*number);
  }
  // The bound lies just below 2^64, about 1.845e19, so the cast stays in range. NaN fails the
  // comparisons, and 2.5 fails the floor test.
  if (const auto* number = std::get_if<double>(value);
      number && *number >= 0 && *number < 1.8e19 && std::floor(*number) == *number) {
    return static_cast<std::uint64_t>(*number);
  }
  return std::nullopt;
}

std::optional<double> WmiRow::GetDouble(std::string_view name) const {
  const WmiValue* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* number = std::get_if<double>(value)) return *number;
  // Integers above 2^53 may be rounded here.
  if (const auto* number = std::get_if<std::uint64_t>(value)) return static_cast<double>(*number);
  if (const auto* number = std::get_if<std::int64_t>(value)) return static_cast<double>(*number);
  return std::nullopt;
}

std::optional<bool> WmiRow::GetBool(std::string_view name) const {
  const WmiValue* value = Find(name);
  if (value == nullptr) return std::nullopt;
  if (const auto* flag = std::get_if<bool>(value)) return *flag;
  return std::nullopt;
}

bool SameWmiNamespace(std::string_view a, std::string_view b) {
  // Compared in place, letter by letter: every query asks this of each
  // source it passes.
  const auto trimmed = [](std::string_view text) {
    while (!text.empty() && (text.front() == '\\' || text.front() == '/')) text.remove_prefix(1);
    return text;
  };
  const auto normal = [](char c) { return c == '/' ? '\\' : text::ToLower(c); };
  a = trimmed(a);
  b = trimmed(b);
  // Lengths can be compared first because `normal` maps one character to one. Only leading
  // separators were dropped, so "/root/wmi" equals "ROOT\WMI", but a trailing separator makes a
  // difference.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (normal(a[i]) != normal(b[i])) return false;
  }
  return true;
}

}  // namespace brenmoor::platform
