/*
 * Checks crash reporting in two ways. Text formatting, stack walking, per-thread signal stacks and
 * the dump writer are called directly in the test process. The handlers end the process they run
 * in, so they are tested through a helper program that is started as a child, told by its
 * arguments how to crash, and judged afterwards by its exit status, its error output, the files it
 * left and the system-log datagrams it sent. Each child run has its own temporary folder and
 * socket, so cases don't see each other's records. The expected results form a table, which one
 * parameterized test walks through.
 */
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "Core/service-engine/crash/crash_texts.h"
#include "Platform/crash/crash_clock.h"
#include "Platform/crash/crash_dump.h"
#include "Platform/crash/crash_signals.h"
#include "Platform/crash/fixed_text.h"
#include "Platform/crash/stack_trace.h"
#include "tests/support/temp_folder.h"

// A function with a known, unmangled name for the symbol look-up: extern "C" lets the test compare
// the name exactly, without demangling. It stands outside the unnamed namespace so that it keeps
// external linkage.
extern "C" __attribute__((noinline)) int CrashTestKnownFunction(int value) { return value * 3 + 1; }

namespace Brenmoor::Crash {
namespace {

namespace fs = std::filesystem;
using brenmoor::platform::FaultAccess;
using brenmoor::platform::FaultInfo;
using brenmoor::platform::FaultKind;
using brenmoor::platform::FixedText;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;

bool Contains(const std::string& text, const std::string& needle) { return text.find(needle) != std::string::npos; }

// ---------------------------------------------------------------------------
// Texts and names, in process.

TEST(CrashClockTest, ConvertsUnixTimeToLocalFields) {
  struct Case {
    std::int64_t unix_ms;
    std::int64_t offset_s;
    brenmoor::platform::LocalTime expected;
  };
  // Traced for the second row: the time is 12:34:56.789 UTC, and the offset of 3600 seconds moves
  // it to 13:34:56.789. The row with -1 needs division that rounds down; rounding toward zero
  // would give second 0 and a negative millisecond.
  const Case cases[] = {
      {0, 0, {1970, 1, 1, 0, 0, 0, 0}},
      {1709210096789, 3600, {2024, 2, 29, 13, 34, 56, 789}},       // leap day, east of UTC
      {1704067199999, 0, {2023, 12, 31, 23, 59, 59, 999}},         // last millisecond of a year
      {1704070800000, -5 * 3600, {2023, 12, 31, 20, 0, 0, 0}},     // west of UTC, back over the year
      {-1, 0, {1969, 12, 31, 23, 59, 59, 999}},                    // before the epoch
  };
  for (const Case& c : cases) {
    const auto t = brenmoor::platform::LocalTimeFrom(c.unix_ms, c.offset_s);
    // Both sides are turned into plain int lists so that a failure prints all seven fields at
    // once.
    EXPECT_EQ(std::vector<int>({t.year, t.month, t.day, t.hour, t.minute, t.second, t.millisecond}),
              std::vector<int>({c.expected.year, c.expected.month, c.expected.day, c.expected.hour,
                                c.expected.minute, c.expected.second, c.expected.millisecond}))
        << c.unix_ms << " at " << c.offset_s;
  }
}

TEST(CrashTextsTest, FormatsTimesNamesAndLogLines) {
  const brenmoor::platform::LocalTime time{2024, 3, 7, 9, 5, 4, 32};
  // One buffer serves several formats below. The Append functions add to what is already there, so
  // it has to be cleared before each new text.
  FixedText<256> text;
  AppendCrashTime(text, time);
  EXPECT_EQ(text.view(), "07.03.2024 09:05:04.032");
  text.Clear();
  AppendFileTime(text, time);
  EXPECT_EQ(text.view(), "07-03-2024_09-05-04-032");

  struct NameCase {
    std::string_view reason;
    int attempt;
    std::string_view expected;
  };
  // The attempt number decides the suffix: 0 adds nothing, 1 adds the process number 4242, and
  // from then on the attempt less one follows it, so attempt 3 ends in _4242_2. An empty reason
  // leaves out its underscore as well.
  const NameCase names[] = {
      {"", 0, "brenmoor_crash_07032024_090504.dmp"},
      {"abort", 0, "brenmoor_crash_07032024_090504_abort.dmp"},
      {"terminate", 1, "brenmoor_crash_07032024_090504_terminate_4242.dmp"},
      {"", 3, "brenmoor_crash_07032024_090504_4242_2.dmp"},
  };
  for (const NameCase& c : names) {
    text.Clear();
    AppendDumpFileName(text, time, c.reason, 4242, c.attempt);
    EXPECT_EQ(text.view(), c.expected);
  }

  text.Clear();
  // Log lines put the year first, unlike the crash record's time above, and keep only the last
  // part of the source path. The line break at the end belongs to the line.
  AppendLogLine(text, time, "FATAL", "service_main", "/src/Core/service-engine/crash/crash_protection.cpp", 12,
                "[ABORT] x");
  EXPECT_EQ(text.view(), "[2024-03-07 09:05:04.032] [FATAL] [service_main] [crash_protection.cpp:12] [ABORT] x\n");

  // Only a bracketed time at the front is removed, together with the space after it; text without
  // one comes back unchanged.
  EXPECT_EQ(StripRecordTime("[07.03.2024 09:05:04.032] FATAL CRASH DETECTED!\n"), "FATAL CRASH DETECTED!\n");
  EXPECT_EQ(StripRecordTime("no time here"), "no time here");
}

TEST(CrashTextsTest, TextBufferCutsOffInsteadOfOverrunning) {
  FixedText<8> text;
  text.Append("0123456789");
  // A size of 8 holds seven characters, which leaves one byte for the terminator that c_str()
  // needs. The flag tells the caller that something was lost.
  EXPECT_EQ(text.view(), "0123456");
  EXPECT_TRUE(text.truncated());
  FixedText<64> numbers;
  // The second argument of AppendHex is the smallest number of digits and the third selects
  // capitals: 0xAB with 4 gives 00AB. Zero still has to print one digit.
  numbers.AppendSigned(-42).Append(' ').AppendHex(0xAB, 4, true).Append(' ').AppendHex(0, 1).Append(' ');
  // The smallest 64-bit value has no positive counterpart in its own type, so a formatter that
  // simply negates its argument would overflow here.
  numbers.AppendSigned(INT64_MIN);
  EXPECT_EQ(numbers.view(), "-42 00AB 0 -9223372036854775808");
}

// Runs each fault through both wordings: the early report, which ends in a line break and may add
// a hint line, and the final handler's record, which has neither.
TEST(CrashTextsTest, DescribesEachKindOfFault) {
  struct Case {
    const char* name;
    FaultInfo fault;
    std::string early;
    std::string filter;
  };
  auto fault = [](int signal, FaultKind kind, FaultAccess access, std::uintptr_t address) {
    FaultInfo f;
    f.signal_number = signal;
    f.kind = kind;
    f.access = access;
    f.fault_address = address;
    return f;
  };
  // The exception code is the signal number in hex, so SIGSEGV (11) prints as 0xb and SIGBUS as
  // 0x7. The hint depends on the address: 0x10 counts as a null pointer, 0xffffffff00000001 as an
  // invalid one, 0x7f0000001000 as neither. With unknown access both the address line and the hint
  // are left out, even at 0x10.
  const Case cases[] = {
      {"null write", fault(SIGSEGV, FaultKind::AccessViolation, FaultAccess::Write, 0x10),
       "Exception Code: 0xb (ACCESS VIOLATION)\n  Write at address: 0x10\n"
       "  >>> NULL POINTER DEREFERENCE DETECTED! <<<\n",
       "Exception code: 0xb (ACCESS VIOLATION - Memory access error)\n  Write at address: 0x10"},
      {"invalid read", fault(SIGSEGV, FaultKind::AccessViolation, FaultAccess::Read, 0xFFFFFFFF00000001ULL),
       "Exception Code: 0xb (ACCESS VIOLATION)\n  Read at address: 0xffffffff00000001\n"
       "  >>> INVALID POINTER ACCESS DETECTED! <<<\n",
       "Exception code: 0xb (ACCESS VIOLATION - Memory access error)\n  Read at address: 0xffffffff00000001"},
      {"ordinary read", fault(SIGBUS, FaultKind::AccessViolation, FaultAccess::Read, 0x7f0000001000),
       "Exception Code: 0x7 (ACCESS VIOLATION)\n  Read at address: 0x7f0000001000\n",
       "Exception code: 0x7 (ACCESS VIOLATION - Memory access error)\n  Read at address: 0x7f0000001000"},
      {"access unknown", fault(SIGSEGV, FaultKind::AccessViolation, FaultAccess::Unknown, 0x10),
       "Exception Code: 0xb (ACCESS VIOLATION)\n", "Exception code: 0xb (ACCESS VIOLATION - Memory access error)"},
      {"divide", fault(SIGFPE, FaultKind::IntegerDivideByZero, FaultAccess::Unknown, 0),
       "Exception Code: 0x8 (DIVIDE BY ZERO)\n", "Exception code: 0x8 (DIVIDE BY ZERO)"},
      {"overflow", fault(SIGSEGV, FaultKind::StackOverflow, FaultAccess::Write, 0x7ffd0000),
       "Exception Code: 0xb (STACK OVERFLOW)\n  >>> RECURSIVE CALL OR LARGE STACK ALLOCATION DETECTED! <<<\n",
       "Exception code: 0xb (STACK OVERFLOW)"},
      {"other", fault(SIGILL, FaultKind::Other, FaultAccess::Unknown, 0), "Exception Code: 0x4 (UNKNOWN)\n",
       "Exception code: 0x4 (Unknown exception type)"},
  };
  for (const Case& c : cases) {
    FixedText<512> early;
    AppendEarlyExceptionText(early, c.fault);
    EXPECT_EQ(early.view(), c.early) << c.name;
    FixedText<512> filter;
    AppendFilterExceptionText(filter, c.fault);
    EXPECT_EQ(filter.view(), c.filter) << c.name;
  }
}

TEST(CrashTextsTest, DumpFileNeverReplacesAnEarlierDump) {
  TempFolder folder;
  const brenmoor::platform::LocalTime time{2024, 3, 7, 9, 5, 4, 0};
  const std::string expected[] = {"brenmoor_crash_07032024_090504_abort.dmp",
                                  "brenmoor_crash_07032024_090504_abort_77.dmp",
                                  "brenmoor_crash_07032024_090504_abort_77_1.dmp"};
  // Time, reason and process number are the same in each round, so round i finds i names already
  // taken and must move on to the next one: plain, with 77, then with 77_1.
  for (int i = 0; i < 3; ++i) {
    FixedText<4096> path;
    // The chosen name comes back through `path`, since the caller can't know how many attempts
    // were needed.
    CrashFile file = CreateDumpFile(folder.path().string(), time, "abort", 77, path);
    ASSERT_TRUE(file.is_open()) << i;
    EXPECT_EQ(fs::path(path.c_str()), folder.path() / expected[i]);
    file.Write("dump " + std::to_string(i));
  }
  // Shows that the later rounds left the first file's content alone, not just its name.
  EXPECT_EQ(ReadFile(folder.path() / expected[0]), "dump 0");

  FixedText<4096> path;
  // A folder that doesn't exist is not a name clash, so trying further names would not help; the
  // call has to give up and return a closed file.
  EXPECT_FALSE(CreateDumpFile((folder.path() / "missing").string(), time, "", 77, path).is_open());
}

// ---------------------------------------------------------------------------
// Stack walking and the dump writer, in process.

TEST(StackTraceTest, ResolvesFunctionsOfTheExecutableAndLibraries) {
  // Remembers the executable's path, which names the executable's frames.
  brenmoor::platform::PrepareCrashHandling(64 * 1024);
  const auto known = reinterpret_cast<std::uintptr_t>(&CrashTestKnownFunction);
  const auto library = reinterpret_cast<std::uintptr_t>(&::getpid);
  // One byte past the start is the smallest offset that works for a return address: stepping back
  // one byte lands on the function itself. From the bare start it would land in whatever lies
  // before it.
  const std::uintptr_t addresses[] = {known + 1, library + 1};
  brenmoor::platform::StackFrame frames[2];
  // The third argument marks the address of the faulting instruction. That one is looked up as it
  // stands, while other addresses are treated as return addresses.
  brenmoor::platform::ResolveFrames(addresses, 2, known + 1, frames);

  ASSERT_TRUE(frames[0].has_symbol);
  EXPECT_STREQ(frames[0].symbol, "CrashTestKnownFunction");
  EXPECT_EQ(frames[0].symbol_offset, 1u);
  EXPECT_EQ(fs::path(frames[0].module), fs::read_symlink("/proc/self/exe"));
  // A return address just past a function's start is looked up one byte
  // earlier, so it still names that function.
  ASSERT_TRUE(frames[1].has_symbol);
  // Only part of the name is compared, because the C library may offer the same function under an
  // alias such as __getpid.
  EXPECT_TRUE(Contains(frames[1].symbol, "getpid")) << frames[1].symbol;
  EXPECT_TRUE(Contains(frames[1].module, "libc")) << frames[1].module;
}

TEST(StackTraceTest, DemanglesOnlyWhenAsked) {
  std::uintptr_t addresses[brenmoor::platform::kMaxStackFrames];
  const int count = brenmoor::platform::CaptureStack(addresses, brenmoor::platform::kMaxStackFrames);
  ASSERT_GT(count, 2);
  brenmoor::platform::StackFrame frames[brenmoor::platform::kMaxStackFrames];
  brenmoor::platform::ResolveFrames(addresses, count, 0, frames);
  std::vector<std::string> mangled;
  // The names must be copied before the next call, because DemangleFrames rewrites the symbols
  // inside the frames.
  for (int i = 0; i < count; ++i) mangled.emplace_back(frames[i].has_symbol ? frames[i].symbol : "");
  brenmoor::platform::DemangleFrames(frames, count);
  // This test's body is a member function with a mangled name. Which frame
  // it is depends on the build (an instrumented backtrace adds frames).
  int body = -1;
  for (int i = 0; i < count && body < 0; ++i) {
    if (Contains(frames[i].symbol, "StackTraceTest_DemanglesOnlyWhenAsked_Test::TestBody()")) body = i;
  }
  // Fails when no frame matched (-1), and also when the test body is the topmost frame, since at
  // least one frame of the capture is expected above it.
  ASSERT_GE(body, 1);
  // "_ZN" begins a mangled nested name, so the readable name found above can only have come from
  // DemangleFrames.
  EXPECT_TRUE(mangled[body].starts_with("_ZN")) << mangled[body];
}

// Web requests each run on a thread of their own: a signal stack that
// outlived its thread would leak one mapping per request.
TEST(ThreadCrashStackTest, EachThreadGetsItsOwnStackAndGivesItBackAtItsEnd) {
  // Only the first call in a process sets the size (another test may have
  // made it): every thread's stack has the size the main thread got.
  brenmoor::platform::PrepareCrashHandling(256 * 1024);
  // With a null first argument sigaltstack changes nothing and only reports the current stack. The
  // size is read back instead of assuming the 256 KiB asked for above.
  stack_t main_stack{};
  ASSERT_EQ(::sigaltstack(nullptr, &main_stack), 0);
  const std::size_t kBytes = main_stack.ss_size;

  stack_t first{};
  stack_t second{};
  // The kernel keeps one alternate stack per thread, so both queries must run inside the new
  // thread. The join makes it certain that the results are written, and the thread gone, before
  // they are checked.
  std::thread([&] {
    brenmoor::platform::PrepareThreadCrashStack();
    ::sigaltstack(nullptr, &first);
    brenmoor::platform::PrepareThreadCrashStack();  // keeps the one it has
    ::sigaltstack(nullptr, &second);
  }).join();

  // SS_DISABLE would mean that the thread has no alternate stack at all, and the other fields
  // would then say nothing.
  ASSERT_EQ(first.ss_flags & SS_DISABLE, 0);
  EXPECT_NE(first.ss_sp, main_stack.ss_sp);
  EXPECT_EQ(first.ss_size, kBytes);
  EXPECT_EQ(second.ss_sp, first.ss_sp);
  // Unmapped once the thread has ended.
  errno = 0;
  // Reading the old address would crash the test once the memory is unmapped. msync can ask
  // without touching it: for an unmapped range it fails with ENOMEM. A misaligned address would
  // fail too, but with EINVAL, hence the separate check of errno.
  EXPECT_EQ(::msync(first.ss_sp, 4096, MS_ASYNC), -1);
  EXPECT_EQ(errno, ENOMEM);
}

TEST(CrashDumpTest, WritesStackAndMemoryMapWithoutFault) {
  TempFolder folder;
  const fs::path path = folder.path() / "test.dmp";
  {
    // The inner block closes the file before it is read back below.
    CrashFile file(path.c_str(), CrashFile::Mode::CreateNew);
    ASSERT_TRUE(file.is_open());
    // The null pointer stands for the fault: a terminate has no signal behind it, so the dump must
    // not contain a signal line.
    EXPECT_TRUE(brenmoor::platform::WriteCrashDump(file, {"terminate", "07.03.2024 09:05:04.032", nullptr, true}));
  }
  const std::string dump = ReadFile(path);
  EXPECT_TRUE(Contains(dump, "BRENMOOR CRASH DUMP\nReason: terminate\nTime: 07.03.2024 09:05:04.032\n"));
  EXPECT_TRUE(Contains(dump, "Process ID: " + std::to_string(::getpid()) + "\n"));
  EXPECT_FALSE(Contains(dump, "Signal:"));
  EXPECT_TRUE(Contains(dump, "CrashDumpTest_WritesStackAndMemoryMapWithoutFault_Test::TestBody()")) << dump;
  EXPECT_TRUE(Contains(dump, "Memory map (/proc/self/maps):\n"));
  EXPECT_TRUE(Contains(dump, fs::read_symlink("/proc/self/exe").string()));
  // The closing line comes last, so finding it at the very end shows that the writer got through
  // all its sections.
  EXPECT_TRUE(dump.ends_with("End of dump\n"));
}

// ---------------------------------------------------------------------------
// The handlers, in a child process that crashes.

struct Ending {
  // Selects how `value` is read: {false, 3} means that the process exited with code 3, {true,
  // SIGSEGV} that the signal itself ended it.
  bool by_signal;
  int value;  // exit code, or the signal that ended the process
};

// One file the crash should (or should not) leave. `where` starts with
// "data/" (the data folder), "bin/" (the helper's folder), or is "stderr" or
// "syslog"; a "*" in the file name matches any text, and exactly one file
// must match. In needles "@DATA@" stands for the data folder.
struct FileCheck {
  // The defaults below let a case name only what it needs. With `exists` false the text lists are
  // ignored, as there is no file to search. "stderr" and "syslog" are searched whatever `exists`
  // says.
  std::string where;
  std::vector<std::string> contains;
  std::vector<std::string> absent = {};
  bool exists = true;
  std::vector<std::string> once = {};  // must appear exactly one time
};

// One run of the helper: the arguments it gets, how it must end and what it must leave behind. The
// name becomes part of the test's name.
struct ChildCase {
  const char* name;
  std::vector<std::string> args;
  Ending ending;
  std::vector<FileCheck> files;
};

// GoogleTest finds this by argument-dependent look-up, so it has to stay in the namespace of
// ChildCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const ChildCase& c, std::ostream* out) { *out << c.name; }

// Gives each case a private folder tree and a socket in place of the system log, runs the helper
// in it and finds what it left. RunHelper must have returned before the log or the files are read,
// because only then has the child stopped writing.
class CrashChildTest : public ::testing::TestWithParam<ChildCase> {
 protected:
  void SetUp() override {
    bin_ = root_.path() / "bin";
    program_data_ = root_.path() / "ProgramData";
    // Only the parent folder is created here; the data folder is left to the helper, which derives
    // it from the ProgramData variable set in RunHelper.
    data_ = program_data_ / "Brenmoor";
    fs::create_directories(bin_);
    fs::create_directories(program_data_);
    // A copy of the helper of its own: the early filter writes beside it.
    helper_ = bin_ / "crash_helper";
    fs::copy_file(BRENMOOR_CRASH_HELPER, helper_);
    syslog_path_ = root_.path() / "syslog.sock";
    // The socket is bound before the helper starts, and its datagrams wait in the kernel until
    // ReceiveSystemLog fetches them. The close-on-exec flag keeps the helper from inheriting this
    // end.
    syslog_ = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(syslog_, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // A Unix socket path has a small fixed size, and strcpy doesn't check it. The strict
    // comparison leaves room for the terminator, so a long temporary path stops the test here.
    ASSERT_LT(syslog_path_.string().size(), sizeof(address.sun_path));
    std::strcpy(address.sun_path, syslog_path_.c_str());
    ASSERT_EQ(::bind(syslog_, reinterpret_cast<const sockaddr*>(&address), sizeof(address)), 0);
  }

  void TearDown() override {
    // TearDown also runs after a failed SetUp, when the socket may not have been opened.
    if (syslog_ >= 0) ::close(syslog_);
  }

  // Runs the helper; returns false when it had to be killed because it hung
  // (a handler waiting for a lock it will never get).
  bool RunHelper(const std::vector<std::string>& args, int& status) {
    // The child's strings are built before the fork, so the child only has to use them.
    std::vector<std::string> all = {helper_.string()};
    all.insert(all.end(), args.begin(), args.end());
    all.push_back("--syslog=" + syslog_path_.string());
    std::vector<char*> argv;
    // These pointers refer to the characters inside `all`, so that list must not change from here
    // on. execv finds the end of the arguments by the null pointer added last.
    for (auto& arg : all) argv.push_back(arg.data());
    argv.push_back(nullptr);
    const std::string stderr_path = (root_.path() / "stderr.txt").string();
    const std::string program_data = program_data_.string();

    const pid_t child = ::fork();
    if (child == 0) {
      // The crash is intended, so the kernel should not write a core file for it as well.
      const rlimit no_core{0, 0};
      ::setrlimit(RLIMIT_CORE, &no_core);
      ::setenv("ProgramData", program_data.c_str(), 1);
      // Both output streams go to one file, which the test reads once the child has ended. If
      // execv fails, the child leaves with 127, a code no case expects, and _exit keeps it from
      // running the test program's own exit handlers.
      const int output = ::open(stderr_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      ::dup2(output, STDOUT_FILENO);
      ::dup2(output, STDERR_FILENO);
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    // Generous bound: a crash handler that blocks would otherwise hang the
    // whole test run. Nothing here depends on how fast the child is.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // With WNOHANG the result is 0 as long as the child is running. The call that sees it end also
    // fills `status`, which the caller then examines.
    while (::waitpid(child, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > give_up) {
        ::kill(child, SIGKILL);
        ::waitpid(child, &status, 0);
        // The killed child has been collected by the second waitpid, so no zombie remains; its
        // status is that of the kill, which is why the caller must stop at false.
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  std::string ReceiveSystemLog() {
    std::string all;
    char datagram[65536];
    for (;;) {
      // Each call takes one whole datagram. MSG_DONTWAIT turns an empty queue into an error
      // instead of a wait, which ends the loop. That is only correct after the child has ended,
      // when nothing more can arrive.
      const ssize_t got = ::recv(syslog_, datagram, sizeof(datagram), MSG_DONTWAIT);
      if (got <= 0) break;
      all.append(datagram, static_cast<std::size_t>(got)).append("\n");
    }
    return all;
  }

  // The files matching `where`, see FileCheck.
  std::vector<fs::path> Resolve(const std::string& where) {
    fs::path pattern;
    if (where.starts_with("data/")) pattern = data_ / where.substr(5);
    else if (where.starts_with("bin/")) pattern = bin_ / where.substr(4);
    else return {};
    // Only the last part of the path may hold a "*"; the folder is used as it stands.
    const std::string name = pattern.filename().string();
    // Without a wildcard the answer is the file itself or an empty list, so the caller can treat
    // both forms alike.
    if (name.find('*') == std::string::npos) return fs::exists(pattern) ? std::vector<fs::path>{pattern} : std::vector<fs::path>{};
    // Turns the wildcard into a regular expression: brenmoor_crash_*.dmp becomes
    // brenmoor_crash_.*\.dmp. The escape matters for the dot, which would otherwise match any
    // character.
    std::string expression;
    for (char c : name) {
      if (c == '*') expression += ".*";
      else if (std::isalnum(static_cast<unsigned char>(c)) || c == '_') expression += c;
      else expression += std::string("\\") + c;
    }
    const std::regex matcher(expression);
    std::vector<fs::path> found;
    std::error_code ec;
    // The error code makes a missing folder look like an empty one instead of throwing, so a check
    // for absent files also passes when the folder was not created.
    for (const auto& entry : fs::directory_iterator(pattern.parent_path(), ec)) {
      // regex_match has to cover the whole name, and upper and lower case differ: *CRASH* finds
      // CRASH_DETECTED.txt but not brenmoor_crash.log or crash_helper.
      if (std::regex_match(entry.path().filename().string(), matcher)) found.push_back(entry.path());
    }
    return found;
  }

  std::string Substitute(std::string text) {
    const std::string marker = "@DATA@";
    // Each round searches from the start again, so the loop ends only because the data folder's
    // path does not contain the marker.
    for (std::size_t at; (at = text.find(marker)) != std::string::npos;) text.replace(at, marker.size(), data_.string());
    return text;
  }

  TempFolder root_;
  fs::path bin_, program_data_, data_, helper_, syslog_path_;
  // Negative as long as no socket is open.
  int syslog_ = -1;
};

// Runs one row of the table: first how the process ended, then each record it should or should not
// have left.
TEST_P(CrashChildTest, EndsWithTheRightCodeAndLeavesItsRecords) {
  const ChildCase& c = GetParam();
  int status = 0;
  ASSERT_TRUE(RunHelper(c.args, status)) << "the crashing process hung";
  const std::string output = ReadFile(root_.path() / "stderr.txt");
  // The two kinds of ending need different macros, so the kind is asserted before the value is
  // read. A helper that failed to crash returns 65, and one that got a wrong option 64; both show
  // up here as a wrong ending.
  if (c.ending.by_signal) {
    ASSERT_TRUE(WIFSIGNALED(status)) << "exit " << WEXITSTATUS(status) << "\n" << output;
    EXPECT_EQ(WTERMSIG(status), c.ending.value);
  } else {
    ASSERT_TRUE(WIFEXITED(status)) << "signal " << WTERMSIG(status) << "\n" << output;
    EXPECT_EQ(WEXITSTATUS(status), c.ending.value) << output;
  }

  // Receiving empties the socket, so the text is fetched once and kept for all checks of this
  // case.
  const std::string system_log = ReceiveSystemLog();
  for (const FileCheck& check : c.files) {
    std::string content;
    if (check.where == "stderr") {
      content = output;
    } else if (check.where == "syslog") {
      content = system_log;
    } else {
      const auto found = Resolve(check.where);
      if (!check.exists) {
        // The message is only put together when the check fails, that is, when the list has an
        // entry; front() is not reached on an empty list.
        EXPECT_TRUE(found.empty()) << check.where << " should not exist: " << found.front();
        continue;
      }
      // More than one match fails too. For the cases with two crashing threads this shows that
      // only one dump was written.
      ASSERT_EQ(found.size(), 1u) << check.where;
      content = ReadFile(found.front());
      if (found.front().extension() == ".dmp") {
        // A dump holds registers and memory maps: the service's user only.
        EXPECT_EQ(fs::status(found.front()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write)
            << found.front();
      }
    }
    for (const auto& needle : check.contains) {
      EXPECT_TRUE(Contains(content, Substitute(needle))) << check.where << " lacks: " << needle << "\n" << content;
    }
    for (const auto& needle : check.once) {
      const std::string text = Substitute(needle);
      // The second search starts one character after the first hit, so even an overlapping repeat
      // would be noticed.
      const auto first = content.find(text);
      EXPECT_TRUE(first != std::string::npos && content.find(text, first + 1) == std::string::npos)
          << check.where << " should hold exactly one: " << needle << "\n" << content;
    }
    for (const auto& needle : check.absent) {
      EXPECT_FALSE(Contains(content, Substitute(needle))) << check.where << " has: " << needle << "\n" << content;
    }
  }
}

// The constants down to the case table hold strings that are set up at program start, in the order
// they are written. The table copies them, so they have to stay above it. This first pattern
// matches any entry of the dump folder, including a crash log placed there.
const FileCheck kNoDumps{"data/crash-dumps/*", {}, {}, false};
// The crash log has three possible places: the log folder, the helper's own folder and the dump
// folder. Each has its own check, so a case can rule out the ones that don't apply.
const FileCheck kNoDataCrashLog{"data/log/brenmoor_crash.log", {}, {}, false};
const FileCheck kNoBinCrashLog{"bin/brenmoor_crash.log", {}, {}, false};
const FileCheck kNoDumpFolderCrashLog{"data/crash-dumps/brenmoor_crash.log", {}, {}, false};
// The files of the early filter have CRASH in capitals, which sets them apart from what the final
// handlers write.
const FileCheck kNoEarlyFiles{"bin/*CRASH*", {}, {}, false};

const FileCheck kAbortDump{"data/crash-dumps/brenmoor_crash_*_abort.dmp",
                           {"BRENMOOR CRASH DUMP\nReason: abort\n", "BrenmoorHelperAbort", "Memory map", "crash_helper",
                            "End of dump\n"}};
// The text stops after the file name's colon, so moving code inside that source file doesn't break
// the check.
const FileCheck kAbortLogLine{"data/log/service_main.log",
                              {"] [FATAL] [service_main] [crash_protection.cpp:",
                               "] [ABORT] SIGABRT intercepted; generating minidump before exit\n"}};
// A dump for a signal has no reason in its file name. Address 0x10 and the write access come from
// the helper, which stores a number through its low address.
const FileCheck kSegfaultDump{"data/crash-dumps/brenmoor_crash_*.dmp",
                              {"Reason: SIGSEGV\n", "Signal: 11 (SIGSEGV)", "Fault address: 0x0000000000000010\n",
                               "Access: write\n", "Registers:\n", "BrenmoorHelperWriteToLowAddress",
                               "Memory map", "End of dump\n"}};
// String literals without a comma between them join into one needle and must appear as one
// unbroken piece; a comma starts a new needle, and those may appear anywhere in the file.
const FileCheck kSegfaultRecord{"data/log/brenmoor_crash.log",
                                {"] FATAL CRASH DETECTED!\nCrash dump created: @DATA@/crash-dumps/brenmoor_crash_",
                                 ".dmp\nException code: 0xb (ACCESS VIOLATION - Memory access error)\n"
                                 "  Write at address: 0x10\nException at address: 0x",
                                 "\n\n=== STACK TRACE ===\nFrame 0: 0x"}};
// A fault is logged as ERROR, while the abort line above is logged as FATAL.
const FileCheck kSegfaultLogLine{"data/log/service_main.log",
                                 {"] [ERROR] [service_main] [crash_protection.cpp:", "] FATAL CRASH DETECTED!\n"}};
const FileCheck kTerminateDump{"data/crash-dumps/brenmoor_crash_*_terminate.dmp",
                               {"Reason: terminate\n", "BrenmoorHelperThrow", "std::terminate()", "Memory map"}};

// An abort ends with code 3 and an unhandled exception with 4, but both end with 0 and leave no
// dump when the service is already stopping. A segmentation fault keeps its signal even then and
// only loses its records. The options in a row must be ones the helper knows, or it returns 64
// before any crash.
const ChildCase kChildCases[] = {
    {"Abort", {"abort"}, {false, 3}, {kAbortDump, kAbortLogLine, {"syslog", {"Brenmoor[", "]: [ABORT] SIGABRT"}}}},
    {"AbortWhileStopping", {"abort", "--stopping"}, {false, 0}, {kNoDumps, {"data/log/service_main.log", {}, {}, false}}},
    {"AbortWhileShuttingDown", {"abort", "--shutting-down"}, {false, 0}, {kNoDumps}},
    // The logger's ServiceMain file is held by a thread stuck in write():
    // a handler that went through the logger would wait forever.
    {"AbortWhileLoggerHoldsItsLock", {"abort", "--block-logger"}, {false, 3}, {kAbortDump}},
    // The second thread's abort must wait for the first one's exit code, not
    // fall back to the default action and end the process with SIGABRT.
    {"AbortOnTwoThreads", {"abort-two-threads"}, {false, 3}, {kAbortDump}},
    {"Terminate",
     {"terminate"},
     {false, 4},
     {{"data/log/brenmoor_crash.log",
       {"] TERMINATE HANDLER CALLED - Unhandled C++ exception!\nException: helper boom\n"}},
      {"data/log/service_main.log", {"] [ERROR] [service_main] [", "] TERMINATE HANDLER CALLED"}},
      kTerminateDump,
      {"syslog", {"]: TERMINATE HANDLER CALLED - Unhandled C++ exception!"}}}},
    {"TerminateWithoutException",
     {"terminate-plain"},
     {false, 4},
     {{"data/log/brenmoor_crash.log",
       {"] TERMINATE HANDLER CALLED - Unhandled C++ exception!\n"},
       {"Exception:", "Unknown exception type"}}}},
    {"TerminateWhileStopping", {"terminate", "--stopping"}, {false, 0}, {kNoDumps, kNoDataCrashLog}},
    {"TerminateWithoutFileLoggingUsesExecutableFolder",
     {"terminate", "--no-file-logging"},
     {false, 4},
     {{"bin/brenmoor_crash.log", {"TERMINATE HANDLER CALLED", "Exception: helper boom"}}, kNoDataCrashLog}},
    {"Segfault",
     {"segfault"},
     {true, SIGSEGV},
     {kSegfaultDump, kSegfaultRecord, kSegfaultLogLine, kNoEarlyFiles,
      {"data/crash-dumps/brenmoor_crash_*.dmp", {" main+0x", "__libc_start_main+0x"}},
      {"syslog", {"Brenmoor[", "]: [", "] FATAL CRASH DETECTED!\nCrash dump created: "}}}},
    {"SegfaultOnTwoThreads",
     {"segfault-two-threads"},
     {true, SIGSEGV},
     {kSegfaultDump, {"data/log/brenmoor_crash.log", {}, {}, true, {"FATAL CRASH DETECTED!"}}}},
    {"SegfaultWhileStopping",
     {"segfault", "--stopping"},
     {true, SIGSEGV},
     {kNoDumps, kNoDataCrashLog, {"syslog", {}, {"FATAL CRASH DETECTED!"}}}},
    {"SegfaultWhileLoggerHoldsItsLock", {"segfault", "--block-logger"}, {true, SIGSEGV}, {kSegfaultDump, kSegfaultRecord}},
    {"SegfaultWithoutFileLoggingUsesDumpFolder",
     {"segfault", "--no-file-logging"},
     {true, SIGSEGV},
     {{"data/crash-dumps/brenmoor_crash.log", {"FATAL CRASH DETECTED!"}}, kNoDataCrashLog}},
    {"SegfaultWithoutLogToFilesWritesNoCrashLog",
     {"segfault", "--no-file-logging", "--no-log-to-files"},
     {true, SIGSEGV},
     {kSegfaultDump, kNoDataCrashLog, kNoDumpFolderCrashLog, kNoBinCrashLog,
      {"syslog", {"FATAL CRASH DETECTED!"}}}},
    // Only the alternate signal stack lets the handler run at all here.
    {"StackOverflow",
     {"overflow"},
     {true, SIGSEGV},
     {{"data/crash-dumps/brenmoor_crash_*.dmp", {"Signal: 11 (SIGSEGV)", "BrenmoorHelperRecurse"}},
      {"data/log/brenmoor_crash.log", {"FATAL CRASH DETECTED!", "Exception code: 0xb (STACK OVERFLOW)"}}}},
    // Each thread needs a signal stack of its own; the main thread's is not
    // used by the others.
    {"StackOverflowOnAThread",
     {"overflow-on-thread"},
     {true, SIGSEGV},
     {{"data/crash-dumps/brenmoor_crash_*.dmp", {"Signal: 11 (SIGSEGV)", "BrenmoorHelperRecurse"}},
      {"data/log/brenmoor_crash.log", {"FATAL CRASH DETECTED!", "Exception code: 0xb (STACK OVERFLOW)"}}}},
    // The runtime gives each thread it starts its crash stack.
    {"StackOverflowOnARuntimeThread",
     {"overflow-on-runtime-thread"},
     {true, SIGSEGV},
     {{"data/crash-dumps/brenmoor_crash_*.dmp", {"Signal: 11 (SIGSEGV)", "BrenmoorHelperRecurse"}},
      {"data/log/brenmoor_crash.log", {"FATAL CRASH DETECTED!", "Exception code: 0xb (STACK OVERFLOW)"}}}},
    {"SegfaultWhileInstalling",
     {"early-segfault"},
     {true, SIGSEGV},
     {{"bin/CRASH_DETECTED.txt",
       {"\n=== CRASH at ", " ===\nException Code: 0x0000000B\nException Address: 0x", "Module: ", "crash_helper\n"}},
      {"bin/Brenmoor_CRASH_REPORT_*.txt",
       {"\n==================== BRENMOOR CRASH REPORT ====================\nTimestamp: ",
        "Exception Code: 0xb (ACCESS VIOLATION)\n  Write at address: 0x10\n"
        "  >>> NULL POINTER DEREFERENCE DETECTED! <<<\nException Address: 0x",
        "\nCrash Statistics:\n  Total Crashes: 1\n  Access Violations: 1\n  Stack Overflows: 0\n"
        "  C++ Exceptions: 0\n\nStack Trace:\n  [0] BrenmoorHelperWriteToLowAddress + 0x",
        "================================================================\n"}},
      {"bin/Brenmoor_ALL_CRASHES.log", {"BRENMOOR CRASH REPORT", "Total Crashes: 1"}},
      {"bin/Brenmoor_CRASH_*.dmp", {"Signal: 11 (SIGSEGV)", "BrenmoorHelperWriteToLowAddress"}},
      {"stderr", {"[CRASH] Report saved to: ", "BRENMOOR CRASH REPORT", "[CRASH] Minidump saved to: "}},
      {"syslog", {"BRENMOOR CRASH REPORT"}},
      kNoDumps}},
};

// Uses the row's name as the test's suffix, so names must be unique and made of letters and digits
// only.
INSTANTIATE_TEST_SUITE_P(Handlers, CrashChildTest, ::testing::ValuesIn(kChildCases),
                         [](const ::testing::TestParamInfo<ChildCase>& info) { return info.param.name; });

}  // namespace
}  // namespace Brenmoor::Crash
