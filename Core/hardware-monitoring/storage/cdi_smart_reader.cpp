/*
 * Loads a SMART library with dlopen, binds its C functions to member pointers and turns its
 * per-disk values into DriveSmartInfo records. The constructor runs the whole setup: load, create
 * the SMART object behind `handle`, then wait and update until disks show up. After that FindDisk
 * goes from a drive letter to a disk index, and ReadDisk refreshes that disk before
 * FillDriveSmartInfo copies its values. Setup failures leave their reason in last_error, and
 * lookups then give 0, -1 or an empty record.
 */
#include "Core/hardware-monitoring/storage/cdi_smart_reader.h"

#include <dlfcn.h>

#include <cctype>
#include <system_error>

#include "Platform/files/trusted_files.h"
#include "Platform/paths/paths.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;

// Used for the first setup only; the second attempt in Initialize passes -1.
constexpr std::int32_t kFirstInitFlags = 0x1FBFF81;

std::vector<fs::path> DefaultCandidates() {
  const fs::path dir = platform::ExecutableFolder();
  // Never the working folder: whoever chose it, or can write there, would
  // have their library mapped into the service.
  return {dir / "libcdi64.so", dir / "libcdi.so", dir / "external" / "libcdi" / "libcdi64.so",
          dir / "external" / "libcdi" / "libcdi.so"};
}

// Writes one code point as one to four bytes: U+20AC takes the third branch and becomes E2 82 AC.
// There is no range check, because Utf16ToUtf8 has already replaced lone surrogates and a pair
// cannot exceed U+10FFFF.
void AppendUtf8(std::string& out, char32_t c) {
  if (c < 0x80) {
    out.push_back(static_cast<char>(c));
  } else if (c < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (c >> 6)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else if (c < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (c >> 12)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (c >> 18)));
    out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
  }
}

// UTF-16 to UTF-8; a lone surrogate becomes U+FFFD.
std::string Utf16ToUtf8(const char16_t* text) {
  std::string out;
  for (const char16_t* p = text; *p; ++p) {
    char32_t c = *p;
    // Reading p[1] stays inside the text: *p is not zero here, so p[1] is at worst the terminator,
    // which fails the range test.
    if (c >= 0xD800 && c <= 0xDBFF && p[1] >= 0xDC00 && p[1] <= 0xDFFF) {
      // D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The extra step then passes the
      // second half, which would otherwise count as a lone surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
      ++p;
    } else if (c >= 0xD800 && c <= 0xDFFF) {
      c = 0xFFFD;
    }
    AppendUtf8(out, c);
  }
  return out;
}

// A missing name leaves a null entry, and LoadCdiLibrary decides whether that matters. The cast is
// unchecked, so the member's declared signature must match the library's function.
template <typename F>
void Resolve(void* library, const char* name, F& entry) {
  entry = reinterpret_cast<F>(::dlsym(library, name));
}

}  // namespace

// options_ is declared before runtime_ and so is already filled when runtime_ reads it. The result
// of Initialize is dropped; Usable() and last_error tell how it went.
CdiSmartReader::CdiSmartReader(CdiLibraryOptions options)
    : options_(std::move(options)), runtime_(options_.runtime ? options_.runtime : platform::SystemRuntime()) {
  Initialize();
}

CdiSmartReader::~CdiSmartReader() {
  // The object goes before dlclose, which may unmap the code of cdi_destroy_smart.
  if (handle != 0 && cdi_destroy_smart) cdi_destroy_smart(handle);
  handle = 0;
  if (library) ::dlclose(library);
  library = nullptr;
  ClearEntryPoints();
}

void CdiSmartReader::ClearEntryPoints() {
  cdi_get_version = nullptr;
  cdi_create_smart = nullptr;
  cdi_destroy_smart = nullptr;
  cdi_init_smart = nullptr;
  cdi_update_smart = nullptr;
  cdi_get_disk_count = nullptr;
  cdi_get_bool = nullptr;
  cdi_get_int = nullptr;
  cdi_get_dword = nullptr;
  cdi_get_string = nullptr;
  cdi_free_string = nullptr;
}

