/*
 * Starts real programs and checks what they receive: environment, working folder, descriptors,
 * signal state and session, and how their end or a failed start is reported. Many tests only need
 * a short-lived program's output or status. Where the state of a running child matters, a `cat`
 * blocked on a pipe is inspected through /proc and then let go by closing the pipe. The last tests
 * cover the environment helpers and writing to a broken pipe.
 */
#include "Platform/process/process.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <fstream>
#include <set>
#include <thread>

#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

// Each entry of /proc/<pid>/fd is named after a descriptor number. A set makes the comparison
// independent of the order in which the folder is listed. The iterator throws if the folder cannot
// be opened.
std::set<int> OpenDescriptors(pid_t pid) {
  std::set<int> fds;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    fds.insert(std::stoi(entry.path().filename().string()));
  }
  return fds;
}

// Gives the text after "key:", including the tab that follows it in /proc, or an empty string when
// the line or the process is missing. The colon belongs to the match, so a key that is only the
// beginning of a longer one does not match it.
std::string StatusLine(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return line.substr(key.size() + 1);
  }
  return {};
}

// Strips only leading blanks and tabs. If there is nothing else in the text, the search gives npos
// and the erase empties it.
std::string Trim(std::string text) {
  text.erase(0, text.find_first_not_of(" \t"));
  return text;
}

// A `cat` that waits on a pipe for its input, so that its state can be
// looked at from /proc while it runs. Closing `input` ends it.
struct WaitingChild {
  ChildProcess child;
  // Members are destroyed in reverse order, so the pipe is closed before the child object goes
  // away.
  UniqueFd input;
};

WaitingChild StartWaitingChild(SpawnOptions options = {}) {
  int ends[2];
  // Close-on-exec matters for the write end: if cat inherited it, cat would hold its own input
  // open and never see the end of it.
  EXPECT_EQ(::pipe2(ends, O_CLOEXEC), 0);
  UniqueFd read_end(ends[0]);
  WaitingChild waiting{{}, UniqueFd(ends[1])};
  // Only the number is handed over, so read_end has to stay open until SpawnProcess returns. After
  // that the child has its own copy.
  options.descriptors.push_back({STDIN_FILENO, read_end.get()});
  SpawnResult result = SpawnProcess("/bin/cat", options);
  EXPECT_TRUE(result.ok()) << result.detail;
  waiting.child = std::move(result.child);
  return waiting;
}

TEST(SpawnProcessTest, ChildGetsExactlyTheGivenEnvironmentAndFindsProgramsOnPath) {
  SpawnOptions options;
  // The list has no PATH entry, yet the bare name "env" must still be found.
  options.environment = std::vector<std::string>{"FIRST=1", "SECOND=two words"};
  options.capture_stdout = true;
  SpawnResult result = SpawnProcess("env", options);
  ASSERT_TRUE(result.ok()) << result.detail;
  // Output is read to its end before waiting; a child that fills the pipe would otherwise block in
  // its write and never exit.
  EXPECT_EQ(result.child.ReadStdoutToEnd(), "FIRST=1\nSECOND=two words\n");
  EXPECT_TRUE(result.child.Wait()->Succeeded());
}

TEST(SpawnProcessTest, ChildRunsInTheGivenWorkingFolder) {
  testing::TempFolder folder;
  SpawnOptions options;
  options.working_folder = folder.path();
  options.capture_stdout = true;
  SpawnResult result = SpawnProcess("/bin/pwd", options);
  ASSERT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(result.child.ReadStdoutToEnd(), folder.path().string() + "\n");
  result.child.Wait();
}

TEST(SpawnProcessTest, ReportsHowTheChildEnded) {
  struct Case {
    const char* script;
    bool exited;
    int code;
    int signal;
  };
  // Exactly one of code and signal carries meaning. In the last case the shell signals itself, so
  // exited is false, code stays 0 and signal is SIGTERM.
  const Case cases[] = {
      {"exit 0", true, 0, 0},
      {"exit 7", true, 7, 0},
      {"kill -TERM $$", false, 0, SIGTERM},
  };
  for (const auto& c : cases) {
    SpawnOptions options;
    options.arguments = {"-c", c.script};
    SpawnResult result = SpawnProcess("/bin/sh", options);
    ASSERT_TRUE(result.ok()) << result.detail;
    auto status = result.child.Wait();
    ASSERT_TRUE(status.has_value()) << c.script;
    EXPECT_EQ(status->exited, c.exited) << c.script;
    EXPECT_EQ(status->code, c.code) << c.script;
    EXPECT_EQ(status->signal, c.signal) << c.script;
    EXPECT_EQ(result.child.Wait()->code, c.code) << "a reaped child keeps its status";
  }
}

