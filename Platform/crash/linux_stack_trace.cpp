/*
 * Captures the calling thread's stack and turns its addresses into modules, offsets and function
 * names. CaptureStack supplies the raw addresses; ResolveFrames asks the loader which module holds
 * each one, groups the frames by module and has ResolveModuleSymbols scan each module's symbol
 * table once. DemangleFrames is a separate last step over the same frames. Within ResolveFrames
 * the arrays run in parallel: one index means the same frame in all of them.
 */
#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "Platform/crash/crash_signals.h"
#include "Platform/crash/stack_trace.h"

namespace brenmoor::platform {
namespace {

constexpr unsigned char kNativeClass = sizeof(void*) == 8 ? ELFCLASS64 : ELFCLASS32;
// Symbols are read in blocks of this many, so a table of any size passes through one fixed stack
// buffer.
constexpr int kSymbolsPerRead = 128;

// Reads at most `size` bytes at `offset`; returns how many it got.
std::size_t ReadUpTo(int descriptor, std::uint64_t offset, void* buffer, std::size_t size) {
  if (::lseek(descriptor, static_cast<off_t>(offset), SEEK_SET) < 0) return 0;
  auto* out = static_cast<char*>(buffer);
  std::size_t total = 0;
  while (total < size) {
    const ssize_t got = ::read(descriptor, out + total, size - total);
    // A read interrupted by a signal is retried with the bytes read so far kept; any other error,
    // or the end of the file, ends the loop with a short count.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    total += static_cast<std::size_t>(got);
  }
  return total;
}

bool ReadAt(int descriptor, std::uint64_t offset, void* buffer, std::size_t size) {
  return ReadUpTo(descriptor, offset, buffer, size) == size;
}

// The symbol table to search: the full one when the file still has it,
// else the dynamic one, which even stripped libraries keep.
bool FindSymbolTable(int descriptor, ElfW(Shdr)& symbols, ElfW(Shdr)& names) {
  ElfW(Ehdr) header;
  if (!ReadAt(descriptor, 0, &header, sizeof(header))) return false;
  if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != kNativeClass) return false;
  // The section table is read below as an array of ElfW(Shdr), so another entry size would put
  // every index but the first at the wrong offset.
  if (header.e_shentsize != sizeof(ElfW(Shdr)) || header.e_shnum == 0) return false;

  bool found = false;
  for (int pass = 0; pass < 2 && !found; ++pass) {
    const ElfW(Word) wanted = pass == 0 ? SHT_SYMTAB : SHT_DYNSYM;
    for (unsigned index = 0; index < header.e_shnum; ++index) {
      ElfW(Shdr) section;
      if (!ReadAt(descriptor, header.e_shoff + index * sizeof(section), &section, sizeof(section))) return false;
      // The entry size must match because the table is later read straight into an array of
      // ElfW(Sym).
      if (section.sh_type == wanted && section.sh_entsize == sizeof(ElfW(Sym))) {
        symbols = section;
        found = true;
        break;
      }
    }
  }
  // A symbol table's sh_link is the section index of its string table, which the caller needs to
  // turn st_name into text. It comes from the file, so it is checked against the section count
  // first.
  if (!found || symbols.sh_link >= header.e_shnum) return false;
  return ReadAt(descriptor, header.e_shoff + symbols.sh_link * sizeof(names), &names, sizeof(names));
}

// Finds, in one pass over the module's symbol table, the function that
// holds each frame of `frames` whose `module_index` equals `module`.
void ResolveModuleSymbols(const char* file, std::uintptr_t bias, const std::uintptr_t* lookups, const int* module_index,
                          int module, StackFrame* frames, int count) {
  const int descriptor = ::open(file, O_RDONLY | O_CLOEXEC);
  if (descriptor < 0) return;

  ElfW(Shdr) symbols;
  ElfW(Shdr) names;
  if (FindSymbolTable(descriptor, symbols, names)) {
    std::uint64_t name_offsets[kMaxStackFrames] = {};
    const std::uint64_t total = symbols.sh_size / sizeof(ElfW(Sym));
    ElfW(Sym) chunk[kSymbolsPerRead];
    for (std::uint64_t first = 0; first < total; first += kSymbolsPerRead) {
      // The last block may be shorter: 300 symbols are read as 128, 128 and 44.
      const std::uint64_t in_chunk = total - first < kSymbolsPerRead ? total - first : kSymbolsPerRead;
      // A failed read ends the scan but keeps the matches found so far, whose names are still read
      // below.
      if (!ReadAt(descriptor, symbols.sh_offset + first * sizeof(ElfW(Sym)), chunk, in_chunk * sizeof(ElfW(Sym)))) {
        break;
      }
      for (std::uint64_t s = 0; s < in_chunk; ++s) {
        const ElfW(Sym)& symbol = chunk[s];
        const unsigned type = symbol.st_info & 0xF;
        // Undefined symbols are imports whose code lies in another module, and a symbol of size 0
        // covers no address.
        if ((type != STT_FUNC && type != STT_GNU_IFUNC) || symbol.st_shndx == SHN_UNDEF || symbol.st_size == 0) {
          continue;
        }
        for (int i = 0; i < count; ++i) {
          if (module_index[i] != module) continue;
          // Symbol values are link-time addresses, so the load bias comes off first. With bias
          // 0x7f0000000000, lookup 0x7f0000001233 gives key 0x1233, which a symbol at 0x1200 of
          // size 0x40 covers.
          const std::uintptr_t key = lookups[i] - bias;
          // The first test must come first: the values are unsigned, and the subtraction would
          // wrap for a key below the symbol.
          if (key < symbol.st_value || key - symbol.st_value >= symbol.st_size) continue;
          frames[i].has_symbol = true;
          // The offset is taken from the real address, not from the lookup one byte before it; for
          // a return address 0x1234 in the example above it is 0x34. When several symbols cover a
          // key, the last one in the table wins.
          frames[i].symbol_offset = frames[i].address - bias - symbol.st_value;
          name_offsets[i] = symbol.st_name;
        }
      }
    }
    for (int i = 0; i < count; ++i) {
      if (module_index[i] != module || !frames[i].has_symbol) continue;
      char* name = frames[i].symbol;
      // The last name may end near the end of the file: take what is there.
      const std::size_t got = ReadUpTo(descriptor, names.sh_offset + name_offsets[i], name, kMaxSymbolLength - 1);
      // The read usually runs on into the names that follow, but each name in the table ends with
      // a zero, so the string stops there. This zero bounds a name that was cut off at the
      // buffer's size.
      name[got] = '\0';
      if (got == 0) frames[i].has_symbol = false;
    }
  }
  ::close(descriptor);
}

}  // namespace