// The first candidate that exists, is accepted and loads wins. On failure the object is as before
// the call, apart from last_error.
bool CdiSmartReader::LoadCdiLibrary() {
  const std::vector<fs::path> candidates = options_.candidates.empty() ? DefaultCandidates() : options_.candidates;
  for (const fs::path& candidate : candidates) {
    std::error_code error;
    // With an error code, a path that cannot be looked up counts as missing and does not throw.
    if (!fs::exists(candidate, error)) continue;
    // Only a file that no other account can replace, named by its full
    // path: a bare name would send dlopen to the system's library path.
    if (const std::string why = platform::WhyNotTrustedToRun(candidate); !why.empty()) {
      last_error = "Refused to load " + candidate.string() + ": " + why;
      continue;
    }
    // RTLD_NOW makes a library with unresolved functions fail here, where the next candidate can
    // still be tried, and not later in the middle of a call.
    library = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library) break;
  }
  if (!library) {
    // A refusal noted in the loop is kept, since it says more than this general text.
    if (last_error.empty()) last_error = "Failed to load libcdi.dll";
    return false;
  }
  Resolve(library, "cdi_get_version", cdi_get_version);
  Resolve(library, "cdi_create_smart", cdi_create_smart);
  Resolve(library, "cdi_destroy_smart", cdi_destroy_smart);
  Resolve(library, "cdi_init_smart", cdi_init_smart);
  Resolve(library, "cdi_update_smart", cdi_update_smart);
  Resolve(library, "cdi_get_disk_count", cdi_get_disk_count);
  Resolve(library, "cdi_get_bool", cdi_get_bool);
  Resolve(library, "cdi_get_int", cdi_get_int);
  Resolve(library, "cdi_get_dword", cdi_get_dword);
  Resolve(library, "cdi_get_string", cdi_get_string);
  Resolve(library, "cdi_free_string", cdi_free_string);
  // The other five may be missing and are checked where they are used. Without cdi_free_string no
  // text is read; without cdi_get_bool or cdi_get_dword FillDriveSmartInfo returns an empty
  // record.
  if (!cdi_create_smart || !cdi_destroy_smart || !cdi_init_smart || !cdi_get_disk_count || !cdi_get_string ||
      !cdi_get_int) {
    last_error = "Failed to load required CDI functions";
    ::dlclose(library);
    // Keeps the destructor from closing the library a second time.
    library = nullptr;
    ClearEntryPoints();
    return false;
  }
  return true;
}

// Does not ask for `initialized`, because Initialize itself counts disks before setting it. The
// library's number is passed on unchanged and can be negative; ReadDisk then rejects every index.
int CdiSmartReader::DiskCount() const {
  if (handle == 0 || !cdi_get_disk_count) return 0;
  return cdi_get_disk_count(handle);
}

// The library allocates the text, so it is copied to UTF-8 first and then handed back through
// cdi_free_string.
std::string CdiSmartReader::Text(int index, int kind) const {
  if (!CanReadTexts() || handle == 0) return "";
  char16_t* text = cdi_get_string(handle, index, kind);
  if (!text) return "";
  std::string out = Utf16ToUtf8(text);
  cdi_free_string(text);
  return out;
}

// True means that the setup ran to its end, not that a disk was found. With no disk showing up,
// the waits add up to 500 + 1000 + 4 * 100 = 1900 ms, spent inside the constructor.
bool CdiSmartReader::Initialize() {
  if (!LoadCdiLibrary()) return false;
  if (!cdi_create_smart) {
    last_error = "cdi_create_smart function not found";
    return false;
  }
  handle = cdi_create_smart();
  if (handle == 0) {
    last_error = "Failed to create CDI SMART structure";
    return false;
  }
  if (!cdi_init_smart) {
    last_error = "cdi_init_smart function not found";
    return false;
  }
  cdi_init_smart(handle, kFirstInitFlags);
  runtime_->Sleep(std::chrono::milliseconds(500));
  if (cdi_get_version) cdi_get_version();

  const auto finish = [this] {
    initialized = true;
    return true;
  };
  if (const int count = DiskCount(); count > 0) {
    for (int i = 0; i < std::min(count, 4); ++i) {
      Text(i, 2);
      if (cdi_get_bool) cdi_get_bool(handle, i, 1);
    }
    return finish();
  } else if (count < 0) {
    // A negative count ends the setup without retries; only zero goes on to the updates below.
    return finish();
  }
  if (cdi_update_smart) {
    int last = 0;
    for (int i = 0; i < 10; ++i) {
      const bool refreshed = cdi_update_smart(handle, i) != 0;
      last = DiskCount();
      // Both are needed: a positive count without a successful update does not end the loop, and
      // after ten such rounds the object is rebuilt below.
      if (refreshed && last > 0) return finish();
    }
    if (last < 0) return finish();
  }
  cdi_destroy_smart(handle);
  handle = cdi_create_smart();
  // `initialized` becomes true without an object; Usable() still says false, as it asks for the
  // handle too.
  if (handle == 0) return finish();
  cdi_init_smart(handle, -1);
  runtime_->Sleep(std::chrono::milliseconds(1000));
  if (cdi_update_smart) {
    for (int i = 0; i < 4; ++i) {
      if (cdi_update_smart(handle, i) != 0 && DiskCount() > 0) break;
      runtime_->Sleep(std::chrono::milliseconds(100));
    }
  }
  if (DiskCount() != 0) return finish();
  if (cdi_update_smart) cdi_update_smart(handle, 0);
  Text(0, 2);
  return finish();
}

