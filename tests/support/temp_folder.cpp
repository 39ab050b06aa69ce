#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

namespace brenmoor::testing {

TempFolder::TempFolder() {
  std::string pattern = (std::filesystem::temp_directory_path() / "brenmoor-test-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempFolder::~TempFolder() {
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

// The data folder of this test process, removed when it exits; empty when
// none could be made.
std::string& ProcessDataFolder() {
  static std::string folder;
  return folder;
}
pid_t process_data_owner = 0;

// Runs before main in every test program. Each test process has a data
// folder of its own below the build tree's: what one test saves there (a
// model, a database, a configuration) is never what another one loads.
const bool kTestFoldersInstalled = [] {
  std::error_code ec;
  std::filesystem::create_directories(BRENMOOR_TEST_PROGRAMDATA, ec);
  std::string pattern = std::string(BRENMOOR_TEST_PROGRAMDATA) + "/process-XXXXXX";
  if (::mkdtemp(pattern.data()) != nullptr) {
    ProcessDataFolder() = pattern;
    process_data_owner = ::getpid();
    std::atexit([] {
      // Not in a forked child that exits: the folder is its parent's.
      if (::getpid() != process_data_owner) return;
      std::error_code ignored;
      std::filesystem::remove_all(ProcessDataFolder(), ignored);
    });
    ::setenv("ProgramData", pattern.c_str(), 1);
  } else {
    ::setenv("ProgramData", BRENMOOR_TEST_PROGRAMDATA, 1);
  }
  ::setenv("BRENMOOR_RUN_DIR", BRENMOOR_TEST_RUN_DIR, 1);
  // Network latency echoes of every monitor a test starts, in process or in
  // a service program, stay on loopback.
  ::setenv("BRENMOOR_LATENCY_HOSTS", "127.0.0.1", 1);
  return true;
}();

bool SaveEnv(const char* name, std::string& value) {
  const char* current = std::getenv(name);
  if (current == nullptr) return false;
  value = current;
  return true;
}

void RestoreEnv(const char* name, bool had, const std::string& value) {
  if (had) {
    ::setenv(name, value.c_str(), 1);
  } else {
    ::unsetenv(name);
  }
}

}  // namespace

TempDataFolder::TempDataFolder() {
  had_program_data_ = SaveEnv("ProgramData", old_program_data_);
  had_run_dir_ = SaveEnv("BRENMOOR_RUN_DIR", old_run_dir_);
  ::setenv("ProgramData", root_.path().c_str(), 1);
  ::setenv("BRENMOOR_RUN_DIR", run_folder().c_str(), 1);
}

TempDataFolder::~TempDataFolder() {
  RestoreEnv("ProgramData", had_program_data_, old_program_data_);
  RestoreEnv("BRENMOOR_RUN_DIR", had_run_dir_, old_run_dir_);
}

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << "cannot write " << path;
}

std::filesystem::path TestDataFolder() {
  return BRENMOOR_TEST_DATA_DIR;
}

std::filesystem::path TestCacheFolder() {
  return BRENMOOR_TEST_CACHE_DIR;
}

}  // namespace brenmoor::testing
