// The security status of a process: the quick heuristics, the verifier's
// queue and verdict cache, and the verdict rule.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <random>
#include <regex>

#include "Core/hardware-monitoring/process-monitoring/process_security.h"
#include "Platform/process_table/fake_process_table.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/process_monitor/test_support.h"

namespace brenmoor::hardware {
namespace {

using brenmoor::testing::Eventually;
using brenmoor::testing::FakeResolver;
using brenmoor::testing::FakeScanner;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

// A record with no process behind it (pid 0): the verifier judges the file
// at its path.
ProcessInfo Process(std::string name, std::string path) {
  ProcessInfo info;
  info.pid = 0;
  info.name = std::move(name);
  info.path = std::move(path);
  return info;
}

// The name rules are matched by hand; these names at the rules' edges must
// be judged as the two patterns that state the rules judge them.
TEST(CheckProcessSecurityTest, NameRulesJudgeAsTheirPatterns) {
  const std::regex double_extension(R"(\.[a-zA-Z]{2,5}\.(exe|scr|bat|cmd|com|pif|msi|vbs|js|jar|dll)$)",
                                    std::regex::ECMAScript | std::regex::icase);
  const std::regex document(
      R"(\.(pdf|doc|docx|xls|xlsx|jpg|jpeg|png|gif|txt|mp3|mp4|avi|zip|rar|ppt|pptx)\.(exe|scr|bat|cmd|com|pif)$)",
      std::regex::ECMAScript | std::regex::icase);
  for (const std::string name :
       {"a.pdf.exe", "A.PDF.EXE", "x.Docx.Scr", "x.jpeg.com", "x.pptx.pif", "x.txt.msi", "x.mp4.bat", "x.MP4.cmd",
        "x.ab.js", "x.ab.jsx", "x.ab.JAR", "x.abcde.dll", "x.abcdef.exe", "x.a.exe", "x.a1.exe", "x..exe", ".ab.exe",
        "ab.exe", "x.ab.exe.txt", "x.ab.exe\n", "x.ab.ex", "x.ab.exe.", "a.b.pdf.exe", "n\xc3\xa4" "me.ab.exe",
        "x.\xc3\xa4" "b.exe", "..exe", ".exe", "x.pdfs.exe", "x.zip.vbs", "x.rar.scr", "x.ab c.exe", "x.ppt.EXE"}) {
    ProcessInfo info = Process(name, "");
    CheckProcessSecurity(info, nullptr);
    std::smatch posing;
    std::string reason;
    if (std::regex_search(name, double_extension)) {
      reason = "Double file extension detected - common malware disguise";
    } else if (std::regex_search(name, posing, document)) {
      reason = "Executable disguised as " + posing[1].str() + " file - likely malware";
    }
    EXPECT_EQ(info.security_reason, reason) << name;
    EXPECT_EQ(info.security_status, reason.empty() ? "SAFE" : "CHECKING") << name;
  }
}

TEST(CheckProcessSecurityTest, HeuristicsInTheirOrder) {
  struct Case {
    const char* name;
    const char* path;
    const char* status;
    const char* reason;
  } cases[] = {
      {"invoice.pdf.exe", "", "CHECKING", "Double file extension detected - common malware disguise"},
      {"song.MP3.exe", "", "CHECKING", "Executable disguised as MP3 file - likely malware"},
      {"Tool.Net.exe", "", "CHECKING", "Suspicious .NET.EXE double extension - common malware pattern"},
      {"Vendor.Notes.exe", "", "CHECKING", "Double file extension detected - common malware disguise"},
      {"Vendor.Photos.exe", "", "SAFE", ""},
      {"setup.x64.exe", "", "SAFE", ""},
      {"tool.exe", "C:\\Users\\x\\AppData\\Local\\Temp\\tool.exe", "CHECKING",
       "Running from temporary folder - commonly used by malware"},
      {"tool.exe", "C:\\Users\\x\\Downloads\\tool.exe", "CHECKING",
       "Running from Downloads folder - potentially untrusted source"},
      {"tool.exe", "C:\\Users\\x\\Desktop\\tool.exe", "CHECKING",
       "Running from Desktop - unusual for legitimate programs"},
      {"tool.exe", "C:\\Users\\Public\\tool.exe", "CHECKING", "Running from Public folder - potential security risk"},
      {"lsass.exe", "C:\\Windows\\System32\\lsass.exe", "SAFE", ""},
      {"lsass.exe", "C:\\Temp\\lsass.exe", "CHECKING", "Running from temporary folder - commonly used by malware"},
      {"lsass.exe", "D:\\lsass.exe", "CHECKING", "CRITICAL: System process running from non-system location!"},
      {"csrss.exe", "", "SAFE", ""},
      {"robot.exe", "", "CHECKING", "Process name contains suspicious keyword: bot.exe"},
      {"antivirus.exe", "", "CHECKING", "Process name contains suspicious keyword: virus"},
      // The Linux folders of the same roles.
      {"tool", "/tmp/build/tool", "CHECKING", "Running from temporary folder - commonly used by malware"},
      {"tool", "/home/ann/Downloads/tool", "CHECKING", "Running from Downloads folder - potentially untrusted source"},
      {"explorer.exe", "/usr/bin/explorer.exe", "SAFE", ""},
      {"explorer.exe", "/opt/explorer.exe", "CHECKING", "CRITICAL: System process running from non-system location!"},
      {"bash", "/usr/bin/bash", "SAFE", ""},
  };
  for (const Case& c : cases) {
    ProcessInfo info = Process(c.name, c.path);
    CheckProcessSecurity(info, nullptr);
    EXPECT_EQ(info.security_status, c.status) << c.name << " " << c.path;
    EXPECT_EQ(info.security_reason, c.reason) << c.name << " " << c.path;
  }
}

// A verifier whose checks read only fakes; its worker is a real thread.
class VerifierTest : public ::testing::Test {
 protected:
  std::unique_ptr<ProcessSecurityVerifier> MakeVerifier() {
    ExecutableCheckSources checks;
    checks.scanner = scanner_;
    checks.resolver = resolver_;
    checks.processes = processes_;
    checks.packages = std::make_shared<platform::PackageTrust>(folder_.path() / "dpkg");
    return std::make_unique<ProcessSecurityVerifier>(ProcessSecurityVerifier::Options{runtime_, checks});
  }

