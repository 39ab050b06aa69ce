#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>
#include <algorithm>

#include <chrono>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "Platform/process/process.h"
#include "Platform/service_control/service_control.h"
#include "Platform/service_control/service_status_file.h"
#include "tests/http_server/http_client.h"
#include "tests/service_host/log_lines.h"
#include "tests/support/eventually.h"
#include "tests/support/run_program.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

using brenmoor::platform::ServiceControlManager;
using brenmoor::platform::ServiceState;
using brenmoor::platform::ServiceStatus;
using brenmoor::testing::ContainsInOrder;
using brenmoor::testing::LogMessages;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempDataFolder;
using brenmoor::testing::WriteFile;

constexpr const char* kServiceName = "BrenmoorService";

// This process's environment for the service run in the foreground by
// hand, its console quiet but for its own lines, plus `extra`.
auto ForegroundEnvironment(const std::vector<std::pair<std::string, std::string>>& extra) {
  auto environment = brenmoor::platform::CurrentEnvironment();
  brenmoor::platform::SetEnvironmentValue(environment, "BRENMOOR_SERVICE_NAME", kServiceName);
  brenmoor::platform::SetEnvironmentValue(environment, "BRENMOOR_FOREGROUND", "1");
  brenmoor::platform::SetEnvironmentValue(environment, "DEV_VERBOSE_CONSOLE", "");
  for (const auto& [name, value] : extra) brenmoor::platform::SetEnvironmentValue(environment, name, value);
  return environment;
}

// Another program's listener on 127.0.0.1:`port`, for as long as it lives.
class TakenPort {
 public:
  explicit TakenPort(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Connections of an earlier run may still wait out TIME_WAIT on it.
    const int on = 1;
    if (fd_ >= 0) ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof(on));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    taken_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0 &&
             ::listen(fd_, 4) == 0;
  }
  ~TakenPort() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool taken() const { return taken_; }

 private:
  int fd_ = -1;
  bool taken_ = false;
};

// The first port of the page's range, from `from` on, that nobody listens
// on now: the one the service will serve. Other programs of the machine (or
// of the tests' namespace) may hold 8123 and more.
int FirstFreePagePort(int from = 8123) {
  for (int port = from; port <= 8140; ++port) {
    if (TakenPort(port).taken()) return port;
  }
  return 0;
}

// Runs the service program by hand in a temporary data folder, as a user
// would, and makes sure no service it started outlives the test.
class ServiceProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  }

  void TearDown() override {
    ServiceStatus status;
    if (Query(status) && status.pid > 0 && status.state != ServiceState::Stopped) {
      ::kill(status.pid, SIGKILL);
      // Until it has ended it holds its page port, which the next test
      // would find taken and then free.
      EXPECT_TRUE(brenmoor::testing::Eventually([&] { return Ended(status.pid); }, std::chrono::seconds(60)));
    }
  }

  // Gone, or only waiting for its parent to reap it (the service run by
  // hand is no child of the test's). Its first thread waits so while the
  // others still end, holding its files and sockets: all of them ended.
  static bool Ended(int pid) {
    const std::filesystem::path process = "/proc/" + std::to_string(pid);
    const std::string stat = ReadFile(process / "stat");
    const auto end_of_name = stat.rfind(')');
    if (end_of_name == std::string::npos) return true;
    std::error_code error;
    const auto threads = std::distance(std::filesystem::directory_iterator(process / "task", error),
                                       std::filesystem::directory_iterator());
    return stat.compare(end_of_name, 3, ") Z") == 0 && threads <= 1;
  }

  // Runs the program by hand; it installs and starts the service, prints
  // what it did into `printed` and exits.
  int RunByHand(std::string* printed = nullptr) {
    brenmoor::platform::SpawnOptions options;
    auto environment = brenmoor::platform::CurrentEnvironment();
    brenmoor::platform::SetEnvironmentValue(environment, "DEV_VERBOSE_CONSOLE", "");
    options.environment = environment;
    options.capture_stdout = true;
    auto spawned = brenmoor::platform::SpawnProcess(program_, options);
    EXPECT_TRUE(spawned.ok()) << spawned.detail;
    const std::string output = spawned.child.ReadStdoutToEnd();
    if (printed != nullptr) *printed = output;
    const auto status = spawned.child.Wait();
    return status && status->exited ? status->code : -1000;
  }

  bool Query(ServiceStatus& status) {
    ServiceControlManager manager;
    return manager.QueryServiceStatus(kServiceName, status).ok();
  }

  // Polls the service's state until it is `state`; false after `limit`.
  bool WaitForState(ServiceState state, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    ServiceStatus status;
    while (std::chrono::steady_clock::now() < deadline) {
      if (Query(status) && status.state == state) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
  }

  std::filesystem::path Log(const char* component) const {
    return data_.data_folder() / "log" / (std::string(component) + ".log");
  }

  TempDataFolder data_;
  std::filesystem::path program_ = BRENMOOR_SERVICE_PROGRAM;
};

