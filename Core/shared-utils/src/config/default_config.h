#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace Brenmoor {

// One row of the default configuration file. Comment rows carry their own
// leading "# "; key rows carry the key and its default text and no comment.
struct DefaultConfigEntry {
  enum class Kind { Comment = 0, Blank = 1, Key = 2 };

  Kind kind;
  std::string_view comment;
  std::string_view key;
  std::string_view defaultValue;
};

inline constexpr std::size_t kDefaultConfigRowCount = 101;

// The default file, row by row in file order; the canonical file is built
// from it (ConfigManager::BuildCanonicalText).
extern const std::array<DefaultConfigEntry, kDefaultConfigRowCount> kDefaultConfig;

}  // namespace Brenmoor