  TempFolder folder_;
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  std::shared_ptr<FakeScanner> scanner_ = std::make_shared<FakeScanner>();
  std::shared_ptr<FakeResolver> resolver_ = std::make_shared<FakeResolver>();
  std::shared_ptr<platform::FakeProcessTable> processes_ = std::make_shared<platform::FakeProcessTable>();
};

TEST_F(VerifierTest, FlaggedPathIsVerifiedOnceAndItsVerdictReplacesTheHeuristics) {
  const auto path = folder_.path() / "robot.exe";
  WriteFile(path, "plain text, low entropy");
  auto verifier = MakeVerifier();
  scanner_->Hold();
  ProcessInfo first = Process("robot.exe", path.string());
  ProcessInfo second = first;
  second.pid = 200;
  CheckProcessSecurity(first, verifier.get());
  ASSERT_TRUE(scanner_->AwaitScan());
  CheckProcessSecurity(second, verifier.get());  // pending: not queued again
  EXPECT_EQ(first.security_status, "CHECKING");
  EXPECT_EQ(second.security_status, "CHECKING");
  scanner_->Release();
  ASSERT_TRUE(Eventually([&] { return verifier->HasCachedVerdict(first.path); }));
  EXPECT_EQ(scanner_->scans, 1);

  ProcessInfo later = Process("robot.exe", first.path);
  CheckProcessSecurity(later, verifier.get());
  // Unsigned, no known publisher, registry silent: 2 of 5 checks failed.
  EXPECT_EQ(later.security_status, "SUSPICIOUS");
  EXPECT_EQ(later.security_reason, "");
  EXPECT_EQ(scanner_->scans, 1);
}

TEST_F(VerifierTest, NothingIsQueuedForEmptyOrJudgedPaths) {
  auto verifier = MakeVerifier();
  verifier->QueueVerification(1, "a", "", "r");
  EXPECT_FALSE(verifier->HasCachedVerdict(""));
  EXPECT_EQ(verifier->GetCachedVerdict(""), "SAFE");
  EXPECT_EQ(verifier->GetCachedVerdict("/never/seen"), "SAFE");
  verifier->Stop();
  EXPECT_EQ(scanner_->scans, 0);
}

TEST_F(VerifierTest, NullVerifierLeavesFlaggedRecordsChecking) {
  ProcessInfo info = Process("robot.exe", "/opt/robot.exe");
  CheckProcessSecurity(info, nullptr);
  EXPECT_EQ(info.security_status, "CHECKING");
}

TEST_F(VerifierTest, ServiceHostIsJudgedByItsFirstServicePath) {
  const auto library = folder_.path() / "Temp" / "a.dll";
  WriteFile(library, "x");
  auto verifier = MakeVerifier();
  ProcessInfo host = Process("svchost.exe (a, b)", "a: " + library.string() + "\\temp\\\nb: C:\\Windows\\b.dll");
  CheckProcessSecurity(host, verifier.get());
  EXPECT_EQ(host.security_status, "CHECKING");
  EXPECT_TRUE(Eventually([&] { return verifier->HasCachedVerdict(library.string() + "\\temp\\"); }));
}

TEST_F(VerifierTest, StopEndsAScanInProgressPromptly) {
  WriteFile(folder_.path() / "tool", "x");
  auto verifier = MakeVerifier();
  scanner_->Hold();
  verifier->QueueVerification(0, "tool", (folder_.path() / "tool").string(), "r");
  ASSERT_TRUE(scanner_->AwaitScan());
  verifier->Stop();
  EXPECT_FALSE(verifier->HasCachedVerdict((folder_.path() / "tool").string()));
  EXPECT_TRUE(runtime_->AwaitAllThreadsEnded());
  verifier->Stop();  // a second stop finds nothing to do
}

TEST_F(VerifierTest, TrustedFileFromAKnownVendorIsSafeAndRandomBytesAreNot) {
  const auto tool = folder_.path() / "tool";
  WriteFile(tool, "a small program");
  WriteFile(folder_.path() / "dpkg" / "info" / "pkg.md5sums",
            *platform::Md5OfFile(tool) + "  " + tool.string().substr(1) + "\n");
  WriteFile(folder_.path() / "dpkg" / "status", "Package: pkg\nMaintainer: Mozilla Team <m@z>\n\n");
  std::string noise(1 << 16, '\0');
  std::mt19937 random(7);
  for (char& c : noise) c = static_cast<char>(random());
  const auto packed = folder_.path() / "packed";
  WriteFile(packed, noise);

  auto verifier = MakeVerifier();
  verifier->QueueVerification(0, "tool", tool.string(), "r");
  verifier->QueueVerification(0, "packed", packed.string(), "r");
  ASSERT_TRUE(Eventually([&] { return verifier->HasCachedVerdict(packed.string()); }));
  ASSERT_TRUE(Eventually([&] { return verifier->HasCachedVerdict(tool.string()); }));
  EXPECT_EQ(verifier->GetCachedVerdict(tool.string()), "SAFE");
  EXPECT_EQ(verifier->GetCachedVerdict(packed.string()), "SUSPICIOUS");
}

// A scanner that, once it has read the file it was given, puts another file
// in its place under the same name: what a program's owner can do while
// the program runs and its file is checked.
class SwappingScanner final : public platform::MalwareScanner {
 public:
  SwappingScanner(std::filesystem::path path, std::filesystem::path replacement)
      : path_(std::move(path)), replacement_(std::move(replacement)) {}
  platform::ScanResult ScanOpenedFile(int descriptor, const platform::StopSignal&) override {
    char block[64];
    const ssize_t got = ::pread(descriptor, block, sizeof block, 0);
    if (got > 0) scanned_.assign(block, static_cast<std::size_t>(got));
    std::filesystem::rename(replacement_, path_);
    return platform::ScanResult::kClean;
  }
  std::string scanned_;

