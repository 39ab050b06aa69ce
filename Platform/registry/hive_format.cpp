// The stored form of a hive, one line per key and per value:
//
//   brenmoor-registry 1
//   key
//   key "SYSTEM" "CurrentControlSet"
//   value "Start" dword 2
//   value "ImagePath" string "/usr/bin/brenmoor"
//   value "Blob" binary "00ff7f"
//   value "Paths" multi "a" "b c" ""
//   end
//
// A key line names the key level by level (no names: the root); the value
// lines after it belong to it. Quoted texts carry every byte outside
// printable ASCII, and '"' and '%', as %XX, so a line never breaks inside a
// text. The closing "end" line tells a complete file from a cut one.

#include <charconv>

#include "Platform/registry/hive.h"

namespace brenmoor::platform {
namespace {

// Compared whole on reading, so a changed header makes hives already stored unreadable.
constexpr std::string_view kHeader = "brenmoor-registry 1";
constexpr char kHex[] = "0123456789ABCDEF";

void AppendQuoted(std::string& out, std::string_view text) {
  out += '"';
  // Read as unsigned, so that byte 0xE9 gives the indices 14 and 9; as a negative char it would
  // index outside kHex.
  for (unsigned char c : text) {
    if (c >= 0x20 && c <= 0x7E && c != '"' && c != '%') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  out += '"';
}

// Takes both letter cases, though the writer produces upper case only. Callers must test for -1
// before they combine two digits.
int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The type word chosen here is what ParseValue selects its branch by, so the two must change
// together.
void AppendValue(std::string& out, const std::string& name, const RegistryValue& value) {
  out += "value ";
  AppendQuoted(out, name);
  if (const auto* text = std::get_if<std::string>(&value)) {
    out += " string ";
    AppendQuoted(out, *text);
  } else if (const auto* dword = std::get_if<std::uint32_t>(&value)) {
    out += " dword " + std::to_string(*dword);
  } else if (const auto* qword = std::get_if<std::uint64_t>(&value)) {
    out += " qword " + std::to_string(*qword);
  } else if (const auto* binary = std::get_if<RegistryBinary>(&value)) {
    std::string hex;
    for (std::uint8_t b : *binary) {
      hex += kHex[b >> 4];
      hex += kHex[b & 0xF];
    }
    out += " binary ";
    AppendQuoted(out, hex);
  } else if (const auto* strings = std::get_if<RegistryMultiString>(&value)) {
    // No space follows the word, since each string brings its own: an empty list ends the line at
    // "multi", and Tokenize refuses a line that ends in a space.
    out += " multi";
    for (const auto& s : *strings) {
      out += ' ';
      AppendQuoted(out, s);
    }
  }
  out += '\n';
}

// Walks the tree depth first. The one path vector is shared by the whole recursion and names the
// current key from the root down, so each push needs its pop before the next sibling.
void AppendKey(std::string& out, const HiveKey& key, RegistryPath& path) {
  out += "key";
  for (const auto& name : path) {
    out += ' ';
    AppendQuoted(out, name);
  }
  out += '\n';
  // Values must come before the subkeys, because the reader gives a value line to the latest key
  // line above it.
  key.ForEachValue([&](const std::string& name, const RegistryValue& value) { AppendValue(out, name, value); });
  key.ForEachSubkey([&](const HiveKey& subkey) {
    path.push_back(subkey.name());
    AppendKey(out, subkey, path);
    path.pop_back();
  });
}

// Remembers the quotes, so that a keyword or number in quotes is not taken for a bare one, nor a
// bare word for a name.
struct Token {
  bool quoted = false;
  std::string text;  // unescaped when quoted
};

// Splits a line at single spaces; a quoted token runs to the next '"'.
std::optional<std::vector<Token>> Tokenize(std::string_view line) {
  std::vector<Token> tokens;
  size_t i = 0;
  while (i < line.size()) {
    Token token;
    if (line[i] == '"') {
      token.quoted = true;
      ++i;
      for (;;) {
        // The line ended before the closing quote.
        if (i >= line.size()) return std::nullopt;
        char c = line[i++];
        if (c == '"') break;
        if (c == '%') {
          // Here i is just past the '%', and both digits must lie within the line: a text cut
          // after "%4" is refused. A whole "%41" gives 4 * 16 + 1 = 65, the letter A.
          if (i + 2 > line.size()) return std::nullopt;
          int high = HexDigit(line[i]);
          int low = HexDigit(line[i + 1]);
          if (high < 0 || low < 0) return std::nullopt;
          token.text += static_cast<char>(high * 16 + low);
          i += 2;
        } else {
          token.text += c;
        }
      }
    } else {
      // Two spaces in a row give an empty unquoted token here, which the later checks refuse in
      // every position.
      size_t end = line.find(' ', i);
      if (end == std::string_view::npos) end = line.size();
      token.text = std::string(line.substr(i, end - i));
      i = end;
    }
    tokens.push_back(std::move(token));
    if (i < line.size()) {
      // A token must be followed by a space with something after it, so both "a"b and a trailing
      // space are refused.
      if (line[i] != ' ' || i + 1 == line.size()) return std::nullopt;
      ++i;
    }
  }
  return tokens;
}

template <typename Number>
std::optional<Number> ParseNumber(const Token& token) {
  if (token.quoted || token.text.empty()) return std::nullopt;
  Number number{};
  const char* end = token.text.data() + token.text.size();
  auto [ptr, ec] = std::from_chars(token.text.data(), end, number);
  // The whole token must be a number that fits: "12x" stops short of the end, and 4294967296 is
  // out of range for a dword.
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return number;
}

// The caller must have checked that there are at least three tokens; with fewer, the payload count
// below would wrap around.
std::optional<RegistryValue> ParseValue(const std::vector<Token>& tokens) {
  // tokens: value "name" type payload...
  const std::string& type = tokens[2].text;
  if (tokens[2].quoted) return std::nullopt;
  const size_t payload = tokens.size() - 3;
  if (type == "string" && payload == 1 && tokens[3].quoted) return RegistryValue(tokens[3].text);
  if (type == "dword" && payload == 1) {
    if (auto n = ParseNumber<std::uint32_t>(tokens[3])) return RegistryValue(*n);
  } else if (type == "qword" && payload == 1) {
    if (auto n = ParseNumber<std::uint64_t>(tokens[3])) return RegistryValue(*n);
  } else if (type == "binary" && payload == 1 && tokens[3].quoted) {
    const std::string& hex = tokens[3].text;
    // Each byte takes two digits, so an odd count means a damaged text; the check also keeps hex[i
    // + 1] inside the string.
    if (hex.size() % 2 != 0) return std::nullopt;
    RegistryBinary bytes;
    for (size_t i = 0; i < hex.size(); i += 2) {
      int high = HexDigit(hex[i]);
      int low = HexDigit(hex[i + 1]);
      if (high < 0 || low < 0) return std::nullopt;
      bytes.push_back(static_cast<std::uint8_t>(high * 16 + low));
    }
    return RegistryValue(std::move(bytes));
  } else if (type == "multi") {
    RegistryMultiString strings;
    for (size_t i = 3; i < tokens.size(); ++i) {
      if (!tokens[i].quoted) return std::nullopt;
      strings.push_back(tokens[i].text);
    }
    return RegistryValue(std::move(strings));
  }
  // Reached by an unknown type, a wrong number of payload tokens, or a number that did not parse.
  return std::nullopt;
}

}  // namespace

// Lines follow the order of the folded names, not the order in which entries were added. The path
// starts empty, so the first key line is the root's, a bare "key".
std::string WriteHiveText(const Hive& hive) {
  std::string out(kHeader);
  out += '\n';
  RegistryPath path;
  AppendKey(out, hive.root(), path);
  out += "end\n";
  return out;
}

// Builds the tree in a local hive and gives up at the first bad line, so a caller never receives
// part of a tree.
std::optional<Hive> ReadHiveText(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::nullopt;  // every line ends with a line feed
    lines.push_back(text.substr(0, end));
    text.remove_prefix(end + 1);
  }
  // The count is tested first, so that front and back exist and are two different lines. A header
  // followed directly by "end" is valid and gives an empty tree.
  if (lines.size() < 2 || lines.front() != kHeader || lines.back() != "end") return std::nullopt;