TEST_F(ServiceProgramTest, RunByHandInstallsStartsAndStopsOnTerminate) {
  const int page_port = FirstFreePagePort();
  std::string printed;
  ASSERT_EQ(RunByHand(&printed), 0);

  ServiceStatus status;
  ASSERT_TRUE(Query(status));
  ASSERT_EQ(status.state, ServiceState::Running);
  ASSERT_GT(status.pid, 0);
  const std::string pid = std::to_string(status.pid);
  EXPECT_EQ(printed, "BrenmoorService installed and started (pid " + pid + ").\n" +
                         "  Data folder: " + data_.data_folder().string() + "\n" +
                         "  Log:         " + (data_.data_folder() / "log" / "service_main.log").string() + "\n" +
                         "  Page:        http://127.0.0.1:" + std::to_string(page_port) + "/\n" +
                         "  To stop it:  kill " + pid + "\n");
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"StartServiceCtrlDispatcher failed: ", "Service installed successfully",
                               "ServiceMain started", "Service is running", "Worker thread started"}))
      << ReadFile(Log("service_engine"));
  // Running is reported before the health engine has started; only a stop
  // after its start has models to save.
  ASSERT_TRUE(brenmoor::testing::Eventually(
      [&] { return ContainsInOrder(LogMessages(Log("service_main")), {"[CHE] CHE Engine started successfully"}); },
      std::chrono::seconds(60)))
      << ReadFile(Log("service_main"));

  ASSERT_EQ(::kill(status.pid, SIGTERM), 0);
  ASSERT_TRUE(WaitForState(ServiceState::Stopped, std::chrono::seconds(60)));

  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_main")),
                              {"Service is running. Press Ctrl+C to stop.",
                               "StopServices requested; beginning shutdown sequence...", "Stopping HTTP server...",
                               "HTTP server stopped", "Stopping CHE and saving neural models...",
                               "CHE stopped and models saved successfully.", "Database shutdown complete.",
                               "StopServices completed."}))
      << ReadFile(Log("service_main"));
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"SERVICE_CONTROL_STOP received", "Worker thread stopped", "Service stopped"}))
      << ReadFile(Log("service_engine"));
  EXPECT_FALSE(ContainsInOrder(LogMessages(Log("service_main")), {"[LHM] Not available"}));
  EXPECT_EQ(ReadFile(data_.data_folder() / "config" / "brenmoor.conf").rfind("# Brenmoor configuration file", 0),
            0u);
}

// The address after "Page:" in what the program printed; empty when none.
std::optional<int> PrintedPagePort(const std::string& printed) {
  static const std::regex kPage(R"(Page:\s+http://127\.0\.0\.1:(\d+)/\n)");
  std::smatch match;
  if (!std::regex_search(printed, match, kPage)) return std::nullopt;
  return std::stoi(match[1].str());
}

// Whether the page is what `port` serves: the first-run page or the UI's.
bool ServesThePage(int port) {
  const auto reply = brenmoor::testing::Exchange(port, brenmoor::testing::BuildRequest("GET", "/", port));
  return reply.status == 200 && reply.body.find("<title>Brenmoor") != std::string::npos;
}

TEST_F(ServiceProgramTest, RunByHandPrintsThePortItServesWhenTheFirstIsTaken) {
  const int first_free = FirstFreePagePort();
  const TakenPort first(first_free);
  ASSERT_TRUE(first.taken());
  const int next_free = FirstFreePagePort(first_free + 1);
  std::string printed;
  ASSERT_EQ(RunByHand(&printed), 0);
  const auto port = PrintedPagePort(printed);
  ASSERT_TRUE(port.has_value()) << printed;
  EXPECT_EQ(*port, next_free) << printed;
  EXPECT_TRUE(ServesThePage(*port)) << printed;
}