 private:
  std::filesystem::path path_;
  std::filesystem::path replacement_;
};

class OneOpeningTest : public VerifierTest {
 protected:
  // A package by a known vendor that installed each of `paths` with the
  // bytes "abc" (MD5 900150983cd24fb0d6963f7d28e17f72).
  void Installed(std::initializer_list<std::filesystem::path> paths) {
    std::string sums;
    for (const auto& path : paths) sums += "900150983cd24fb0d6963f7d28e17f72  " + path.string().substr(1) + "\n";
    WriteFile(folder_.path() / "dpkg" / "info" / "pkg.md5sums", sums);
    WriteFile(folder_.path() / "dpkg" / "status", "Package: pkg\nMaintainer: Intel Graphics Team <x@y>\n\n");
  }
  ExecutableCheckSources Sources(std::shared_ptr<platform::MalwareScanner> scanner) {
    ExecutableCheckSources checks;
    checks.scanner = std::move(scanner);
    checks.resolver = resolver_;
    checks.processes = processes_;
    checks.packages = std::make_shared<platform::PackageTrust>(folder_.path() / "dpkg");
    return checks;
  }
  static constexpr char kAbcSha256[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
};

// Every check reads the file that was opened: a file put under the same
// name while the checks run changes none of them. The digest asked of the
// registry and the entropy are those of "abc"; the package vouches for the
// file at its path only, which the one held no longer is.
TEST_F(OneOpeningTest, EveryCheckJudgesTheFileThatWasOpened) {
  const auto tool = folder_.path() / "tool";
  WriteFile(tool, "abc");
  WriteFile(folder_.path() / "other", "a different program");
  Installed({tool});
  auto scanner = std::make_shared<SwappingScanner>(tool, folder_.path() / "other");
  const ExecutableCheckResults results = RunExecutableChecks(0, tool.string(), Sources(scanner));
  EXPECT_EQ(brenmoor::testing::ReadFile(tool), "a different program");  // the swap happened
  EXPECT_EQ(scanner->scanned_, "abc");
  EXPECT_FALSE(results.trusted);
  EXPECT_FALSE(results.known_vendor);
  EXPECT_DOUBLE_EQ(results.entropy, std::log2(3.0));
  EXPECT_EQ(resolver_->asked, std::vector<std::string>{std::string(kAbcSha256) + ".malware.hash.cymru.com"});
}

// A program's file replaced by a link after it started is not followed,
// even to an intact packaged file: the link is no regular file, and every
// check answers as for a file that cannot be opened. The file itself,
// named as it is, passes.
TEST_F(OneOpeningTest, ALinkInTheProgramsPlaceIsNotFollowed) {
  const auto tool = folder_.path() / "tool";
  const auto link = folder_.path() / "link";
  WriteFile(tool, "abc");
  std::filesystem::create_symlink(tool, link);
  Installed({tool, link});

  const ExecutableCheckResults through_link = RunExecutableChecks(0, link.string(), Sources(scanner_));
  EXPECT_TRUE(through_link.clean);
  EXPECT_FALSE(through_link.trusted);
  EXPECT_DOUBLE_EQ(through_link.entropy, 0.0);
  EXPECT_FALSE(through_link.known_vendor);
  EXPECT_EQ(through_link.registry, -1);
  EXPECT_EQ(scanner_->scans, 0);
  EXPECT_TRUE(resolver_->asked.empty());

  const ExecutableCheckResults direct = RunExecutableChecks(0, tool.string(), Sources(scanner_));
  EXPECT_TRUE(direct.trusted);
  EXPECT_TRUE(direct.known_vendor);
  EXPECT_DOUBLE_EQ(direct.entropy, std::log2(3.0));
  EXPECT_EQ(scanner_->Scanned(), std::vector<std::string>{"abc"});
}

// Programs started for real from folders of the test's, as another account
// runs them from its own folders, and stopped at the end.
class RunningProgramTest : public OneOpeningTest {
 protected:
  void TearDown() override {
    for (const pid_t pid : started_) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
    }
  }
  // A copy of sleep at `path`.
  static void CopyProgram(const std::filesystem::path& path) {
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::copy_file(SleepProgram(), path);
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
  }
  static std::filesystem::path SleepProgram() {
    return std::filesystem::exists("/usr/bin/sleep") ? "/usr/bin/sleep" : "/bin/sleep";
  }
  // Runs the program at `path` until the test ends; its pid once it runs it.
  pid_t Run(const std::filesystem::path& path) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), "sleep", "600", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    started_.push_back(pid);
    const std::string exe = "/proc/" + std::to_string(pid) + "/exe";
    EXPECT_TRUE(Eventually([&] {
      std::error_code error;
      return std::filesystem::read_symlink(exe, error) == path;
    }));
    return pid;
  }
  // What the registry is asked for the bytes of `file`.
  static std::vector<std::string> AskedFor(const std::filesystem::path& file) {
    return {*platform::Sha256OfFile(file) + ".malware.hash.cymru.com"};
  }
  // A package by a known vendor that installed `file` as it is now.
  void InstalledAsItIs(const std::filesystem::path& file) {
    WriteFile(folder_.path() / "dpkg" / "info" / "pkg.md5sums",
              *platform::Md5OfFile(file) + "  " + file.string().substr(1) + "\n");
    WriteFile(folder_.path() / "dpkg" / "status", "Package: pkg\nMaintainer: Intel Graphics Team <x@y>\n\n");
  }