TEST(SpawnProcessTest, ChildHasOnlyTheDescriptorsItIsGiven) {
  // Neither this descriptor (no close-on-exec, as a library might open one)
  // nor any other of the parent's may reach the child.
  UniqueFd leak(::open("/dev/null", O_RDONLY));
  ASSERT_TRUE(leak);
  UniqueFd extra(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  SpawnOptions options;
  options.descriptors.push_back({5, extra.get()});
  WaitingChild waiting = StartWaitingChild(options);
  const pid_t pid = waiting.child.pid();

  // Before its exec the child already shows just these descriptors, and cat
  // may then hold a file of its own start-up open for a moment: look once it
  // is blocked reading its input (system call 0 on descriptor 0).
  const std::set<int> given = {0, 1, 2, 5};
  const auto blocked_reading_input = [pid] {
    // The file starts with the number of the current system call and its first argument in hex. A
    // process that is not blocked shows "running" instead, which fails the comparison, so the loop
    // below asks again.
    std::ifstream syscall("/proc/" + std::to_string(pid) + "/syscall");
    std::string number, descriptor;
    syscall >> number >> descriptor;
    return number == "0" && descriptor == "0x0";
  };
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // Passing the deadline is no failure in itself; the checks that follow then judge whatever state
  // the child is in.
  while (!blocked_reading_input() && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(OpenDescriptors(pid), given);
  EXPECT_TRUE(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/0").string().starts_with("pipe:"));
  // Outputs that are neither given nor captured are expected to lead to /dev/null instead of being
  // closed or inherited.
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
  EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");

  // This closes the last write end, so cat reads the end of its input and exits with 0.
  waiting.input.Reset();
  EXPECT_TRUE(waiting.child.Wait()->Succeeded());
}

TEST(SpawnProcessTest, DescriptorsThatSwapNumbersReachTheRightPlaces) {
  // The parent's 50 becomes the child's 51 and the other way round; placing
  // one must not overwrite the source of the other.
  auto make_pipe_with = [](const std::string& content, int number) {
    int ends[2];
    EXPECT_EQ(::pipe(ends), 0);
    // The few bytes fit into the pipe's buffer, so the write does not block although nobody reads
    // yet. Closing the write end afterwards lets the reader meet the end of the data.
    EXPECT_EQ(::write(ends[1], content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(ends[1]);
    EXPECT_EQ(::dup2(ends[0], number), number);
    ::close(ends[0]);
    return UniqueFd(number);
  };
  UniqueFd second = make_pipe_with("second", 50);
  UniqueFd first = make_pipe_with("first", 51);

  SpawnOptions options;
  options.arguments = {"-c", "cat /proc/self/fd/50 /proc/self/fd/51"};
  // The child's 50 comes from the parent's 51 ("first") and its 51 from the parent's 50
  // ("second"). Copying 51 over 50 directly would lose "second", and both numbers would then lead
  // to "first".
  options.descriptors = {{50, first.get()}, {51, second.get()}};
  options.capture_stdout = true;
  SpawnResult result = SpawnProcess("/bin/sh", options);
  ASSERT_TRUE(result.ok()) << result.detail;
  EXPECT_EQ(result.child.ReadStdoutToEnd(), "firstsecond");
  EXPECT_TRUE(result.child.Wait()->Succeeded());
}

TEST(SpawnProcessTest, ChildStartsWithDefaultSignalsWhateverTheParentSetUp) {
  // The service blocks its stop signals and ignores SIGPIPE.
  sigset_t stop, previous;
  // A blocked mask and an ignored signal both survive fork and exec, unlike handlers, which exec
  // resets. The child therefore has default settings only if the spawn restores them.
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &stop, &previous);
  struct sigaction ignore {}, old_pipe {};
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old_pipe);

  WaitingChild waiting = StartWaitingChild();
  const pid_t pid = waiting.child.pid();
  EXPECT_EQ(Trim(StatusLine(pid, "SigBlk")), "0000000000000000");
  // Of the standard signals none is ignored. (glibc's own two real-time
  // signals, 32 and 33, are its business: every glibc program sets them up
  // for itself at start.)
  const auto ignored = std::stoull(StatusLine(pid, "SigIgn"), nullptr, 16);
  // Bit n-1 of the mask stands for signal n, so 0x7FFFFFFF covers signals 1 to 31. SIGPIPE is 13;
  // left ignored, it would show up as 0x1000.
  EXPECT_EQ(ignored & 0x7FFFFFFFull, 0u) << StatusLine(pid, "SigIgn");

  ::sigaction(SIGPIPE, &old_pipe, nullptr);
  ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  // Ending the child by SIGTERM instead of closing its input also proves that the signal gets
  // through to it.
  EXPECT_TRUE(waiting.child.Signal(SIGTERM));
  auto status = waiting.child.Wait();
  EXPECT_EQ(status->signal, SIGTERM);
}

TEST(SpawnProcessTest, NewSessionDetachesTheChild) {
  for (bool new_session : {false, true}) {
    SpawnOptions options;
    options.new_session = new_session;
    WaitingChild waiting = StartWaitingChild(options);
    const pid_t pid = waiting.child.pid();
    if (new_session) {
      // The leader of a session has its own pid as session id. Without the option the child stays
      // in the session of the test, which getsid(0) returns.
      EXPECT_EQ(::getsid(pid), pid);
    } else {
      EXPECT_EQ(::getsid(pid), ::getsid(0));
    }
    waiting.input.Reset();
    waiting.child.Wait();
  }
}

TEST(SpawnProcessTest, FailuresAreReportedWithoutAChild) {
  UniqueFd some_fd(::open("/dev/null", O_RDONLY | O_CLOEXEC));
  struct Case {
    const char* name;
    std::filesystem::path program;
    SpawnOptions options;
    int error;
  };
  SpawnOptions missing_folder;
  missing_folder.working_folder = "/nonexistent/folder";
  SpawnOptions stdout_twice;
  stdout_twice.capture_stdout = true;
  // Capturing and the list both claim descriptor 1. The conflict has to be refused, not settled in
  // favour of one of them.
  stdout_twice.descriptors = {{STDOUT_FILENO, some_fd.get()}};
  SpawnOptions closed_source;
  // This case relies on descriptor 987 not being open in the test process.
  closed_source.descriptors = {{3, 987}};
  const Case cases[] = {
      {"missing program", "/nonexistent/program", {}, ENOENT},
      {"missing program on PATH", "brenmoor-no-such-program", {}, ENOENT},
      {"missing working folder", "/bin/true", missing_folder, ENOENT},
      {"standard output given twice", "/bin/true", stdout_twice, EINVAL},
      {"closed source descriptor", "/bin/true", closed_source, EBADF},
  };
  for (const auto& c : cases) {
    SpawnResult result = SpawnProcess(c.program, c.options);
    EXPECT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(result.error, c.error) << c.name;
    EXPECT_EQ(result.child.pid(), 0) << c.name;
    EXPECT_FALSE(result.detail.empty()) << c.name;
  }
}

TEST(ChildProcessTest, SignalsOnlyAChildNotYetReaped) {
  WaitingChild waiting = StartWaitingChild();
  // TryWait must return without blocking here, because cat only ends once its input is closed on
  // the next line.
  EXPECT_FALSE(waiting.child.TryWait().has_value()) << "still running";
  waiting.input.Reset();
  ASSERT_TRUE(waiting.child.Wait().has_value());
  // Its pid may belong to another process by now.
  EXPECT_FALSE(waiting.child.Signal(SIGTERM));
  // An empty ChildProcess has no process to signal. Its pid is 0, and kill() with pid 0 would
  // reach the caller's whole process group, this test included.
  EXPECT_FALSE(ChildProcess().Signal(SIGTERM));
}

TEST(EnvironmentTest, SetEnvironmentValueReplacesEveryEntryOfTheName) {
  std::vector<std::string> environment = {"PATH=/bin", "PATHEXT=.x", "HOME=/root", "PATH=/old"};
  SetEnvironmentValue(environment, "PATH", "/usr/bin");
  // Both PATH entries are gone and the new one stands at the end. PATHEXT stays, since the name
  // has to match up to the equals sign.
  EXPECT_EQ(environment, (std::vector<std::string>{"PATHEXT=.x", "HOME=/root", "PATH=/usr/bin"}));
  SetEnvironmentValue(environment, "NEW", "");
  // An empty value leaves the variable set but empty, which is not the same as removing it.
  EXPECT_EQ(environment.back(), "NEW=");
}

TEST(EnvironmentTest, CurrentEnvironmentHoldsThisProcessesVariables) {
  ::setenv("BRENMOOR_PROCESS_TEST", "value=with=equals", 1);
  auto environment = CurrentEnvironment();
  EXPECT_NE(std::find(environment.begin(), environment.end(), "BRENMOOR_PROCESS_TEST=value=with=equals"),
            environment.end());
  ::unsetenv("BRENMOOR_PROCESS_TEST");
}

TEST(BrokenPipeTest, WriteToClosedPipeFailsInsteadOfEndingTheProcess) {
  // With the default action, the write below would raise SIGPIPE and end the test process before
  // it could return -1.
  ASSERT_TRUE(IgnoreBrokenPipeSignal());
  int ends[2];
  ASSERT_EQ(::pipe(ends), 0);
  ::close(ends[0]);
  // Cleared so that a value left by an earlier call cannot satisfy the EPIPE check.
  errno = 0;
  EXPECT_EQ(::write(ends[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(ends[1]);
}

}  // namespace
}  // namespace brenmoor::platform
