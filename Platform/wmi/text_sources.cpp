/*
 * Turns small text files and strings into trimmed text, numbers, maps and lists of CPU indexes.
 * Single-value files go through ReadTrimmedFile and, for numbers, on to ParseUnsigned, while the
 * table readers walk a file line by line and skip lines without their separator. The single-value
 * readers report failure as an empty optional. The table readers return an empty container
 * instead, so their callers can't tell a missing file from one without entries. No state is kept
 * between calls.
 */
#include "Platform/wmi/text_sources.h"

#include <charconv>
#include <fstream>
#include <sstream>

namespace brenmoor::platform::wmi_detail {

std::string Trim(std::string_view text) {
  const char* blanks = " \t\r\n";
  size_t begin = text.find_first_not_of(blanks);
  // Empty or all-blank text ends here, because substr would throw with npos as its start.
  if (begin == std::string_view::npos) return {};
  size_t end = text.find_last_not_of(blanks);
  return std::string(text.substr(begin, end - begin + 1));
}

std::optional<std::string> ReadTrimmedFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream text;
  // An empty file sets failbit on `text`, not on `in`, so it gives an empty string rather than an
  // empty optional.
  text << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return Trim(text.str());
}

std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base) {
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character that is no digit, so "12 kB" is refused by the end
  // check, and a value beyond 64 bits by the error check.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::uint64_t> ReadNumberFile(const std::filesystem::path& path) {
  auto text = ReadTrimmedFile(path);
  if (!text) return std::nullopt;
  std::string_view view = *text;
  // from_chars takes no 0x prefix itself, so "0x1F" is passed on as "1F" and gives 31. A bare "0x"
  // goes to the decimal parse and fails there.
  if (view.size() > 2 && view[0] == '0' && (view[1] == 'x' || view[1] == 'X')) {
    return ParseUnsigned(view.substr(2), 16);
  }
  return ParseUnsigned(view, 10);
}

std::vector<std::map<std::string, std::string>> ReadCpuinfoBlocks(const std::filesystem::path& path) {
  std::vector<std::map<std::string, std::string>> blocks;
  std::ifstream in(path);
  std::string line;
  std::map<std::string, std::string> block;
  while (std::getline(in, line)) {
    if (Trim(line).empty()) {
      // Several blank lines in a row add no empty blocks.
      if (!block.empty()) blocks.push_back(std::move(block));
      // A moved-from map has unspecified contents; clearing it gives the next block a known start.
      block.clear();
      continue;
    }
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon splits, so later ones stay in the value. A repeated key keeps its last
    // value.
    block[Trim(std::string_view(line).substr(0, colon))] = Trim(std::string_view(line).substr(colon + 1));
  }
  // The last block may end with the file instead of a blank line.
  if (!block.empty()) blocks.push_back(std::move(block));
  return blocks;
}

std::map<std::string, std::uint64_t> ReadMeminfoKb(const std::filesystem::path& path) {
  std::map<std::string, std::uint64_t> figures;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string value = Trim(std::string_view(line).substr(colon + 1));
    size_t unit = value.find(' ');
    // "16318500 kB" is cut at the blank to "16318500", since ParseUnsigned refuses trailing text.
    if (unit != std::string::npos) value.resize(unit);
    if (auto number = ParseUnsigned(value)) figures[Trim(std::string_view(line).substr(0, colon))] = *number;
  }
  return figures;
}

std::map<std::string, std::string> ReadOsRelease(const std::filesystem::path& path) {
  std::map<std::string, std::string> values;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    std::string text = Trim(line);
    if (text.empty() || text[0] == '#') continue;
    size_t equals = text.find('=');
    if (equals == std::string::npos) continue;
    std::string value = text.substr(equals + 1);
    // The size check keeps a lone quote from counting as both the opening and the closing one.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
      value = value.substr(1, value.size() - 2);
    }
    values[text.substr(0, equals)] = value;
  }
  return values;
}

std::vector<int> ParseCpuList(std::string_view text) {
  std::vector<int> cpus;
  std::string trimmed = Trim(text);
  std::string_view rest = trimmed;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view item = rest.substr(0, comma);
    // Without a further comma the rest becomes empty, which ends the loop after this item.
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    size_t dash = item.find('-');
    auto first = ParseUnsigned(item.substr(0, dash));
    auto last = dash == std::string_view::npos ? first : ParseUnsigned(item.substr(dash + 1));
    // A CPU list never names more processors than the kernel can have; a
    // bigger range is a damaged text, not a reason to allocate.
    if (!first || !last || *last < *first || *last > 65535) return {};
    // "0-2,8" gives 0, 1, 2, 8. Order and duplicates stay as written, and the upper bound checked
    // above keeps each value within int.
    for (auto cpu = *first; cpu <= *last; ++cpu) cpus.push_back(static_cast<int>(cpu));
  }
  return cpus;
}

}  // namespace brenmoor::platform::wmi_detail