  std::vector<pid_t> started_;
};

// The folder above a running program's name is swapped for a link to
// another folder holding a file of the same name (as /proc/kmsg or
// /etc/shadow would be): the checks read the program the process runs,
// never the file the path now leads to.
TEST_F(RunningProgramTest, AProgramIsReadThroughItsProcessWhateverItsFoldersBecame) {
  const auto folder = folder_.path() / "pk";
  const auto program = folder / "kmsg";
  CopyProgram(program);
  const pid_t pid = Run(program);
  std::filesystem::remove(program);
  std::filesystem::remove(folder);
  const auto elsewhere = folder_.path() / "secret";
  WriteFile(elsewhere / "kmsg", "abc");
  Installed({elsewhere / "kmsg"});
  std::filesystem::create_directory_symlink(elsewhere, folder);

  const ExecutableCheckResults results = RunExecutableChecks(pid, program.string(), Sources(scanner_));
  EXPECT_EQ(resolver_->asked, AskedFor(SleepProgram()));
  const std::vector<std::string> scanned = scanner_->Scanned();
  ASSERT_EQ(scanned.size(), 1u);
  EXPECT_EQ(scanned[0], brenmoor::testing::ReadFile(SleepProgram()));
  EXPECT_FALSE(results.trusted);
  EXPECT_EQ(JudgeExecutable(results), "SUSPICIOUS");
}