// Runs the program as `make run` does: started as the service, in the
// foreground (BRENMOOR_FOREGROUND), its output a pipe read line by line, with
// a fresh data folder and the default configuration.
class ForegroundRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_.pid() > 0 && !child_.TryWait()) {
      child_.Signal(SIGKILL);
      child_.Wait();
    }
    if (read_end_ >= 0) ::close(read_end_);
  }

  void Start() {
    int pipe_ends[2];
    ASSERT_EQ(::pipe2(pipe_ends, O_CLOEXEC), 0);
    read_end_ = pipe_ends[0];
    brenmoor::platform::SpawnOptions options;
    auto environment = ForegroundEnvironment({});
    options.environment = environment;
    options.descriptors = {{STDOUT_FILENO, pipe_ends[1]}};
    auto spawned = brenmoor::platform::SpawnProcess(program_, options);
    ::close(pipe_ends[1]);
    ASSERT_TRUE(spawned.ok()) << spawned.detail;
    child_ = std::move(spawned.child);
  }

  // Reads the console until `line_start` begins a line or `limit` passes;
  // false when it did not come.
  bool ReadUntilLine(const std::string& line_start, std::chrono::seconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!HasLine(line_start)) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      pollfd ready{read_end_, POLLIN, 0};
      if (::poll(&ready, 1, static_cast<int>(left.count())) <= 0) continue;
      char buffer[4096];
      const ssize_t got = ::read(read_end_, buffer, sizeof(buffer));
      if (got <= 0) return HasLine(line_start);
      console_.append(buffer, static_cast<std::size_t>(got));
    }
    return true;
  }

  bool HasLine(const std::string& line_start) const {
    return console_.rfind(line_start, 0) == 0 || console_.find("\n" + line_start) != std::string::npos;
  }

  std::vector<std::string> ConsoleLines() const {
    std::vector<std::string> lines;
    std::istringstream in(console_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  brenmoor::testing::TempDataFolder data_;
  std::filesystem::path program_ = BRENMOOR_SERVICE_PROGRAM;
  brenmoor::platform::ChildProcess child_;
  int read_end_ = -1;
  std::string console_;
};

TEST_F(ForegroundRunTest, PrintsItsOwnStartAndStopLinesAndNoLogLines) {
  struct Case {
    const char* name;
    bool first_free_port_taken;
  };
  const Case cases[] = {{"first free port served", false}, {"first free port taken", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(data_.data_folder());
    console_.clear();
    std::optional<TakenPort> taken;
    if (c.first_free_port_taken) {
      taken.emplace(FirstFreePagePort());
      ASSERT_TRUE(taken->taken());
    }
    const int port = FirstFreePagePort();
    Start();
    ASSERT_TRUE(ReadUntilLine("  To stop it:", std::chrono::seconds(60))) << console_;
    const std::string pid = std::to_string(child_.pid());
    const std::string data = data_.data_folder().string();
    const std::string expected_start = "Brenmoor is running (pid " + pid + ").\n" + "  Data folder: " + data + "\n" +
                                       "  Logs:        " + data + "/log (warnings and errors go there, not to this console)\n" +
                                       "  Page:        http://127.0.0.1:" + std::to_string(port) + "/\n" +
                                       "  First run:   the page first asks for the company and user names of this "
                                       "machine\n" +
                                       "  To stop it:  Ctrl+C (or kill " + pid + ")\n";
    const std::size_t at = console_.find("Brenmoor is running");
    ASSERT_NE(at, std::string::npos) << console_;
    EXPECT_EQ(console_.substr(at, expected_start.size()), expected_start) << console_;
    EXPECT_TRUE(ServesThePage(port));
    // The engine's thread writes its first DEBUG line as it starts, which on
    // a loaded machine can come after the console's last start line: the
    // stop waits for it, so that the file is known to take DEBUG lines.
    const std::filesystem::path engine_log_file = data_.data_folder() / "log" / "che_engine.log";
    const auto engine_debug = [&] { return ReadFile(engine_log_file).find("] [DEBUG] [che_engine]") != std::string::npos; };
    for (int i = 0; i < 1200 && !engine_debug(); ++i) ::usleep(50000);

    ASSERT_TRUE(child_.Signal(SIGINT));
    ASSERT_TRUE(ReadUntilLine("Brenmoor stopped.", std::chrono::seconds(60))) << console_;
    const auto status = child_.Wait();
    ASSERT_TRUE(status && status->exited) << console_;
    EXPECT_EQ(status->code, 0);

    // The lines above and the two of the stop, nothing else: the log's lines,
    // warnings included, go to its files.
    const std::vector<std::string> own = {"Brenmoor is running", "  Data folder:", "  Logs:", "  Page:",
                                          "  First run:", "  To stop it:", "Brenmoor is stopping",
                                          "Brenmoor stopped."};
    for (const std::string& line : ConsoleLines()) {
      const bool ours = std::any_of(own.begin(), own.end(), [&](const std::string& s) { return line.rfind(s, 0) == 0; });
      EXPECT_TRUE(ours) << line;
    }
    EXPECT_TRUE(engine_debug());
    ::close(read_end_);
    read_end_ = -1;
  }
}

std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The session rows of the service's database: the termination type of each.
std::vector<std::string> SessionEnds(const std::filesystem::path& database) {
  std::vector<std::string> ends;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(database.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT IFNULL(termination_type, '') FROM machine_sessions ORDER BY session_id", -1,
                           &statement, nullptr) == SQLITE_OK) {
      while (sqlite3_step(statement) == SQLITE_ROW) {
        ends.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(statement, 0)));
      }
    }
    sqlite3_finalize(statement);
  }
  sqlite3_close(db);
  return ends;
}

