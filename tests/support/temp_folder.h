#pragma once

#include <filesystem>
#include <string>

namespace brenmoor::testing {

// A fresh folder below the system temp folder, removed with everything in it
// when the object goes away.
class TempFolder {
 public:
  TempFolder();
  ~TempFolder();
  TempFolder(const TempFolder&) = delete;
  TempFolder& operator=(const TempFolder&) = delete;

  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// Points ProgramData and BRENMOOR_RUN_DIR at fresh temporary folders for the
// lifetime of the object and restores them afterwards. Construct it before the
// test starts any thread: the environment is not thread-safe.
class TempDataFolder {
 public:
  TempDataFolder();
  ~TempDataFolder();

  const std::filesystem::path& program_data() const { return root_.path(); }
  std::filesystem::path data_folder() const { return root_.path() / "Brenmoor"; }
  std::filesystem::path run_folder() const { return root_.path() / "run"; }

 private:
  TempFolder root_;
  std::string old_program_data_;
  std::string old_run_dir_;
  bool had_program_data_ = false;
  bool had_run_dir_ = false;
};

// Reads a whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// Writes bytes to a file, creating its folder; fails the test on error.
void WriteFile(const std::filesystem::path& path, const std::string& content);

// The folder of checked-in fixtures (tests/data).
std::filesystem::path TestDataFolder();

// A folder in the build tree for what tests make once and then copy (a
// database cluster's first state): never a test's result, which belongs in
// a folder of its own.
std::filesystem::path TestCacheFolder();

}  // namespace brenmoor::testing
