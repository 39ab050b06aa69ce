#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Core/hardware-monitoring/records/smart_record.h"
#include "Platform/runtime/runtime.h"

namespace brenmoor::hardware {

struct CdiLibraryOptions {
  // Library files tried in order; unset: libcdi64.so and libcdi.so beside
  // the executable, then in external/libcdi beside it. A file is loaded only
  // by its absolute path and only when no other account can replace it.
  std::vector<std::filesystem::path> candidates;
  // The waits the library needs after it is set up; SystemRuntime() when null.
  std::shared_ptr<platform::Runtime> runtime;
};

// SMART data through the SMART library, loaded at run time. One thread at a
// time: the library's SMART object and its texts are shared state.
class CdiSmartReader {
 public:
  explicit CdiSmartReader(CdiLibraryOptions options = {});
  ~CdiSmartReader();
  CdiSmartReader(const CdiSmartReader&) = delete;
  CdiSmartReader& operator=(const CdiSmartReader&) = delete;

  bool Initialize();
  bool LoadCdiLibrary();
  int GetDiskCount() const;
  DriveSmartInfo ReadDisk(int index);
  int FindDiskIndexByDrive(const std::string& drive) const;
  DriveSmartInfo FindDisk(const std::string& drive);
  DriveSmartInfo FillDriveSmartInfo(int index) const;

  bool Usable() const { return initialized && handle != 0; }

  using Handle = std::intptr_t;
  void* library = nullptr;
  Handle handle = 0;
  int (*cdi_get_version)() = nullptr;
  Handle (*cdi_create_smart)() = nullptr;
  void (*cdi_destroy_smart)(Handle) = nullptr;
  void (*cdi_init_smart)(Handle, std::int32_t) = nullptr;
  std::int32_t (*cdi_update_smart)(Handle, std::int32_t) = nullptr;
  std::int32_t (*cdi_get_disk_count)(Handle) = nullptr;
  std::int32_t (*cdi_get_bool)(Handle, std::int32_t, std::int32_t) = nullptr;
  std::int32_t (*cdi_get_int)(Handle, std::int32_t, std::int32_t) = nullptr;
  std::uint32_t (*cdi_get_dword)(Handle, std::int32_t, std::int32_t) = nullptr;
  char16_t* (*cdi_get_string)(Handle, std::int32_t, std::int32_t) = nullptr;
  void (*cdi_free_string)(char16_t*) = nullptr;
  bool initialized = false;
  std::string last_error;

 private:
  int DiskCount() const;
  // A library text as UTF-8, released; empty when texts cannot be read.
  std::string Text(int index, int kind) const;
  bool CanReadTexts() const { return cdi_get_string && cdi_free_string; }
  void ClearEntryPoints();

  CdiLibraryOptions options_;
  std::shared_ptr<platform::Runtime> runtime_;
};

}  // namespace brenmoor::hardware