// Two copies of a packaged program run from the test's folders: the one left
// alone and the one whose folder was then swapped for a link to the
// package's folder are both judged as the unpackaged copies they are; the
// packaged file run itself is vouched for.
TEST_F(RunningProgramTest, ASwappedFolderLendsNoPackagedProgramItsVerdict) {
  const auto packaged = folder_.path() / "usr" / "prog";
  CopyProgram(packaged);
  InstalledAsItIs(packaged);
  const auto alone = folder_.path() / "alone" / "prog";
  const auto swapped = folder_.path() / "swapped" / "prog";
  CopyProgram(alone);
  CopyProgram(swapped);
  const pid_t alone_pid = Run(alone);
  const pid_t swapped_pid = Run(swapped);
  const pid_t packaged_pid = Run(packaged);
  std::filesystem::rename(folder_.path() / "swapped", folder_.path() / "swapped-before");
  std::filesystem::create_directory_symlink(packaged.parent_path(), folder_.path() / "swapped");

  struct Case {
    const char* name;
    pid_t pid;
    std::filesystem::path path;
    bool trusted;
    const char* verdict;
  };
  const Case cases[] = {
      {"the copy left alone", alone_pid, alone, false, "SUSPICIOUS"},
      {"the copy whose folder was swapped", swapped_pid, swapped, false, "SUSPICIOUS"},
      {"the packaged program", packaged_pid, packaged, true, "SAFE"},
  };
  for (const Case& c : cases) {
    const ExecutableCheckResults results = RunExecutableChecks(c.pid, c.path.string(), Sources(scanner_));
    EXPECT_EQ(results.trusted, c.trusted) << c.name;
    EXPECT_EQ(JudgeExecutable(results), c.verdict) << c.name;
  }
}