// The terminal of a foreground run closes (SIGHUP): the service stops as it
// does on Ctrl+C, with its two stop lines, its session ended NORMAL and its
// models saved, and exits 0.
TEST_F(ForegroundRunTest, AClosedTerminalStopsTheServiceAsCtrlCDoes) {
  WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  Start();
  ASSERT_TRUE(ReadUntilLine("  To stop it:", std::chrono::seconds(60))) << console_;
  // The page can listen before the health engine has started; only a stop
  // after its start has models to save.
  const auto main_log = data_.data_folder() / "log" / "service_main.log";
  ASSERT_TRUE(brenmoor::testing::Eventually(
      [&] { return ContainsInOrder(LogMessages(main_log), {"[CHE] CHE Engine started successfully"}); },
      std::chrono::seconds(60)));
  ASSERT_TRUE(child_.Signal(SIGHUP));
  ASSERT_TRUE(ReadUntilLine("Brenmoor stopped.", std::chrono::seconds(60))) << console_;
  const auto status = child_.Wait();
  ASSERT_TRUE(status && status->exited) << console_;
  EXPECT_EQ(status->code, 0);
  EXPECT_TRUE(HasLine("Brenmoor is stopping (saving what it learned)...")) << console_;
  EXPECT_TRUE(ContainsInOrder(LogMessages(main_log),
                              {"StopServices requested; beginning shutdown sequence...",
                               "CHE stopped and models saved successfully.", "Database shutdown complete.",
                               "StopServices completed."}));
  EXPECT_EQ(SessionEnds(data_.data_folder() / "database" / "brenmoor.db"), (std::vector<std::string>{"NORMAL"}));
}