  Hive hive;
  HiveKey* current = nullptr;
  // Skips the header and the closing line; another "end" in between is refused as an unknown kind.
  for (size_t i = 1; i + 1 < lines.size(); ++i) {
    auto tokens = Tokenize(lines[i]);
    if (!tokens || tokens->empty() || (*tokens)[0].quoted) return std::nullopt;
    const std::string& kind = (*tokens)[0].text;
    if (kind == "key") {
      RegistryPath path;
      for (size_t t = 1; t < tokens->size(); ++t) {
        const Token& name = (*tokens)[t];
        if (!name.quoted || name.text.empty()) return std::nullopt;
        path.push_back(name.text);
      }
      // Create also makes missing parents, and a key named twice is the same key again, so its
      // later values are added to the earlier ones.
      current = &hive.Create(path);
    } else if (kind == "value") {
      // A value needs a key line before it. Its name must be quoted but may be empty, unlike a
      // key's name.
      if (current == nullptr || tokens->size() < 3 || !(*tokens)[1].quoted) return std::nullopt;
      auto value = ParseValue(*tokens);
      if (!value) return std::nullopt;
      current->SetValue((*tokens)[1].text, std::move(*value));
    } else {
      return std::nullopt;
    }
  }
  return hive;
}

}  // namespace brenmoor::platform
