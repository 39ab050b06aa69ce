#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Readers of the small text files the management classes are computed from.
// A file that is missing or unreadable reads as empty; nothing here throws.

namespace brenmoor::platform::wmi_detail {

std::string Trim(std::string_view text);

// The whole file without trailing blanks and line breaks; empty optional
// when the file cannot be read.
std::optional<std::string> ReadTrimmedFile(const std::filesystem::path& path);

// A whole decimal or 0x-prefixed hexadecimal number from a sysfs file.
std::optional<std::uint64_t> ReadNumberFile(const std::filesystem::path& path);

// /proc/cpuinfo: one map per processor block, "key: value" with both sides
// trimmed; blocks are separated by blank lines.
std::vector<std::map<std::string, std::string>> ReadCpuinfoBlocks(const std::filesystem::path& path);

// /proc/meminfo: figure in kB by name ("MemTotal" -> 16318500).
std::map<std::string, std::uint64_t> ReadMeminfoKb(const std::filesystem::path& path);

// os-release: KEY=value with shell quotes removed.
std::map<std::string, std::string> ReadOsRelease(const std::filesystem::path& path);

// A kernel CPU list such as "0-3,8,10-11"; empty for a malformed text.
std::vector<int> ParseCpuList(std::string_view text);

// Parses a whole number; empty when `text` holds anything else.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text, int base = 10);

}  // namespace brenmoor::platform::wmi_detail
