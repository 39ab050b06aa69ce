// The checks of a flagged executable: scan, package trust, entropy, process
// behaviour, publisher, hash and the malware-hash registry.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <functional>
#include <thread>

#include "Core/hardware-monitoring/process-monitoring/executable_checks.h"
#include "Core/hardware-monitoring/process-monitoring/process_security.h"
#include "Platform/process/unique_fd.h"
#include "Platform/process_table/fake_process_table.h"
#include "tests/process_monitor/test_support.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using brenmoor::testing::FakeResolver;
using brenmoor::testing::FakeScanner;
using brenmoor::testing::SensorsLog;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;
using platform::DnsAnswer;
using platform::DnsStatus;

class ExecutableChecksTest : public ::testing::Test {
 protected:
  ExecutableChecksTest() {
    sources_.scanner = scanner_;
    sources_.resolver = resolver_;
    sources_.processes = processes_;
  }

  std::string File(const std::string& name, const std::string& content) {
    WriteFile(folder_.path() / name, content);
    return (folder_.path() / name).string();
  }

  // A package database that owns `path`, maintained by `maintainer`.
  void Package(const std::string& path, const std::string& maintainer) {
    WriteFile(folder_.path() / "dpkg" / "info" / "pkg.md5sums",
              *platform::Md5OfFile(path) + "  " + path.substr(1) + "\n");
    WriteFile(folder_.path() / "dpkg" / "status", "Package: pkg\nMaintainer: " + maintainer + "\n\n");
    sources_.packages = std::make_shared<platform::PackageTrust>(folder_.path() / "dpkg");
  }

  TempFolder folder_;
  std::shared_ptr<FakeScanner> scanner_ = std::make_shared<FakeScanner>(platform::ScanResult::kDetected);
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<platform::FakeProcessTable> processes_ = std::make_shared<platform::FakeProcessTable>();
  ExecutableCheckSources sources_;
};

TEST_F(ExecutableChecksTest, ScanSkipsEmptyTooLargeAndUnreadableFiles) {
  EXPECT_TRUE(ScanFileWithAmsi(File("empty", ""), sources_));
  EXPECT_TRUE(ScanFileWithAmsi(File("large", std::string(kMaxScannedFileBytes, 'a')), sources_));
  EXPECT_TRUE(ScanFileWithAmsi((folder_.path() / "missing").string(), sources_));
  EXPECT_EQ(scanner_->scans, 0);
  EXPECT_FALSE(ScanFileWithAmsi(File("almost", std::string(kMaxScannedFileBytes - 1, 'a')), sources_));
  EXPECT_EQ(scanner_->scans, 1);
  sources_.scanner.reset();  // no scanner installed
  EXPECT_TRUE(ScanFileWithAmsi(File("small", "abc"), sources_));
}

TEST_F(ExecutableChecksTest, EntropyOfKnownDistributions) {
  std::string every_byte;
  for (int round = 0; round < 4; ++round) {
    for (int value = 0; value < 256; ++value) every_byte.push_back(static_cast<char>(value));
  }
  EXPECT_DOUBLE_EQ(CalculateFileEntropy(File("same", std::string(10000, 'x'))), 0.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy(File("all", every_byte)), 8.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy(File("two", "abab")), 1.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy(File("empty", "")), 0.0);
  EXPECT_DOUBLE_EQ(CalculateFileEntropy((folder_.path() / "missing").string()), 0.0);
}

