/*
 * Turns small kernel files below a root folder into trimmed lines, whole numbers and ordered lists
 * of device folders. ReadLine does the file access for ReadInteger and ReadBoardName, while
 * ListNumbered picks directory entries by asking NumberBetween about their names. Nothing is kept
 * between calls, so a caller gets the file's content as of that call. Failures come back as an
 * empty optional or an empty list; only ReadBoardName puts a text in their place.
 */
#include "LHMService/sensor-service/sysfs_files.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <iterator>
#include <system_error>
#include <utility>

#include "Platform/proc_text/proc_text.h"

namespace brenmoor::sensor_service {

using platform::proc_text::Trim;

std::filesystem::path UnderRoot(const std::filesystem::path& root, std::string_view absolute) {
  while (!absolute.empty() && absolute.front() == '/') absolute.remove_prefix(1);
  // The leading slashes must be gone by now: joining with an absolute right side drops the left
  // one, so "/fixture" and "/sys/class" would give "/sys/class" instead of "/fixture/sys/class".
  return root / std::filesystem::path(absolute);
}

std::string ToLower(std::string_view text) {
  std::string result(text);
  // The cast to unsigned char matters for bytes above 0x7f: where char is signed they are
  // negative, and tolower is undefined for those.
  for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return result;
}

std::string ToUpper(std::string_view text) {
  std::string result(text);
  for (char& c : result) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return result;
}

std::optional<std::string> ReadLine(const std::filesystem::path& file) {
  // Plain read(2) rather than a stream: a driver that fails the read (EIO,
  // ENODATA from a sensor that is not connected) must not look like an
  // empty file.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t count;
  do {
    count = ::read(fd, buffer, sizeof buffer);
  } while (count < 0 && errno == EINTR);
  ::close(fd);
  if (count < 0) return std::nullopt;
  std::string_view text(buffer, static_cast<std::size_t>(count));
  // Without a newline find gives npos and the whole text is kept. A file that reads as zero bytes
  // therefore yields an empty string, not an empty optional.
  text = text.substr(0, text.find('\n'));
  std::string line(text);
  // Comes before Trim, so that a tab or carriage return at either end has become a blank and is
  // removed too.
  for (char& c : line) {
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = ' ';
  }
  return Trim(line);
}

std::optional<long long> ReadInteger(const std::filesystem::path& file) {
  const auto line = ReadLine(file);
  if (!line || line->empty()) return std::nullopt;
  std::string_view text = *line;
  int base = 10;
  if (text.starts_with("0x") || text.starts_with("0X")) {
    text.remove_prefix(2);
    base = 16;
  }
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // The number must fill the line: "0x1f" gives 31, but "45 C" stops at the blank and is rejected,
  // as is a value too large for long long.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<int> NumberBetween(std::string_view name, std::string_view prefix, std::string_view suffix) {
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return std::nullopt;
  // Requires at least one digit and keeps the subtraction below from wrapping: "temp_input" with
  // "temp" and "_input" has 10 characters, 4 + 6, and is turned away.
  if (name.size() <= prefix.size() + suffix.size()) return std::nullopt;
  const std::string_view digits = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
  // from_chars alone would accept a minus sign, so "temp-1" would pass as -1.
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  int value = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (error != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return value;
}

std::vector<std::filesystem::path> ListNumbered(const std::filesystem::path& folder, std::string_view prefix) {
  std::vector<std::pair<int, std::filesystem::path>> found;
  std::error_code ec;
  std::filesystem::directory_iterator it(folder, ec);
  if (ec) return {};
  for (const auto& entry : it) {
    if (const auto number = NumberBetween(entry.path().filename().string(), prefix, "")) {
      found.emplace_back(*number, entry.path());
    }
  }
  // Pairs compare by number first, which puts "hwmon2" before "hwmon10"; sorting by path would
  // reverse them.
  std::sort(found.begin(), found.end());
  std::vector<std::filesystem::path> paths;
  for (auto& item : found) paths.push_back(std::move(item.second));
  return paths;
}

std::string ReadBoardName(const std::filesystem::path& root) {
  const auto folder = UnderRoot(root, "/sys/class/dmi/id");
  const std::string vendor = ReadLine(folder / "board_vendor").value_or("");
  const std::string product = ReadLine(folder / "board_name").value_or("");
  // Trim also removes the joining blank when one of the two names is missing.
  std::string name = Trim(vendor + " " + product);
  // Without firmware names the board stays unnamed, so the board record shows
  // "Unknown" rather than a made-up model.
  return name.empty() ? "Unknown" : name;
}

}  // namespace brenmoor::sensor_service