int CdiSmartReader::GetDiskCount() const { return initialized ? DiskCount() : 0; }

// Refreshes first, so the values are as new as the library can give. The update's result is not
// looked at; the fields are read either way.
DriveSmartInfo CdiSmartReader::ReadDisk(int index) {
  if (!initialized || handle == 0 || index < 0 || index >= DiskCount()) return {};
  if (cdi_update_smart) cdi_update_smart(handle, index);
  return FillDriveSmartInfo(index);
}

// Values outside their accepted range leave the field at its default. `index` is not checked here,
// and `device` is not set.
DriveSmartInfo CdiSmartReader::FillDriveSmartInfo(int index) const {
  DriveSmartInfo info;
  if (!cdi_get_string || !cdi_get_int || !cdi_get_bool || !cdi_get_dword || handle == 0) return info;
  info.model = Text(index, 2);
  info.serial_number = Text(index, 0);
  info.firmware_version = Text(index, 1);
  const std::string kind = Text(index, 6);
  for (const char* marker : {"NVMe", "NVME", "nvme", "NVM Express"}) {
    if (kind.find(marker) != std::string::npos) info.is_nvme = true;
  }
  if (cdi_get_bool(handle, index, 1) != 0) info.is_nvme = true;
  const int health = cdi_get_int(handle, index, 1);
  // 1, 2 and 3 count as a verdict and only 1 as passed: 2 gives known and not passed, 0 gives
  // unknown.
  info.smart_available = health == 1 || health == 2 || health == 3;
  info.smart_passed = health == 1;
  info.smart_health_known = info.smart_available;
  const int temperature = cdi_get_int(handle, index, 6);
  // Anything else leaves 0, which MergeSmartIntoDiskInfo takes as no reading.
  if (temperature >= 1 && temperature <= 99) info.temperature_celsius = temperature;
  const int hours = cdi_get_int(handle, index, 5);
  if (hours > 0) info.power_on_hours = static_cast<std::uint32_t>(hours);
  if (const std::uint32_t cycles = cdi_get_dword(handle, index, 5); cycles != 0) info.power_cycles = cycles;
  if (const std::uint32_t mib = cdi_get_dword(handle, index, 0); mib != 0) {
    // Widened before multiplying: in 32 bits, 4096 MiB would already wrap to 0.
    info.capacity_bytes = static_cast<std::uint64_t>(mib) * 1048576ULL;
  }
  if (info.is_nvme) {
    // The library gives the share of life left, the record holds the share used: 97 left is stored
    // as 3.
    const int left = cdi_get_int(handle, index, 13);
    if (left > 0) info.percentage_used = static_cast<std::uint8_t>(100 - left);
  }
  // A model name or an NVMe sign is enough for "available"; smart_health_known keeps telling
  // whether there was a verdict.
  if (!info.model.empty() || info.is_nvme) info.smart_available = true;
  return info;
}

// Only the first character of `drive` counts, in upper case, so "c:" looks for 'C'. An empty
// `drive` takes the first disk that has any letter; -1 means no match.
int CdiSmartReader::FindDiskIndexByDrive(const std::string& drive) const {
  if (!initialized || handle == 0 || !CanReadTexts()) return -1;
  const int count = DiskCount();
  for (int i = 0; i < count; ++i) {
    const std::string letters = Text(i, 3);
    if (drive.empty()) {
      if (!letters.empty()) return i;
      continue;
    }
    const char letter = static_cast<char>(std::toupper(static_cast<unsigned char>(drive[0])));
    if (letters.find(letter) != std::string::npos) return i;
  }
  return -1;
}

DriveSmartInfo CdiSmartReader::FindDisk(const std::string& drive) {
  if (const int i = FindDiskIndexByDrive(drive); i >= 0) return ReadDisk(i);
  DriveSmartInfo empty;
  empty.device = drive;
  // When disks are listed and none has the letter, the answer is final. Only an empty list is
  // worth one more update, after which the letter is tried again and then the first NVMe disk is
  // taken.
  if ((Usable() && DiskCount() != 0) || !cdi_update_smart || handle == 0) return empty;
  cdi_update_smart(handle, 0);
  if (const int count = DiskCount(); count > 0) {
    if (const int i = FindDiskIndexByDrive(drive); i >= 0) return ReadDisk(i);
    for (int i = 0; i < count; ++i) {
      DriveSmartInfo info = ReadDisk(i);
      if (info.is_nvme) return info;
    }
  }
  return empty;
}

}  // namespace brenmoor::hardware