int CaptureStack(std::uintptr_t* addresses, int max_count) {
  // The local array holds kMaxStackFrames entries, so a larger request is cut down to that.
  if (max_count > kMaxStackFrames) max_count = kMaxStackFrames;
  void* raw[kMaxStackFrames];
  const int count = ::backtrace(raw, max_count);
  for (int i = 0; i < count; ++i) addresses[i] = reinterpret_cast<std::uintptr_t>(raw[i]);
  return count;
}

// Works in two passes: the first finds each frame's module, the second reads each module's symbols
// once. Entries of `frames` beyond kMaxStackFrames are left untouched.
void ResolveFrames(const std::uintptr_t* addresses, int count, std::uintptr_t exact_address, StackFrame* frames) {
  if (count > kMaxStackFrames) count = kMaxStackFrames;
  std::uintptr_t lookups[kMaxStackFrames];
  const link_map* maps[kMaxStackFrames];
  int module_index[kMaxStackFrames];

  for (int i = 0; i < count; ++i) {
    StackFrame& frame = frames[i];
    frame = StackFrame{};
    frame.address = addresses[i];
    // A return address points past its call, possibly already into the
    // next function; the byte before it belongs to the caller.
    lookups[i] = (addresses[i] == exact_address || addresses[i] == 0) ? addresses[i] : addresses[i] - 1;
    maps[i] = nullptr;
    module_index[i] = -1;

    dl_find_object found;
    // A frame without a module keeps just its address, and its module_index of -1 keeps it out of
    // every symbol pass.
    if (::_dl_find_object(reinterpret_cast<void*>(lookups[i]), &found) != 0 || found.dlfo_link_map == nullptr) {
      continue;
    }
    maps[i] = found.dlfo_link_map;
    // The loader records the main program under an empty name, so its path has to come from
    // elsewhere.
    const bool is_executable = maps[i]->l_name == nullptr || maps[i]->l_name[0] == '\0';
    frame.module = is_executable ? CrashExecutablePath() : maps[i]->l_name;
    frame.module_offset = frame.address - maps[i]->l_addr;
    // Frames of one module share one pass over its symbol table.
    module_index[i] = i;
    // A frame takes over the index of the first frame in its module: if frames 0, 2 and 5 share
    // one, all three get 0.
    for (int j = 0; j < i; ++j) {
      if (maps[j] == maps[i]) {
        module_index[i] = module_index[j];
        break;
      }
    }
  }

  for (int i = 0; i < count; ++i) {
    // Only the first frame of a module has its own index here, so each module's file is opened
    // once.
    if (module_index[i] != i) continue;
    const bool is_executable = maps[i]->l_name == nullptr || maps[i]->l_name[0] == '\0';
    // /proc/self/exe still opens when the file on disk was replaced.
    ResolveModuleSymbols(is_executable ? "/proc/self/exe" : maps[i]->l_name, maps[i]->l_addr, lookups, module_index,
                         i, frames, count);
  }
}

void DemangleFrames(StackFrame* frames, int count) {
  for (int i = 0; i < count; ++i) {
    StackFrame& frame = frames[i];
    if (!frame.has_symbol || std::strncmp(frame.symbol, "_Z", 2) != 0) continue;
    int status = 0;
    char* readable = abi::__cxa_demangle(frame.symbol, nullptr, nullptr, &status);
    // When demangling fails, the frame keeps its mangled name. A readable form longer than the
    // field is cut off, and the terminator is set by hand because strncpy adds none in that case.
    if (status == 0 && readable != nullptr) {
      std::strncpy(frame.symbol, readable, kMaxSymbolLength - 1);
      frame.symbol[kMaxSymbolLength - 1] = '\0';
    }
    std::free(readable);
  }
}

}  // namespace brenmoor::platform
