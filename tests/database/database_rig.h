#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "Core/database/db_operations_handler.h"
#include "Core/database/db_schema.h"
#include "Core/database/db_write_queue.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The writer as the tests run it: no start delay, no pause after a job nor
// between the attempts of an emergency checkpoint (a test waiting for the
// writer to drain does not move the clock), and waits that only end when the
// test moves the fake clock or work arrives.
inline Brenmoor::Database::DbWriteQueueOptions FastWriter(std::shared_ptr<platform::FakeRuntime> runtime,
                                                          Brenmoor::Database::SQLiteManager* manager,
                                                          std::chrono::milliseconds start_delay = {}) {
  Brenmoor::Database::DbWriteQueueOptions options;
  options.runtime = std::move(runtime);
  options.manager = manager;
  options.start_delay = start_delay;
  options.job_pause = std::chrono::milliseconds(0);
  options.emergency_pause = std::chrono::milliseconds(0);
  return options;
}

// One run of the database layer on the process-wide connection, with its
// own writer and facade over a fake runtime, on a temporary data folder.
class DatabaseRun {
 public:
  explicit DatabaseRun(std::shared_ptr<platform::FakeRuntime> runtime, std::chrono::milliseconds start_delay = {})
      : runtime_(std::move(runtime)),
        queue_(FastWriter(runtime_, Brenmoor::Database::SQLiteManager::GetInstance(), start_delay)),
        db_(Brenmoor::Database::DbOperationsHandlerOptions{Brenmoor::Database::SQLiteManager::GetInstance(), &queue_,
                                                           runtime_}) {}
  ~DatabaseRun() { db_.Shutdown(); }

  // Opens the default database and brings it to the service's schema.
  void Open() {
    const auto result = db_.Initialize("");
    ASSERT_TRUE(result.success) << result.error;
    ASSERT_TRUE(Brenmoor::Database::DatabaseSchema::CreateAllTables());
  }

  Brenmoor::Database::DbOperationsHandler& db() { return db_; }
  Brenmoor::Database::DbWriteQueue& queue() { return queue_; }
  Brenmoor::Database::SQLiteManager& manager() { return *Brenmoor::Database::SQLiteManager::GetInstance(); }

  std::vector<std::vector<std::string>> Rows(const std::string& sql) {
    std::vector<std::vector<std::string>> rows;
    const auto result = db_.QueryRows(sql, rows);
    EXPECT_TRUE(result.success) << sql << ": " << result.error;
    return rows;
  }

 private:
  std::shared_ptr<platform::FakeRuntime> runtime_;
  Brenmoor::Database::DbWriteQueue queue_;
  Brenmoor::Database::DbOperationsHandler db_;
};

// A database that was good and then damaged, as a crash, a failing drive or
// a stray write leaves it: the whole file overwritten, 64 KiB of its pages
// zeroed, or the file cut in half.
inline void DamageWholeFile(const std::filesystem::path& path) {
  std::mt19937 random(84);
  std::string bytes(static_cast<std::size_t>(std::filesystem::file_size(path)), '\0');
  for (char& byte : bytes) byte = static_cast<char>(random() & 0xff);
  brenmoor::testing::WriteFile(path, bytes);
}

inline void ZeroPages(const std::filesystem::path& path) {
  std::fstream file(path, std::ios::in | std::ios::out | std::ios::binary);
  file.seekp(8192);
  const std::string zeros(64 * 1024, '\0');
  file.write(zeros.data(), static_cast<std::streamsize>(zeros.size()));
}

inline void CutInHalf(const std::filesystem::path& path) {
  std::filesystem::resize_file(path, std::filesystem::file_size(path) / 2);
}

// Makes a file or folder immutable (no write, not even by root) while it
// lives; held() is false where the file system or the user cannot.
class ImmutableScope {
 public:
  explicit ImmutableScope(const std::filesystem::path& path) : path_(path) { held_ = Set(true); }
  ~ImmutableScope() {
    if (held_) Set(false);
  }
  ImmutableScope(const ImmutableScope&) = delete;
  ImmutableScope& operator=(const ImmutableScope&) = delete;
  bool held() const { return held_; }

 private:
  bool Set(bool on) {
    const int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (done) {
      flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
      done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return done;
  }

  std::filesystem::path path_;
  bool held_ = false;
};

}  // namespace brenmoor::testing
