// The version note of our own executables, found through the ELF section
// headers (or, in a file stripped of them, the program headers).
#include <elf.h>

#include <array>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <vector>

#include "Platform/file_version/file_version.h"

namespace brenmoor::platform {
namespace {

// Far more than any note section holds; a damaged header cannot make us
// read a whole file into memory.
constexpr std::uint64_t kMaxNoteBytes = 1 << 20;
constexpr std::uint64_t kMaxHeaders = 4096;

class ElfFile {
 public:
  explicit ElfFile(const std::filesystem::path& path) : in_(path, std::ios::binary) {}

  // Reads the identification; false when this is no ELF file we understand.
  bool ReadIdentification() {
    std::array<unsigned char, EI_NIDENT> ident{};
    if (!ReadBytes(0, ident.data(), ident.size())) return false;
    if (std::memcmp(ident.data(), ELFMAG, SELFMAG) != 0) return false;
    if (ident[EI_CLASS] != ELFCLASS32 && ident[EI_CLASS] != ELFCLASS64) return false;
    if (ident[EI_DATA] != ELFDATA2LSB && ident[EI_DATA] != ELFDATA2MSB) return false;
    wide_ = ident[EI_CLASS] == ELFCLASS64;
    little_endian_ = ident[EI_DATA] == ELFDATA2LSB;
    return true;
  }

  bool wide() const { return wide_; }

  // An unsigned number of `size` bytes (1..8) at `offset`, in the file's byte order.
  bool ReadNumber(std::uint64_t offset, int size, std::uint64_t& value) {
    unsigned char bytes[8] = {};
    if (!ReadBytes(offset, bytes, static_cast<std::size_t>(size))) return false;
    value = Decode(bytes, size);
    return true;
  }

  std::uint64_t Decode(const unsigned char* bytes, int size) const {
    std::uint64_t value = 0;
    for (int i = 0; i < size; ++i) {
      const int index = little_endian_ ? size - 1 - i : i;
      value = (value << 8) | bytes[index];
    }
    return value;
  }

  bool ReadBytes(std::uint64_t offset, void* out, std::size_t size) {
    in_.clear();
    in_.seekg(static_cast<std::streamoff>(offset));
    in_.read(static_cast<char*>(out), static_cast<std::streamsize>(size));
    return static_cast<std::size_t>(in_.gcount()) == size;
  }

 private:
  std::ifstream in_;
  bool wide_ = false;
  bool little_endian_ = true;
};

struct NoteRange {
  std::uint64_t offset = 0;
  std::uint64_t size = 0;
  std::uint64_t align = 4;
};

// The note areas named by one kind of header table: sections of type
// SHT_NOTE or segments of type PT_NOTE.
std::vector<NoteRange> NoteRanges(ElfFile& elf, bool sections) {
  const bool wide = elf.wide();
  std::uint64_t table = 0;
  std::uint64_t entry_size = 0;
  std::uint64_t count = 0;
  if (sections) {
    if (!elf.ReadNumber(wide ? 40 : 32, wide ? 8 : 4, table) || !elf.ReadNumber(wide ? 58 : 46, 2, entry_size) ||
        !elf.ReadNumber(wide ? 60 : 48, 2, count)) {
      return {};
    }
  } else {
    if (!elf.ReadNumber(wide ? 32 : 28, wide ? 8 : 4, table) || !elf.ReadNumber(wide ? 54 : 42, 2, entry_size) ||
        !elf.ReadNumber(wide ? 56 : 44, 2, count)) {
      return {};
    }
  }
  if (table == 0 || count == 0 || count > kMaxHeaders || entry_size < (wide ? 56u : 32u)) return {};

  // Field offsets inside one header entry.
  const std::uint64_t type_at = sections ? 4 : 0;
  const std::uint64_t offset_at = sections ? (wide ? 24 : 16) : (wide ? 8 : 4);
  const std::uint64_t size_at = sections ? (wide ? 32 : 20) : (wide ? 32 : 16);
  const std::uint64_t align_at = sections ? (wide ? 48 : 32) : (wide ? 48 : 28);
  const int word = wide ? 8 : 4;
  const std::uint32_t note_type = sections ? SHT_NOTE : PT_NOTE;

  std::vector<NoteRange> ranges;
  for (std::uint64_t i = 0; i < count; ++i) {
    const std::uint64_t entry = table + i * entry_size;
    std::uint64_t type = 0;
    NoteRange range;
    if (!elf.ReadNumber(entry + type_at, 4, type)) break;
    if (type != note_type) continue;
    if (!elf.ReadNumber(entry + offset_at, word, range.offset) || !elf.ReadNumber(entry + size_at, word, range.size) ||
        !elf.ReadNumber(entry + align_at, word, range.align)) {
      break;
    }
    if (range.size == 0 || range.size > kMaxNoteBytes) continue;
    ranges.push_back(range);
  }
  return ranges;
}

std::uint64_t AlignUp(std::uint64_t value, std::uint64_t align) { return (value + align - 1) / align * align; }

// Walks the notes of one area; our version note, when it holds one.
std::optional<FileVersion> FindVersionNote(ElfFile& elf, const NoteRange& range) {
  std::vector<unsigned char> data(static_cast<std::size_t>(range.size));
  if (!elf.ReadBytes(range.offset, data.data(), data.size())) return std::nullopt;
  // Notes are padded to 4 bytes, or to 8 in an area aligned to 8.
  const std::uint64_t align = range.align == 8 ? 8 : 4;
  const std::uint64_t owner_size = sizeof(kVersionNoteOwner);  // with its NUL

  std::uint64_t pos = 0;
  while (pos + 12 <= data.size()) {
    const std::uint64_t name_size = elf.Decode(&data[pos], 4);
    const std::uint64_t desc_size = elf.Decode(&data[pos + 4], 4);
    const std::uint64_t type = elf.Decode(&data[pos + 8], 4);
    const std::uint64_t name_at = pos + 12;
    const std::uint64_t desc_at = name_at + AlignUp(name_size, align);
    const std::uint64_t next = desc_at + AlignUp(desc_size, align);
    if (desc_at > data.size() || next > AlignUp(data.size(), align) || desc_at + desc_size > data.size()) break;

    if (type == kVersionNoteType && name_size == owner_size && desc_size >= 8 &&
        std::memcmp(&data[name_at], kVersionNoteOwner, owner_size) == 0) {
      const std::uint64_t most = elf.Decode(&data[desc_at], 4);
      const std::uint64_t least = elf.Decode(&data[desc_at + 4], 4);
      return FileVersion{static_cast<std::uint16_t>(most >> 16), static_cast<std::uint16_t>(most & 0xFFFF),
                         static_cast<std::uint16_t>(least >> 16), static_cast<std::uint16_t>(least & 0xFFFF)};
    }
    pos = next;
  }
  return std::nullopt;
}

}  // namespace

std::optional<FileVersion> FileVersionReader::ReadVersionNote(const std::filesystem::path& file) {
  try {
    ElfFile elf(file);
    if (!elf.ReadIdentification()) return std::nullopt;
    for (const bool sections : {true, false}) {
      for (const NoteRange& range : NoteRanges(elf, sections)) {
        if (auto version = FindVersionNote(elf, range)) return version;
      }
    }
  } catch (const std::exception&) {
    // An unreadable file simply has no version.
  }
  return std::nullopt;
}

}  // namespace brenmoor::platform