// One pass gives the digest and the entropy; anything but a regular file
// within the bound is answered without a byte read.
TEST_F(ExecutableChecksTest, MeasuresARegularFileWithinTheBoundInOnePass) {
  using Outcome = FileMeasurement::Outcome;
  const FileMeasurement abc = MeasureFile(File("abc", "abc"));
  EXPECT_EQ(abc.outcome, Outcome::kMeasured);
  EXPECT_EQ(abc.sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_DOUBLE_EQ(abc.entropy, std::log2(3.0));

  const FileMeasurement empty = MeasureFile(File("empty", ""));
  EXPECT_EQ(empty.outcome, Outcome::kMeasured);
  EXPECT_EQ(empty.sha256, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_DOUBLE_EQ(empty.entropy, 0.0);

  // Exactly at the bound is measured, one byte more is not.
  EXPECT_EQ(MeasureFile(File("four", "abab"), 4).outcome, Outcome::kMeasured);
  const FileMeasurement over = MeasureFile(File("five", "ababa"), 4);
  EXPECT_EQ(over.outcome, Outcome::kTooLarge);
  EXPECT_TRUE(over.sha256.empty());
  EXPECT_DOUBLE_EQ(over.entropy, 0.0);

  EXPECT_EQ(MeasureFile(folder_.path().string()).outcome, Outcome::kNotRegular);
  EXPECT_EQ(MeasureFile("/dev/zero").outcome, Outcome::kNotRegular);
  EXPECT_EQ(MeasureFile((folder_.path() / "missing").string()).outcome, Outcome::kUnreadable);
}

// A fifo that tells whether anyone opened it for reading. A writer thread
// waits in a blocking open for a reader; an opening by a check wakes it,
// and it closes at once, so that the check reads an end instead of waiting
// for ever. Done() then opens the fifo itself to release the writer.
class WatchedFifo {
 public:
  explicit WatchedFifo(fs::path path) : path_(std::move(path)) {
    EXPECT_EQ(::mkfifo(path_.c_str(), 0644), 0);
    writer_ = std::thread([this] {
      const platform::UniqueFd end(::open(path_.c_str(), O_WRONLY | O_CLOEXEC));
      opened_by_check_ = !done_.load();
    });
  }
  ~WatchedFifo() {
    if (writer_.joinable()) Done();
  }
  // True when something other than Done() opened the fifo to read it.
  bool Done() {
    done_ = true;
    const platform::UniqueFd reader(::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    writer_.join();
    return opened_by_check_;
  }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
  std::atomic<bool> done_{false};
  bool opened_by_check_ = false;
  std::thread writer_;
};

// The service runs as root: a check is given a regular file only, never a
// fifo (a read would wait for a writer for ever) or a device (opening it
// runs its driver), even where a package lists that name. A program's file
// may have been swapped for one after the program started.
TEST_F(ExecutableChecksTest, NothingButARegularFileIsEverOpened) {
  const fs::path fifo = folder_.path() / "tool";
  WriteFile(folder_.path() / "dpkg" / "info" / "pkg.md5sums",
            "900150983cd24fb0d6963f7d28e17f72  " + fifo.string().substr(1) + "\n");
  WriteFile(folder_.path() / "dpkg" / "status", "Package: pkg\nMaintainer: NVIDIA Driver Team <x@y>\n\n");
  sources_.packages = std::make_shared<platform::PackageTrust>(folder_.path() / "dpkg");
  using Outcome = FileMeasurement::Outcome;
  struct Case {
    const char* check;
    std::function<void(const std::string&)> run;
  };
  const Case cases[] = {
      {"measure", [](const std::string& path) { EXPECT_EQ(MeasureFile(path).outcome, Outcome::kNotRegular); }},
      {"scan", [this](const std::string& path) { EXPECT_TRUE(ScanFileWithAmsi(path, sources_)); }},
      {"signature", [this](const std::string& path) { EXPECT_FALSE(VerifyFileSignature(path, sources_)); }},
      {"publisher", [this](const std::string& path) { EXPECT_FALSE(CheckFileMetadata(path, sources_)); }},
      {"digest", [](const std::string& path) { EXPECT_EQ(CalculateFileSha256(path), ""); }},
      {"package", [this](const std::string& path) { EXPECT_FALSE(sources_.packages->FindOwner(path)); }},
      {"package checksum", [](const std::string& path) { EXPECT_FALSE(platform::Md5OfFile(path)); }},
      {"every check",
       [this](const std::string& path) {
         const ExecutableCheckResults results = RunExecutableChecks(0, path, sources_);
         EXPECT_TRUE(results.clean);
         EXPECT_FALSE(results.trusted);
         EXPECT_FALSE(results.known_vendor);
         EXPECT_EQ(results.registry, -1);
       }},
  };
  for (const Case& c : cases) {
    WatchedFifo watched(fifo);
    c.run(watched.path());
    EXPECT_FALSE(watched.Done()) << c.check << " opened the fifo";
    fs::remove(fifo);
  }
  EXPECT_EQ(MeasureFile("/dev/zero").outcome, Outcome::kNotRegular);
  EXPECT_EQ(scanner_->scans, 0);
  EXPECT_TRUE(resolver_->asked.empty());
}

TEST_F(ExecutableChecksTest, TrustAndPublisherComeFromTheOwningPackage) {
  const std::string tool = File("tool", "abc");
  EXPECT_FALSE(VerifyFileSignature(tool, sources_));  // no package database
  Package(tool, "NVIDIA Driver Team <x@y>");
  EXPECT_TRUE(VerifyFileSignature(tool, sources_));
  EXPECT_TRUE(CheckFileMetadata(tool, sources_));
  Package(tool, "Debian Developers <x@y>");
  EXPECT_FALSE(CheckFileMetadata(tool, sources_));
  WriteFile(tool, "abd");  // changed after installation
  EXPECT_FALSE(VerifyFileSignature(tool, sources_));
  EXPECT_FALSE(CheckFileMetadata("", sources_));
}

TEST_F(ExecutableChecksTest, FileWithoutPublisherIsLoggedOutsideSystemFolders) {
  SensorsLog log;
  const std::string tool = File("tool", "abc");
  EXPECT_FALSE(CheckFileMetadata(tool, sources_));
  EXPECT_EQ(log.Count("[SECURITY API] No version information found for: " + tool), 1);
}

TEST_F(ExecutableChecksTest, StartedByAShellOtherThanTheServiceIsSuspicious) {
  struct Case {
    const char* parent;
    std::uint32_t parent_pid;
    bool suspicious;
  } cases[] = {{"bash", 50, true},   {"CMD.EXE", 50, true}, {"powershell.exe", 50, true},
               {"systemd", 50, false}, {"bash", 60, false}};  // 60 is the service itself
  processes_->SetCurrentProcessId(60);
  for (const Case& c : cases) {
    processes_->Add(c.parent_pid, c.parent);
    processes_->Add(100, "tool", c.parent_pid);
    EXPECT_EQ(CheckProcessBehavior(100, sources_), c.suspicious) << c.parent << " " << c.parent_pid;
  }
  EXPECT_FALSE(CheckProcessBehavior(4242, sources_));  // gone
  processes_->Add(101, "orphan", 0);
  EXPECT_FALSE(CheckProcessBehavior(101, sources_));
}

TEST_F(ExecutableChecksTest, HandleCountThresholds) {
  SensorsLog log;
  struct Case {
    std::uint32_t handles;
    bool suspicious;
    int elevated_lines;
    int high_lines;
  } cases[] = {{2000, false, 0, 0}, {2001, false, 1, 0}, {5000, false, 2, 0}, {5001, true, 2, 1}};
  for (const Case& c : cases) {
    processes_->Add(100, "tool", 0).open_handles = c.handles;
    EXPECT_EQ(CheckProcessBehavior(100, sources_), c.suspicious) << c.handles;
    EXPECT_EQ(log.Count("[SECURITY API] Elevated handle count: "), c.elevated_lines) << c.handles;
    EXPECT_EQ(log.Count("[SECURITY API] Unusually high handle count: "), c.high_lines) << c.handles;
  }
  EXPECT_EQ(log.Count("[SECURITY API] Elevated handle count: 2001 (monitoring)"), 1);
}

TEST_F(ExecutableChecksTest, EmptyFileStillHasAHash) {
  EXPECT_EQ(CalculateFileSha256(File("empty", "")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(CalculateFileSha256((folder_.path() / "missing").string()), "");
}

TEST_F(ExecutableChecksTest, RegistryAnswers) {
  struct Case {
    DnsAnswer answer;
    int result;
  } cases[] = {
      {{DnsStatus::kAnswered, std::array<std::uint8_t, 4>{127, 0, 0, 2}}, 0},
      {{DnsStatus::kAnswered, std::array<std::uint8_t, 4>{127, 0, 0, 1}}, -1},
      {{DnsStatus::kAnswered, std::nullopt}, -1},
      {{DnsStatus::kNameNotFound, std::nullopt}, 1},
      // A name that could not even be asked is no "not listed".
      {{DnsStatus::kInvalidName, std::nullopt}, -1},
      {{DnsStatus::kFailed, std::nullopt}, -1},
  };
  const std::string hash(64, 'f');
  for (const Case& c : cases) {
    resolver_->answer = c.answer;
    EXPECT_EQ(LookupMalwareHashRegistry(hash, sources_), c.result) << static_cast<int>(c.answer.status);
  }
  EXPECT_EQ(resolver_->asked.back(), hash + ".malware.hash.cymru.com");
  const std::size_t asked = resolver_->asked.size();
  EXPECT_EQ(LookupMalwareHashRegistry("", sources_), -1);
  EXPECT_EQ(resolver_->asked.size(), asked);
}

}  // namespace
}  // namespace brenmoor::hardware