// A process that no longer runs the program it was listed with (its id
// taken over, or the program moved) is judged as a file that cannot be
// opened: nothing is read.
TEST_F(RunningProgramTest, AProcessThatRunsAnotherProgramNowIsNotRead) {
  const auto program = folder_.path() / "bin" / "prog";
  CopyProgram(program);
  const pid_t pid = Run(program);
  WriteFile(folder_.path() / "listed", "abc");
  const ExecutableCheckResults results =
      RunExecutableChecks(pid, (folder_.path() / "listed").string(), Sources(scanner_));
  EXPECT_EQ(scanner_->scans, 0);
  EXPECT_TRUE(resolver_->asked.empty());
  EXPECT_FALSE(results.trusted);
}

// A package vouches for the file held open only when it is the file at the
// path the package names, opened without following a link: an identical
// copy whose descriptor resolves to that path (as a path resolved in
// another mount namespace can) is no package's.
TEST_F(OneOpeningTest, APackageOwnsOnlyTheFileAtItsPath) {
  const auto packaged = folder_.path() / "usr" / "tool";
  const auto copy = folder_.path() / "copy";
  WriteFile(packaged, "abc");
  WriteFile(copy, "abc");
  Installed({packaged});
  const platform::PackageTrust packages(folder_.path() / "dpkg");

  std::optional<platform::OpenedFile> opened = platform::OpenRegularFile(copy);
  ASSERT_TRUE(opened.has_value());
  opened->resolved = packaged;
  EXPECT_FALSE(packages.FindOwnerOfOpened(*opened).has_value());

  const std::optional<platform::OpenedFile> real = platform::OpenRegularFile(packaged);
  ASSERT_TRUE(real.has_value());
  const auto owner = packages.FindOwnerOfOpened(*real);
  ASSERT_TRUE(owner.has_value());
  EXPECT_EQ(owner->package, "pkg");
  EXPECT_TRUE(owner->intact);
}

TEST_F(VerifierTest, VerdictCacheKeepsOnlyTheNewestPaths) {
  auto verifier = MakeVerifier();
  const std::size_t count = ProcessSecurityVerifier::kMaxVerdicts + 1;
  for (std::size_t i = 0; i < count; ++i) {
    verifier->QueueVerification(1, "tool", "/missing/tool" + std::to_string(i), "r");
  }
  const std::string last = "/missing/tool" + std::to_string(count - 1);
  ASSERT_TRUE(Eventually([&] { return verifier->HasCachedVerdict(last); }));
  EXPECT_FALSE(verifier->HasCachedVerdict("/missing/tool0"));
  EXPECT_TRUE(verifier->HasCachedVerdict("/missing/tool1"));
}

TEST(JudgeExecutableTest, VerdictRule) {
  struct Case {
    ExecutableCheckResults results;
    const char* verdict;
  } cases[] = {
      // clean, trusted, entropy, behaviour, vendor, registry
      {{true, true, 5.0, false, true, -1}, "SAFE"},
      {{true, false, 5.0, false, false, 1}, "SAFE"},        // 2 of 6
      {{true, false, 5.0, false, false, -1}, "SUSPICIOUS"}, // 2 of 5
      {{true, true, 5.0, false, false, 0}, "SAFE"},         // listed: 2 of 6
      {{true, false, 5.0, false, false, 0}, "SUSPICIOUS"},  // 3 of 6
      {{false, true, 5.0, false, true, 1}, "SUSPICIOUS"},   // a detection decides alone
      {{true, true, 7.6, false, true, 1}, "SUSPICIOUS"},    // so does packed content
      {{true, true, 7.5, false, true, -1}, "SAFE"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(JudgeExecutable(c.results), c.verdict)
        << c.results.clean << c.results.trusted << c.results.entropy << c.results.registry;
  }
}

}  // namespace
}  // namespace brenmoor::hardware
