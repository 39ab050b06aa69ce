/*
 * Reads small text files and parses them into numbers, fields, key tables and CPU lists.
 * ParseUnsigned is the strict base of both ParseKeyNumbers and ParseCpuList, but the first skips a
 * line whose number is malformed while the second rejects the whole list.
 */
#include "Platform/counters/proc_text.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace brenmoor::platform::proc_text {

std::optional<std::string> ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  // An empty file yields an empty string, not nullopt: copying no characters sets a failure flag
  // on content, while only the input stream is checked.
  if (in.bad()) return std::nullopt;
  return content.str();
}

std::optional<std::string> ReadLine(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  // Unlike ReadFile, an empty file gives nullopt here, while a blank first line gives an empty
  // string.
  if (!std::getline(in, line)) return std::nullopt;
  return line;
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\n' ||
                           text.back() == '\r')) {
    text.remove_suffix(1);
  }
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The number must fill the trimmed text: "12kB" and "-1" are refused, as is a value beyond 64
  // bits.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::vector<std::string_view> SplitFields(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ' && line[i] != '\t') ++i;
    // The fields are views into the caller's text, which must outlive them. Trailing blanks leave
    // i equal to start and add no empty field.
    if (i > start) fields.push_back(line.substr(start, i - start));
  }
  return fields;
}

std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text) {
  std::map<std::string, std::uint64_t> values;
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    auto fields = SplitFields(line);
    if (fields.size() < 2) continue;
    std::string_view key = fields[0];
    if (!key.empty() && key.back() == ':') key.remove_suffix(1);
    // "MemTotal: 2048 kB" stores 2048 under "MemTotal", with the unit ignored. A repeated key
    // keeps its last number.
    if (auto number = ParseUnsigned(fields[1])) values[std::string(key)] = *number;
  }
  return values;
}

std::optional<std::vector<int>> ParseCpuList(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
  if (text.empty()) return std::nullopt;
  std::vector<int> cpus;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view item = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t dash = item.find('-');
    auto first = ParseUnsigned(item.substr(0, dash));
    // A lone "5" is the range 5 to 5, so "0-2,5" gives 0, 1, 2, 5. An empty item, as in "0,,2",
    // fails the whole list.
    auto last = dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1));
    // A list far beyond any real machine is a damaged file, not a machine.
    if (!first || !last || *last < *first || *last > 65535) return std::nullopt;
    for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

}  // namespace brenmoor::platform::proc_text