// A stop signal that comes while the program is still starting, before its
// main, where the libraries' initialisers take seconds on a busy machine
// (a restart soon after a start, a reboot soon after boot): the service
// takes it as the stop it is, says so in its log and exits 0, instead of
// being ended by the signal and losing its stop. The start is held there
// by a library the dynamic loader runs first, so the moment is known.
TEST(EarlyStopSignalTest, AStopSignalBeforeMainIsAStopDuringStartUp) {
  struct Case {
    const char* name;
    int signal;
  };
  const Case cases[] = {{"SIGTERM", SIGTERM}, {"SIGINT (Ctrl+C)", SIGINT}, {"SIGHUP (terminal closed)", SIGHUP}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    brenmoor::testing::TempDataFolder data;
    WriteFile(data.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
    const auto console_path = data.program_data() / "console.txt";
    const int console = ::open(console_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ASSERT_GE(console, 0);
    int held[2];
    int go_on[2];
    ASSERT_EQ(::pipe2(held, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(go_on, O_CLOEXEC), 0);
    brenmoor::platform::SpawnOptions options;
    auto environment = ForegroundEnvironment({{"BRENMOOR_GRPC_ADDRESS", "127.0.0.1:0"}});
    brenmoor::platform::SetEnvironmentValue(environment, "LD_PRELOAD", START_HOLD_LIBRARY);
    brenmoor::platform::SetEnvironmentValue(environment, "BRENMOOR_TEST_HOLD_START", "1");
    options.environment = environment;
    options.descriptors = {{STDOUT_FILENO, console}, {3, held[1]}, {4, go_on[0]}};
    auto spawned = brenmoor::platform::SpawnProcess(BRENMOOR_SERVICE_PROGRAM, options);
    ::close(console);
    ::close(held[1]);
    ::close(go_on[0]);
    ASSERT_TRUE(spawned.ok()) << spawned.detail;
    brenmoor::platform::ChildProcess& child = spawned.child;

    char byte = 0;
    const bool reached = ::read(held[0], &byte, 1) == 1;
    ::close(held[0]);
    EXPECT_TRUE(reached) << "the start was not held before main";
    if (reached) EXPECT_TRUE(child.Signal(c.signal));
    ::close(go_on[1]);

    std::optional<brenmoor::platform::ExitStatus> status;
    const bool ended =
        brenmoor::testing::Eventually([&] { return (status = child.TryWait()).has_value(); }, std::chrono::seconds(120),
                                      std::chrono::milliseconds(50));
    if (!ended) {
      child.Signal(SIGKILL);
      child.Wait();
    }
    ASSERT_TRUE(ended) << "the service did not stop";
    ASSERT_TRUE(status->exited) << "ended by signal " << status->signal;
    EXPECT_EQ(status->code, 0);
    const auto messages = LogMessages(data.data_folder() / "log" / "service_main.log");
    EXPECT_TRUE(std::any_of(messages.begin(), messages.end(), [](const std::string& message) {
      return message.rfind("Stop requested during start-up; not starting ", 0) == 0;
    })) << ReadFile(data.data_folder() / "log" / "service_main.log");
    const std::string printed = ReadFile(console_path);
    const std::string last_line = "Brenmoor stopped.\n";
    EXPECT_TRUE(printed.size() >= last_line.size() &&
                printed.compare(printed.size() - last_line.size(), last_line.size(), last_line) == 0)
        << printed;
  }
}

// A run by hand that cannot start the service fails: it says why on
// standard error and exits with 1, not 0.
TEST_F(ServiceProgramTest, RunByHandThatCannotStartTheServiceFailsWithItsReason) {
  const auto not_a_folder = data_.program_data() / "not-a-folder";
  WriteFile(not_a_folder, "x");
  struct Case {
    const char* name;
    const char* variable;
    std::string error;
  };
  const Case cases[] = {
      {"no data folder", "ProgramData",
       "BrenmoorService does not run: its data folder " + (not_a_folder / "Brenmoor").string() +
           " cannot be made: Not a directory\n"},
      {"no runtime folder", "BRENMOOR_RUN_DIR",
       "BrenmoorService was installed but does not run: it cannot be started: cannot lock " +
           (not_a_folder / "services" / "BrenmoorService.status").string() +
           ": Not a directory; its log may say more.\n  Data folder: " + data_.data_folder().string() +
           "\n  Log:         " + Log("service_main").string() + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = brenmoor::testing::RunProgram(
        program_, {}, {{c.variable, not_a_folder.string()}, {"DEV_VERBOSE_CONSOLE", ""}});
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, c.error);
  }
}

// Run in the foreground as `make run` does, without a data folder it can
// make, the service fails at once with the reason instead of running on
// without its history and its log.
TEST_F(ServiceProgramTest, ForegroundRunWithoutItsDataFolderFailsWithItsReason) {
  const auto not_a_folder = data_.program_data() / "not-a-folder";
  WriteFile(not_a_folder, "x");
  const auto run = brenmoor::testing::RunProgram(program_, {},
                                                 {{"ProgramData", not_a_folder.string()},
                                                  {"BRENMOOR_SERVICE_NAME", kServiceName},
                                                  {"BRENMOOR_FOREGROUND", "1"},
                                                  {"DEV_VERBOSE_CONSOLE", ""}});
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_EQ(run.out, "");
  EXPECT_EQ(run.err, "BrenmoorService does not run: its data folder " + (not_a_folder / "Brenmoor").string() +
                         " cannot be made: Not a directory\n");
}

// A data folder that exists but takes no file (here a read-only mount, in a
// mount namespace of the test's own): run by hand or in the foreground, the
// service says why on standard error and fails, instead of running on
// without its log, its history and its models.
TEST_F(ServiceProgramTest, ADataFolderThatCannotBeWrittenFailsWithItsReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const std::string folder = data_.data_folder().string();
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> environment;
  };
  const Case cases[] = {
      {"by hand", {{"DEV_VERBOSE_CONSOLE", ""}}},
      {"in the foreground",
       {{"BRENMOOR_SERVICE_NAME", kServiceName}, {"BRENMOOR_FOREGROUND", "1"}, {"DEV_VERBOSE_CONSOLE", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto run = brenmoor::testing::RunProgram(
        "/usr/bin/unshare",
        {"--mount", "--propagation", "private", "sh", "-c", "mount --bind -o ro \"$0\" \"$0\" && exec \"$1\"",
         folder, program_.string()},
        c.environment);
    EXPECT_EQ(run.exit_code, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(run.err, "BrenmoorService does not run: its data folder " + folder +
                           " cannot be written: Read-only file system\n");
  }
  ServiceStatus status;
  EXPECT_FALSE(Query(status) && status.state == ServiceState::Running);
}

// A log folder that takes no file (a read-only mount) while the data folder
// does: the service runs on, keeping its database and models, and says so on
// standard error and on its console banner instead of running on in
// silence; it stops as usual.
TEST_F(ServiceProgramTest, ALogFolderThatCannotBeWrittenIsSaidAndTheServiceRunsOn) {
  if (::geteuid() != 0) GTEST_SKIP() << "a mount namespace needs root";
  const auto log = data_.data_folder() / "log";
  std::filesystem::create_directories(log);
  const auto console = data_.program_data() / "console.txt";
  // The service in the background of a shell of the namespace, stopped once
  // its banner is out (the banner comes once its page listens).
  const std::string script =
      "mount --bind -o ro \"$0\" \"$0\" || exit 99\n"
      ": >\"$2\"\n"
      "\"$1\" >>\"$2\" &\n"
      "service=$!\n"
      "tries=0\n"
      "until grep -q 'To stop it' \"$2\"; do\n"
      "  tries=$((tries + 1)); [ $tries -gt 1800 ] && break\n"
      "  kill -0 $service 2>/dev/null || break\n"
      "  sleep 0.1\n"
      "done\n"
      "kill -TERM $service\n"
      "wait $service\n"
      "status=$?\n"
      "cat \"$2\"\n"
      "exit $status\n";
  const auto run = brenmoor::testing::RunProgram(
      "/usr/bin/unshare",
      {"--mount", "--propagation", "private", "sh", "-c", script, log.string(), program_.string(), console.string()},
      {{"BRENMOOR_SERVICE_NAME", kServiceName}, {"BRENMOOR_FOREGROUND", "1"}, {"DEV_VERBOSE_CONSOLE", ""}});
  EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
  // The line about the log folder, once; what else the service says there
  // (a port another program holds) is no matter of this test.
  const std::string said = "BrenmoorService: its log folder " + log.string() +
                           " cannot be written: Read-only file system; it runs on without log files (warnings and "
                           "errors go to the system log)";
  const auto lines = Lines(run.err);
  EXPECT_EQ(std::count(lines.begin(), lines.end(), said), 1) << run.err;
  EXPECT_NE(run.out.find("  Logs:        none: " + log.string() +
                         " cannot be written (Read-only file system); warnings and errors go to the system log\n"),
            std::string::npos)
      << run.out;
  EXPECT_NE(run.out.find("Brenmoor stopped.\n"), std::string::npos) << run.out;
}

// The programs copied into a folder of their own, run in the foreground as
// `make run` does from a working folder of its own, with its two outputs in
// files: where the service looks for its sensor service and where that one
// runs is then known, and nothing lands in the build's folder.
class PlacedProgramTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (child_.pid() > 0 && !child_.TryWait()) {
      child_.Signal(SIGKILL);
      child_.Wait();
    }
  }

  void Place(bool with_sensor_service) {
    std::filesystem::copy_file(BRENMOOR_SERVICE_PROGRAM, programs_.path() / "BrenmoorService");
    // The page's folder beside it: without one the API has no bridge.
    std::filesystem::copy(std::filesystem::path(BRENMOOR_SERVICE_PROGRAM).parent_path() / "ui", programs_.path() / "ui",
                          std::filesystem::copy_options::recursive);
    if (with_sensor_service) {
      std::filesystem::copy_file(BRENMOOR_SENSOR_PROGRAM, programs_.path() / "BrenmoorLHMService");
    }
  }

  void Start(const std::vector<std::pair<std::string, std::string>>& variables) {
    const int out = ::open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    const int err = ::open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    brenmoor::platform::SpawnOptions options;
    auto environment = ForegroundEnvironment({{"BRENMOOR_GRPC_ADDRESS", "127.0.0.1:0"}});
    for (const auto& [name, value] : variables) brenmoor::platform::SetEnvironmentValue(environment, name, value);
    options.environment = environment;
    options.working_folder = working_.path();
    options.descriptors = {{STDOUT_FILENO, out}, {STDERR_FILENO, err}};
    auto spawned = brenmoor::platform::SpawnProcess(programs_.path() / "BrenmoorService", options);
    ::close(out);
    ::close(err);
    ASSERT_TRUE(spawned.ok()) << spawned.detail;
    child_ = std::move(spawned.child);
  }

  // How the program ended; empty when it still ran after `limit` (it is
  // then killed).
  std::optional<brenmoor::platform::ExitStatus> AwaitEnd(std::chrono::seconds limit) {
    std::optional<brenmoor::platform::ExitStatus> status;
    if (!brenmoor::testing::Eventually([&] { return (status = child_.TryWait()).has_value(); }, limit,
                                       std::chrono::milliseconds(50))) {
      child_.Signal(SIGKILL);
      child_.Wait();
      return std::nullopt;
    }
    return status;
  }

  std::string Out() const { return ReadFile(out_path_); }
  std::string Err() const { return ReadFile(err_path_); }

  brenmoor::testing::TempDataFolder data_;
  brenmoor::testing::TempFolder programs_;
  brenmoor::testing::TempFolder working_;
  brenmoor::testing::TempFolder outputs_;
  std::filesystem::path out_path_ = outputs_.path() / "out";
  std::filesystem::path err_path_ = outputs_.path() / "err";
  brenmoor::platform::ChildProcess child_;
};

// Without its sensor service the service cannot do its work: once the grace
// period is over it says on standard error which sensor service it waited
// for and where it looked, stops as usual and exits 1, not 0; its status
// file keeps the same status and reason.
TEST_F(PlacedProgramTest, ASensorServiceThatNeverComesEndsTheRunWithItsReason) {
  Place(/*with_sensor_service=*/false);
  WriteFile(data_.data_folder() / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  Start({});
  const auto status = AwaitEnd(std::chrono::seconds(120));
  ASSERT_TRUE(status.has_value()) << "the service did not stop by itself\n" << Out() << Err();
  ASSERT_TRUE(status->exited) << "ended by signal " << status->signal;
  EXPECT_EQ(status->code, 1);
  const std::filesystem::path programs = std::filesystem::canonical(programs_.path());
  const std::filesystem::path working = std::filesystem::canonical(working_.path());
  const std::filesystem::path apps = programs.parent_path().parent_path().parent_path() / "apps" / "lhm-service" / "bin";
  const std::string why = "the sensor service was not ready within 25 s (BrenmoorLHMService was not found; looked for " +
                          (programs / "LHM" / "BrenmoorLHMService").string() + ", " +
                          (programs / "BrenmoorLHMService").string() + ", " +
                          (working / "LHM" / "BrenmoorLHMService").string() + ", " +
                          (working / "BrenmoorLHMService").string() + ", " +
                          (apps / "Debug" / "net8.0" / "BrenmoorLHMService").string() + ", " +
                          (apps / "Release" / "net8.0" / "BrenmoorLHMService").string() + ")";
  EXPECT_EQ(Err(), "BrenmoorService stops: " + why + "\n");
  // Its last report, which a query reads once the process is gone.
  brenmoor::platform::ServiceStatusRecord recorded;
  ASSERT_EQ(brenmoor::platform::ReadServiceStatusFile(
                brenmoor::platform::ServiceStatusFile(data_.run_folder(), kServiceName), recorded),
            brenmoor::platform::StatusFileRead::Found);
  EXPECT_EQ(recorded.status.state, ServiceState::Stopped);
  EXPECT_EQ(recorded.status.exit_code, 1u);
  EXPECT_EQ(recorded.status.reason, why);
  const std::string out = Out();
  const std::string last_line = "Brenmoor stopped.\n";
  EXPECT_TRUE(out.size() >= last_line.size() && out.compare(out.size() - last_line.size(), last_line.size(), last_line) == 0)
      << out;
  EXPECT_TRUE(ContainsInOrder(LogMessages(data_.data_folder() / "log" / "service_main.log"),
                              {"[LHM] Not available after startup grace period; stopping to enforce coupling.",
                               "CHE stopped and models saved successfully.", "StopServices completed."}));
}

// A relative ProgramData and BRENMOOR_RUN_DIR mean the same folders to the
// service and to its sensor service, which runs in the program's folder:
// they meet on the pipe, and nothing is written beside the programs.
TEST_F(PlacedProgramTest, RelativeFoldersAreTheSameForTheServiceAndItsSensorService) {
  Place(/*with_sensor_service=*/true);
  const std::filesystem::path working = std::filesystem::canonical(working_.path());
  WriteFile(working / "data" / "Brenmoor" / "config" / "brenmoor.conf", "LOG_LEVEL=INFO\n");
  Start({{"ProgramData", "data"}, {"BRENMOOR_RUN_DIR", "run"}});
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return Out().find("  To stop it:") != std::string::npos; },
                                            std::chrono::seconds(60)))
      << Out() << Err();
  const std::string out = Out();
  EXPECT_NE(out.find("  Data folder: " + (working / "data" / "Brenmoor").string() + "\n"), std::string::npos) << out;
  const auto port = PrintedPagePort(out);
  ASSERT_TRUE(port.has_value()) << out;

  // Ready once the client has met the sensor service on its socket.
  const auto ready = [&] {
    const auto reply = brenmoor::testing::Exchange(*port, brenmoor::testing::BuildRequest("GET", "/api/system-status", *port));
    return reply.status == 200 && reply.body.find("\"lhmAvailable\":true") != std::string::npos;
  };
  EXPECT_TRUE(brenmoor::testing::Eventually(ready, std::chrono::seconds(60)));
  EXPECT_TRUE(std::filesystem::is_socket(working / "run" / "pipe" / "BrenmoorLHMService"));
  EXPECT_TRUE(std::filesystem::is_directory(working / "data" / "Brenmoor" / "lhm-service"));
  std::vector<std::string> beside_programs;
  for (const auto& entry : std::filesystem::directory_iterator(programs_.path())) {
    beside_programs.push_back(entry.path().filename().string());
  }
  std::sort(beside_programs.begin(), beside_programs.end());
  EXPECT_EQ(beside_programs, (std::vector<std::string>{"BrenmoorLHMService", "BrenmoorService", "ui"}));

  ASSERT_TRUE(child_.Signal(SIGTERM));
  const auto status = AwaitEnd(std::chrono::seconds(60));
  ASSERT_TRUE(status.has_value() && status->exited) << Out() << Err();
  EXPECT_EQ(status->code, 0);
  EXPECT_EQ(Err(), "");
}

TEST_F(ServiceProgramTest, SecondRunByHandFindsTheServiceRunning) {
  ASSERT_EQ(RunByHand(), 0);
  std::string printed;
  ASSERT_EQ(RunByHand(&printed), 0);
  EXPECT_EQ(printed.rfind("BrenmoorService is already running (pid ", 0), 0u) << printed;
  EXPECT_TRUE(ContainsInOrder(LogMessages(Log("service_engine")),
                              {"Service installed successfully", "Service already exists"}));
  // One start only: the second run found the service running.
  const auto messages = LogMessages(Log("service_engine"));
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "ServiceMain started"), 1);
}

}  // namespace
}  // namespace Brenmoor
