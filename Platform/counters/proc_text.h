#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Small readers for the text files of procfs and sysfs, shared by the
// counters, the processor layout and the process snapshot.

namespace brenmoor::platform::proc_text {

// The whole file; empty when it cannot be read.
std::optional<std::string> ReadFile(const std::filesystem::path& path);

// The first line of a file without its line end; empty when unreadable.
std::optional<std::string> ReadLine(const std::filesystem::path& path);

// An unsigned decimal number filling the whole text (surrounding blanks
// allowed); empty otherwise.
std::optional<std::uint64_t> ParseUnsigned(std::string_view text);

// "Key:   123 kB" lines (meminfo) or "key 123" lines (vmstat) as a map from
// key to number; lines that do not fit are skipped.
std::map<std::string, std::uint64_t> ParseKeyNumbers(std::string_view text);

// A CPU list such as "0-3,8,10-11"; empty when the text is not one.
std::optional<std::vector<int>> ParseCpuList(std::string_view text);

// Splits on blanks and tabs, dropping empty fields.
std::vector<std::string_view> SplitFields(std::string_view line);

}  // namespace brenmoor::platform::proc_text
