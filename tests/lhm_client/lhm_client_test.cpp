#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Core/shared-utils/src/logging/logger.h"
#include "LHMService/integration/child_environment.h"
#include "LHMService/integration/lhm_service_loader.h"
#include "Platform/process/process_identity.h"
#include "tests/lhm_client/lhm_client_test_support.h"
#include "tests/support/eventually.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::hardware {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using brenmoor::platform::PipeError;
using brenmoor::platform::SensorPipeConnection;
using brenmoor::testing::CountContaining;
using brenmoor::testing::FileLines;
using brenmoor::testing::ReadFile;
using brenmoor::testing::TempFolder;
using brenmoor::testing::TestDataFolder;
using brenmoor::testing::WaitForPidFile;
using brenmoor::testing::WaitForProcessGone;
using brenmoor::testing::WriteFakeSibling;
using brenmoor::testing::WriteFile;

std::string Fixture(const std::string& name) { return ReadFile(TestDataFolder() / "lhm_client" / name); }

// Every test logs into a folder of its own, so that log assertions see only
// their own lines.
class SensorsLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Brenmoor::Logging::SetLogRoot(log_root_.path());
    Brenmoor::Logging::SetFileLoggingEnabled(true);
    Brenmoor::Logging::SetConsoleMirror(false);
    Brenmoor::Logging::SetGlobalLevel(static_cast<int>(Brenmoor::Logging::LogLevel::Info));
  }

  std::vector<std::string> SensorsLog() const { return FileLines(log_root_.path() / "log" / "sensors.log"); }

  TempFolder log_root_;
};

// ---------------------------------------------------------------------------
// Reply parsing

struct Counts {
  std::size_t cpu, gpu, memory, storage, motherboard, battery;
  bool operator==(const Counts&) const = default;
};

Counts CountsOf(const AllSensorData& data) {
  return {data.cpu_sensors.size(),     data.gpu_sensors.size(),         data.memory_sensors.size(),
          data.storage_sensors.size(), data.motherboard_sensors.size(), data.battery_sensors.size()};
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{" << c.cpu << "," << c.gpu << "," << c.memory << "," << c.storage << "," << c.motherboard << ","
             << c.battery << "}";
}

using ReplyParserTest = SensorsLogTest;

TEST_F(ReplyParserTest, SectionsGoToTheirLists) {
  struct Case {
    const char* name;
    std::string reply;
    Counts expected;
  };
  const std::string full = Fixture("full.txt");
  const std::string without_battery = full.substr(0, full.find("BATTERY:"));
  const Case cases[] = {
      {"all six sections", full, {2, 1, 1, 1, 2, 1}},
      {"battery followed by CR LF", full + "\r\n", {2, 1, 1, 1, 2, 1}},
      {"GPU still initializing", Fixture("gpu_initializing.txt"), {2, 0, 1, 1, 1, 0}},
      {"no GPU tag leaves the CPU list empty too", Fixture("no_gpu_tag.txt"), {0, 0, 1, 1, 1, 0}},
      {"no BATTERY tag: motherboard runs to the end", without_battery + "\r\n\r\n", {2, 1, 1, 1, 2, 0}},
      {"every section initializing, CR LF at the end", Fixture("board_initializing.txt") + "\r\n", {0, 0, 0, 0, 0, 0}},
      {"only INITIALIZING, no tags", Fixture("initializing_only.txt"), {0, 0, 0, 0, 0, 0}},
      {"empty sections", Fixture("empty_sections.txt"), {0, 0, 0, 0, 0, 0}},
      {"empty reply", "", {0, 0, 0, 0, 0, 0}},
      {"text after a NUL is not read", without_battery + std::string(1, '\0') + "\nBATTERY:" +
                                           full.substr(full.find("BATTERY:") + 8),
       {2, 1, 1, 1, 2, 0}},
      {"tags without separators", "CPU:GPU:MEMORY:STORAGE:MOTHERBOARD:", {0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CountsOf(LHMServiceWrapper::ParseSensorReply(c.reply)), c.expected);
  }
  // None of these replies holds a damaged section: an "INITIALIZING" with
  // its line end, or a section running into the next tag, would be logged.
  EXPECT_EQ(CountContaining(SensorsLog(), "sensor JSON"), 0u);
}

TEST_F(ReplyParserTest, ReadsEveryMemberOfASensor) {
  const AllSensorData data = LHMServiceWrapper::ParseSensorReply(Fixture("full.txt"));
  ASSERT_EQ(data.cpu_sensors.size(), 2u);
  const LHMSensorData& package = data.cpu_sensors[0];
  EXPECT_EQ(package.name, "CPU Package");
  EXPECT_EQ(package.identifier, "/intelcpu/0/temperature/6");
  EXPECT_EQ(package.hardware, "Intel Core i7-8700");
  EXPECT_EQ(package.type, "Temperature");
  EXPECT_DOUBLE_EQ(package.value, 54.5);
  EXPECT_EQ(package.min, 0.0);
  EXPECT_EQ(package.max, 0.0);
  EXPECT_EQ(data.cpu_sensors[1].name, "CPU Total");
  ASSERT_EQ(data.motherboard_sensors.size(), 2u);
  EXPECT_DOUBLE_EQ(data.motherboard_sensors[1].value, 1.056);
  ASSERT_EQ(data.battery_sensors.size(), 1u);
  EXPECT_EQ(data.battery_sensors[0].type, "Level");
  EXPECT_DOUBLE_EQ(data.battery_sensors[0].value, 87.0);
}

TEST_F(ReplyParserTest, DamagedSectionsKeepWhatCameBeforeAndAreLogged) {
  const AllSensorData data = LHMServiceWrapper::ParseSensorReply(Fixture("bad_values.txt"));

  // A text where a number belongs ends the section at that element.
  ASSERT_EQ(data.cpu_sensors.size(), 1u);
  EXPECT_EQ(data.cpu_sensors[0].name, "Core #1");
  EXPECT_DOUBLE_EQ(data.cpu_sensors[0].value, 4300.0);

  // Missing members read as empty texts and 0; a null element gives an
  // empty record; other kinds convert as the JSON library converts them.
  ASSERT_EQ(data.gpu_sensors.size(), 3u);
  EXPECT_EQ(data.gpu_sensors[0].name, "GPU Hot Spot");
  EXPECT_EQ(data.gpu_sensors[0].type, "");
  EXPECT_EQ(data.gpu_sensors[0].hardware, "");
  EXPECT_EQ(data.gpu_sensors[0].identifier, "");
  EXPECT_EQ(data.gpu_sensors[0].value, 0.0);
  EXPECT_EQ(data.gpu_sensors[1].name, "");
  EXPECT_DOUBLE_EQ(data.gpu_sensors[2].value, 1.0);
  EXPECT_EQ(data.gpu_sensors[2].identifier, "7");

  EXPECT_EQ(data.memory_sensors.size(), 0u);       // not JSON, long enough to log
  EXPECT_EQ(data.storage_sensors.size(), 0u);      // "n/a": too short to log
  EXPECT_EQ(data.motherboard_sensors.size(), 0u);  // an array where an object belongs
  EXPECT_EQ(data.battery_sensors.size(), 0u);      // "Sensors" is no array: nothing, quietly

  const auto log = SensorsLog();
  EXPECT_EQ(CountContaining(log, "[ERROR] [sensors]"), 3u);
  EXPECT_EQ(CountContaining(log, "Failed to parse sensor JSON: "), 1u);
  EXPECT_EQ(CountContaining(log, "Error parsing sensor JSON: "), 2u);
}

struct Record {
  std::string type, name, hardware, identifier;
  double value;
  bool operator==(const Record&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Record& r) {
  return out << "{" << r.type << "|" << r.name << "|" << r.hardware << "|" << r.identifier << "|" << r.value << "}";
}

std::vector<Record> CpuRecords(const std::string& content) {
  std::vector<Record> records;
  const AllSensorData data = LHMServiceWrapper::ParseSensorReply("CPU:" + content + "\nGPU:");
  for (const auto& s : data.cpu_sensors) records.push_back({s.type, s.name, s.hardware, s.identifier, s.value});
  return records;
}

// The same JSON with blanks after every member name and separator: read by
// the JSON library, as every section was read before the service's own
// compact form was read directly.
std::string WithBlanks(std::string text) {
  for (const std::string from : {"\":", ",\"", ",{"}) {
    const std::string to = from.substr(0, 1) + " " + from.substr(1);
    for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
      text.replace(at, from.size(), to);
    }
  }
  return text;
}

TEST_F(ReplyParserTest, TheCompactFormIsReadAsTheJsonLibraryReadsIt) {
  struct Case {
    const char* name;
    std::string content;
    std::vector<Record> records;
  };
  const Case cases[] = {
      {"as the sensor service writes it",
       R"({"Sensors":[{"Hardware":"AMD EPYC","Identifier":"/cpu/0/load/0","Name":"CPU Total","Type":"Load",)"
       R"("Value":12.25},{"Hardware":"AMD EPYC","Identifier":"/cpu/0/clock/1","Name":"Core #1","Type":"Clock",)"
       R"("Value":3000.0}]})",
       {{"Load", "CPU Total", "AMD EPYC", "/cpu/0/load/0", 12.25}, {"Clock", "Core #1", "AMD EPYC", "/cpu/0/clock/1", 3000}}},
      {"members in another order, exponents and signs",
       R"({"Sensors":[{"Value":1.5e-07,"Type":"Power","Name":"Tiny","Identifier":"/p","Hardware":"x"},)"
       R"({"Name":"Cold","Value":-40.5,"Type":"Temperature","Hardware":"y","Identifier":"/t"},)"
       R"({"Name":"Huge","Value":1E+21,"Type":"Data","Hardware":"z","Identifier":"/d"}]})",
       {{"Power", "Tiny", "x", "/p", 1.5e-7}, {"Temperature", "Cold", "y", "/t", -40.5}, {"Data", "Huge", "z", "/d", 1e21}}},
      {"missing members read as empty texts and 0",
       R"({"Sensors":[{"Name":"Only a name"},{}]})", {{"", "Only a name", "", "", 0.0}, {"", "", "", "", 0.0}}},
      {"an empty list", R"({"Sensors":[]})", {}},
      {"a damaged text of the driver is made valid UTF-8",
       "{\"Sensors\":[{\"Name\":\"Fan\xff\",\"Value\":0.5}]}", {{"", "Fan\xef\xbf\xbd", "", "", 0.5}}},
      // Forms only the library reads.
      {"a whole number", R"({"Sensors":[{"Name":"Fan","Value":41}]})", {{"", "Fan", "", "", 41.0}}},
      {"an escaped text", R"({"Sensors":[{"Name":"GPU\u003a Fan \"1\"","Value":2.0}]})",
       {{"", "GPU: Fan \"1\"", "", "", 2.0}}},
      {"a member named twice: the last stands", R"({"Sensors":[{"Name":"a","Name":"b","Value":1.0}]})",
       {{"", "b", "", "", 1.0}}},
      {"another member", R"({"Sensors":[{"Name":"a","Min":[1],"Value":1.0}]})", {{"", "a", "", "", 1.0}}},
      {"another member of the list", R"({"Sensors":[{"Name":"a","Value":1.0}],"More":1})", {{"", "a", "", "", 1.0}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CpuRecords(c.content), c.records);
    EXPECT_EQ(CpuRecords(WithBlanks(c.content)), c.records);
  }
  EXPECT_EQ(CountContaining(SensorsLog(), "sensor JSON"), 0u);
}

// ---------------------------------------------------------------------------
// The client against a fake pipe and a fake sibling program

enum class Answer { Immediate, Late, Never };

// The sibling's side of the fake pipe, shared by every connection the
// client opens.
struct FakePeer {
  int opens = 0;
  // Which open attempts succeed; by default nobody serves the pipe before
  // the sibling starts (attempt 0 is the check for a stale instance).
  std::function<bool(int attempt)> open_succeeds = [](int attempt) { return attempt != 0; };
  std::vector<std::string> requests;                      // every message the client sent
  std::deque<std::pair<Answer, std::string>> answers;     // one per "BATCH:ALL"
  std::deque<PipeError> send_errors;                      // scripted results of the next sends
  std::deque<PipeError> receive_errors;                   // scripted results of the next receives
  std::function<void(const std::string&)> on_request;     // sees each request as it is sent
  std::vector<std::chrono::milliseconds> pauses;          // every pause the client asked for
  std::function<void(std::chrono::milliseconds)> on_pause;
  // A sibling that takes no more requests (its queue is full): every send
  // waits its whole bound and times out.
  bool queue_full = false;
  std::vector<std::chrono::milliseconds> pipe_waits;      // every send or receive that waited, with its bound
  std::function<void()> on_pipe_wait;
  // A late answer comes once the client has waited this long for it.
  std::chrono::milliseconds reply_bound{5000};
};

// The client's runtime: every pause is recorded and handed to the peer, then
// passes at once on a clock of its own. The polls for a killed sibling's end
// wait in real time, since only the kernel ends that real process.
class PauseRecorder final : public platform::Runtime {
 public:
  explicit PauseRecorder(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}

  platform::SteadyTime SteadyNow() const override { return real_->SteadyNow() + skipped_; }
  platform::SystemTime SystemNow() const override { return real_->SystemNow(); }
  bool WaitFor(std::chrono::nanoseconds duration, const platform::StopSignal& stop) override {
    if (duration == kLHMExitPollInterval) return real_->WaitFor(duration, stop);
    const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(duration);
    peer_->pauses.push_back(pause);
    if (peer_->on_pause) peer_->on_pause(pause);
    if (stop.Requested()) return false;
    skipped_ += duration;
    return true;
  }
  platform::RuntimeThread StartThread(std::string name, std::function<void()> body) override {
    return real_->StartThread(std::move(name), std::move(body));
  }

 private:
  std::shared_ptr<FakePeer> peer_;
  std::shared_ptr<platform::Runtime> real_ = platform::SystemRuntime();
  std::chrono::nanoseconds skipped_{0};
};

class FakeConnection final : public SensorPipeConnection {
 public:
  explicit FakeConnection(std::shared_ptr<FakePeer> peer) : peer_(std::move(peer)) {}

  PipeError Send(std::string_view message, std::chrono::milliseconds timeout) override {
    if (peer_->queue_full) {
      Waited(timeout);
      return PipeError::TimedOut;
    }
    waited_for_reply_ = std::chrono::milliseconds(0);
    if (peer_->on_request) peer_->on_request(std::string(message));
    if (!peer_->send_errors.empty()) {
      const PipeError error = peer_->send_errors.front();
      peer_->send_errors.pop_front();
      if (error != PipeError::None) return error;
    }
    peer_->requests.emplace_back(message);
    if (message == "BATCH:ALL\n" && !peer_->answers.empty()) {
      auto [answer, text] = peer_->answers.front();
      peer_->answers.pop_front();
      if (answer == Answer::Immediate) inbox_.push_back(text);
      if (answer == Answer::Late) late_.push_back(text);
    }
    return PipeError::None;
  }

  PipeError Receive(std::string& message, std::size_t max_bytes, std::chrono::milliseconds timeout) override {
    if (!peer_->receive_errors.empty()) {
      const PipeError error = peer_->receive_errors.front();
      peer_->receive_errors.pop_front();
      if (error != PipeError::None) return error;
    }
    if (inbox_.empty()) {
      if (timeout > std::chrono::milliseconds(0)) Waited(timeout);
      // A late answer arrives just after the wait for it gave up.
      waited_for_reply_ += timeout;
      if (waited_for_reply_ >= peer_->reply_bound) {
        inbox_.insert(inbox_.end(), late_.begin(), late_.end());
        late_.clear();
      }
      return PipeError::TimedOut;
    }
    std::string next = inbox_.front();
    inbox_.pop_front();
    if (next.size() > max_bytes) return PipeError::TooLarge;
    message = next;
    return PipeError::None;
  }

 private:
  void Waited(std::chrono::milliseconds timeout) {
    peer_->pipe_waits.push_back(timeout);
    if (peer_->on_pipe_wait) peer_->on_pipe_wait();
  }

  std::shared_ptr<FakePeer> peer_;
  std::deque<std::string> inbox_;
  std::deque<std::string> late_;
  std::chrono::milliseconds waited_for_reply_{0};
};

class LhmClientTest : public SensorsLogTest {
 protected:
  LhmClientTest() {
    fs::create_directories(exe_folder_);
    fs::create_directories(working_folder_);
  }

  // A client that looks only inside this test's folders.
  LHMServiceOptions Options() {
    LHMServiceOptions options;
    options.executable_folder = exe_folder_;
    options.working_folder = working_folder_;
    options.data_folder = root_.path() / "data";
    options.pipe_path = root_.path() / "no-such-pipe";
    std::shared_ptr<FakePeer> peer = peer_;
    options.open_pipe = [peer](const fs::path&, PipeError* error) -> std::unique_ptr<SensorPipeConnection> {
      const int attempt = peer->opens++;
      if (!peer->open_succeeds(attempt)) {
        if (error != nullptr) *error = PipeError::NotFound;
        return nullptr;
      }
      if (error != nullptr) *error = PipeError::None;
      return std::make_unique<FakeConnection>(peer);
    };
    options.runtime = std::make_shared<PauseRecorder>(peer);
    return options;
  }

  // Starts a client with a fake sibling that sleeps, and waits until the
  // sibling has written its records.
  std::unique_ptr<LHMServiceWrapper> StartedClient() {
    WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
    auto client = std::make_unique<LHMServiceWrapper>(Options());
    EXPECT_TRUE(client->Initialize());
    EXPECT_NE(WaitForPidFile(exe_folder_ / "pid"), 0);
    return client;
  }

  TempFolder root_;
  // Deep enough that the folder three levels up stays inside the test's root.
  fs::path exe_folder_ = root_.path() / "opt" / "brenmoor" / "lib" / "bin";
  fs::path working_folder_ = root_.path() / "work";
  std::shared_ptr<FakePeer> peer_ = std::make_shared<FakePeer>();
};

TEST_F(LhmClientTest, StartsTheFirstCandidateThatExists) {
  struct Case {
    const char* name;
    std::vector<std::string> siblings;  // relative to the test root
    std::vector<std::string> loops;     // links to themselves, relative to the test root
    std::string started;
  };
  const std::string exe = "opt/brenmoor/lib/bin/";
  const std::string apps = "opt/apps/lhm-service/bin/";
  const Case cases[] = {
      {"recommended place first", {exe + "LHM/BrenmoorLHMService", exe + "BrenmoorLHMService"}, {},
       exe + "LHM/BrenmoorLHMService"},
      {"beside the executable", {exe + "BrenmoorLHMService", "work/BrenmoorLHMService"}, {},
       exe + "BrenmoorLHMService"},
      {"working folder's LHM before the working folder",
       {"work/LHM/BrenmoorLHMService", "work/BrenmoorLHMService"}, {}, "work/LHM/BrenmoorLHMService"},
      {"debug build before release build",
       {apps + "Debug/net8.0/BrenmoorLHMService", apps + "Release/net8.0/BrenmoorLHMService"}, {},
       apps + "Debug/net8.0/BrenmoorLHMService"},
      {"release build", {apps + "Release/net8.0/BrenmoorLHMService"}, {},
       apps + "Release/net8.0/BrenmoorLHMService"},
      {"a candidate that cannot be checked is skipped", {exe + "BrenmoorLHMService"},
       {exe + "LHM/BrenmoorLHMService"}, exe + "BrenmoorLHMService"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<FakePeer>();
    TempFolder root;
    const fs::path exe_folder = root.path() / "opt/brenmoor/lib/bin";
    fs::create_directories(exe_folder);
    fs::create_directories(root.path() / "work");
    for (const auto& sibling : c.siblings) WriteFakeSibling(root.path() / sibling);
    for (const auto& loop : c.loops) {
      fs::create_directories((root.path() / loop).parent_path());
      fs::create_symlink(fs::path(loop).filename(), root.path() / loop);
    }
    auto options = Options();
    options.executable_folder = exe_folder;
    options.working_folder = root.path() / "work";
    LHMServiceWrapper client(options);
    ASSERT_TRUE(client.Initialize());
    // Whichever folder it came from, the sibling runs in the executable's folder.
    ASSERT_NE(WaitForPidFile(exe_folder / "pid"), 0);
    const auto args = FileLines(exe_folder / "args");
    ASSERT_FALSE(args.empty());
    EXPECT_EQ(fs::path(args[0]), root.path() / c.started);
    client.Shutdown();
  }
}

TEST_F(LhmClientTest, SiblingGetsOwnPidCacheAndTempFolders) {
  const char* old_tmp = std::getenv("TMP");
  const std::string tmp_before = old_tmp ? old_tmp : "<unset>";
  auto client = StartedClient();

  const auto args = FileLines(exe_folder_ / "args");
  ASSERT_EQ(args.size(), 2u);
  EXPECT_EQ(args[1], std::to_string(::getpid()));
  ASSERT_EQ(FileLines(exe_folder_ / "cwd").size(), 1u);
  EXPECT_EQ(fs::path(FileLines(exe_folder_ / "cwd")[0]), fs::canonical(exe_folder_));

  const fs::path cache = root_.path() / "data" / "lhm-cache";
  const fs::path temp = root_.path() / "data" / "temp";
  EXPECT_TRUE(fs::is_directory(cache));
  EXPECT_TRUE(fs::is_directory(temp));
  const auto env = FileLines(exe_folder_ / "env");
  for (const std::string& entry : {"DOTNET_BUNDLE_EXTRACT_BASE_DIR=" + cache.string(), "TMP=" + temp.string(),
                                   "TEMP=" + temp.string()}) {
    EXPECT_EQ(CountContaining(env, entry), 1u) << entry;
    // Every later child of the service gets the same values...
    const auto later = ChildEnvironment();
    EXPECT_EQ(std::count(later.begin(), later.end(), entry), 1) << entry;
  }
  // ...while this process's own environment stays untouched.
  const char* tmp_now = std::getenv("TMP");
  EXPECT_EQ(tmp_now ? std::string(tmp_now) : "<unset>", tmp_before);
}

TEST_F(LhmClientTest, MissingSiblingIsReportedAndNothingIsSent) {
  LHMServiceWrapper client(Options());
  EXPECT_FALSE(client.Initialize());
  EXPECT_EQ(CountsOf(client.GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(peer_->opens, 0);
  EXPECT_TRUE(peer_->requests.empty());

  const auto log = SensorsLog();
  EXPECT_EQ(CountContaining(log, "LHM service executable not found"), 1u);
  EXPECT_EQ(CountContaining(log, "Searched in:"), 1u);
  EXPECT_EQ(CountContaining(log, "  - " + (exe_folder_ / "LHM" / "BrenmoorLHMService").string()), 1u);
  EXPECT_EQ(CountContaining(log, "  - " + (working_folder_ / "BrenmoorLHMService").string()), 1u);
  EXPECT_EQ(CountContaining(log, "] [LHM Service Error] LibreHardwareMonitor service not found!"), 1u);
  EXPECT_EQ(CountContaining(log, "1. " + exe_folder_.string() + "/LHM/ (recommended)"), 1u);
}

TEST_F(LhmClientTest, UnrunnableSiblingReportsBothStartFailures) {
  WriteFile(exe_folder_ / "BrenmoorLHMService", "not a program");
  LHMServiceWrapper client(Options());
  EXPECT_FALSE(client.Initialize());
  EXPECT_EQ(client.sibling_pid(), 0);
  const auto log = SensorsLog();
  EXPECT_EQ(CountContaining(log, "Failed to start LHM service (primary flags): 13"), 1u);
  EXPECT_EQ(CountContaining(log, "Failed to start LHM service (fallback flags): 13"), 1u);
  EXPECT_EQ(CountContaining(log, "Access denied - Please run Brenmoor as Administrator"), 1u);
}

TEST_F(LhmClientTest, StaleInstanceIsAskedToStopBeforeTheSiblingStarts) {
  // Attempts 0 and 1 find the old instance, attempt 2 finds it gone, attempt
  // 3 reaches the new sibling.
  peer_->open_succeeds = [](int attempt) { return attempt != 2; };
  WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
  LHMServiceWrapper client(Options());
  std::vector<pid_t> sibling_at_stop;
  peer_->on_request = [&](const std::string& request) {
    if (request == "SHUTDOWN\n") sibling_at_stop.push_back(client.sibling_pid());
  };
  ASSERT_TRUE(client.Initialize());
  ASSERT_EQ(sibling_at_stop, std::vector<pid_t>{0});
  EXPECT_EQ(peer_->opens, 4);
  EXPECT_EQ(peer_->pauses, (std::vector<std::chrono::milliseconds>{250ms, 50ms, 50ms}));
  client.Shutdown();
}

// A sibling that runs but does not serve its pipe is tried every 75 ms: a
// hundred times whatever the window, and on for the whole window (25 s by
// default, as long as the service waits for it); then it is ended.
TEST_F(LhmClientTest, GivesUpOnceTheWindowIsOverAndEndsTheSibling) {
  struct Case {
    const char* name;
    std::optional<std::chrono::milliseconds> window;  // unset: the default
    int attempts;
  };
  const Case cases[] = {
      {"no window: the fast hundred", 0ms, 100},
      // 50 ms, then 333 x 75 ms = 25 025 ms: the first sum to reach 25 s.
      {"the default window of 25 s", std::nullopt, 333},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<FakePeer>();
    peer_->open_succeeds = [](int) { return false; };
    WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
    fs::remove(exe_folder_ / "pid");
    auto options = Options();
    if (c.window) options.connect_window = *c.window;
    LHMServiceWrapper client(options);
    // The sibling writes its pid before the first connect attempt.
    peer_->on_pause = [&](std::chrono::milliseconds) {
      if (peer_->pauses.size() == 1) {
        EXPECT_NE(WaitForPidFile(exe_folder_ / "pid"), 0);
      }
    };
    EXPECT_FALSE(client.Initialize());

    EXPECT_EQ(peer_->opens, 1 + c.attempts);  // the stale check, then every attempt
    std::vector<std::chrono::milliseconds> expected{50ms};
    expected.insert(expected.end(), c.attempts, 75ms);
    EXPECT_EQ(peer_->pauses, expected);
    const pid_t sibling = WaitForPidFile(exe_folder_ / "pid");
    EXPECT_TRUE(WaitForProcessGone(sibling));
    EXPECT_EQ(client.sibling_pid(), 0);
    EXPECT_TRUE(TrackedLHMProcessIds().empty());
    EXPECT_EQ(CountContaining(SensorsLog(), "[LHM] Failed to establish pipe connection to BrenmoorLHMService after "
                                            "fast retries; continuing without LHM (PDH-only mode)."),
              c.window ? 1u : 2u);
  }
  EXPECT_EQ(LastLHMServiceStart(), "BrenmoorLHMService " + (exe_folder_ / "LHM" / kLHMExecutableName).string() +
                                       " was started but did not serve its socket " +
                                       (root_.path() / "no-such-pipe").string() + " within 25 s");
}

// A sibling slow to serve its pipe (a machine busy on every core, a cold
// disk at boot) is joined when it comes within the window, on the clock of
// the client's own pauses; the same sibling is kept, not started again.
TEST_F(LhmClientTest, ASiblingThatServesLateWithinTheWindowIsJoined) {
  struct Case {
    std::chrono::milliseconds late;
    std::chrono::milliseconds joined_after;  // 50 ms, then 75 ms steps up to `late`
  };
  const Case cases[] = {{10000ms, 10025ms}, {20000ms, 20000ms}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.late.count());
    peer_ = std::make_shared<FakePeer>();
    std::chrono::milliseconds waited{0};
    peer_->on_pause = [&](std::chrono::milliseconds pause) { waited += pause; };
    peer_->open_succeeds = [&](int attempt) { return attempt != 0 && waited >= c.late; };
    WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
    LHMServiceWrapper client(Options());
    ASSERT_TRUE(client.Initialize());
    EXPECT_EQ(waited, c.joined_after);
    EXPECT_NE(client.sibling_pid(), 0);
    EXPECT_EQ(TrackedLHMProcessIds(), std::vector<pid_t>{client.sibling_pid()});
    client.Shutdown();
  }
}

TEST_F(LhmClientTest, StopRequestEndsTheStartUpAndTheSibling) {
  peer_->open_succeeds = [](int) { return false; };
  WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
  LHMServiceOptions options = Options();
  platform::StopSignal stop = options.stop;
  LHMServiceWrapper client(std::move(options));
  // The sibling writes its pid before the first connect attempt; the monitor
  // shuts down while the client waits for its third attempt.
  peer_->on_pause = [&](std::chrono::milliseconds) {
    if (peer_->pauses.size() == 1) {
      EXPECT_NE(WaitForPidFile(exe_folder_ / "pid"), 0);
    }
    if (peer_->pauses.size() == 3) stop.Request();
  };
  EXPECT_FALSE(client.Initialize());

  EXPECT_EQ(peer_->pauses, (std::vector<std::chrono::milliseconds>{50ms, 75ms, 75ms}));
  EXPECT_EQ(peer_->opens, 1 + 2);
  const pid_t sibling = WaitForPidFile(exe_folder_ / "pid");
  EXPECT_TRUE(WaitForProcessGone(sibling));
  EXPECT_EQ(client.sibling_pid(), 0);
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
  EXPECT_EQ(CountContaining(SensorsLog(), "Failed to establish pipe connection"), 0u);
}

TEST_F(LhmClientTest, StopsTryingOnceTheSiblingHasExited) {
  peer_->open_succeeds = [](int) { return false; };
  WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName, /*exit_code=*/3);
  LHMServiceWrapper client(Options());
  // Hold the first pause until the sibling has ended, so that the exit check
  // after the first attempt sees it.
  peer_->on_pause = [&](std::chrono::milliseconds) {
    if (peer_->pauses.size() != 1) return;
    ASSERT_NE(WaitForPidFile(exe_folder_ / "pid"), 0);
    EXPECT_TRUE(WaitForProcessGone(WaitForPidFile(exe_folder_ / "pid")));
  };
  EXPECT_FALSE(client.Initialize());
  EXPECT_EQ(peer_->opens, 2);
  EXPECT_EQ(CountContaining(SensorsLog(), "LHM service exited unexpectedly with code: 3"), 1u);
}

TEST_F(LhmClientTest, EachCycleSendsOneRequestAndKeepsTheReply) {
  peer_->answers = {{Answer::Immediate, Fixture("full.txt")}, {Answer::Immediate, Fixture("initializing_only.txt")}};
  auto client = StartedClient();
  EXPECT_TRUE(client->GetCpuSensors().empty());

  client->Update();
  EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{2, 1, 1, 1, 2, 1}));
  EXPECT_EQ(peer_->requests, std::vector<std::string>{"BATCH:ALL\n"});
  ASSERT_EQ(client->GetCpuSensors().size(), 2u);
  EXPECT_EQ(client->GetCpuSensors()[0].name, "CPU Package");
  EXPECT_EQ(client->GetMotherboardSensors().size(), 2u);

  // A reply without data empties the kept lists as well.
  EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
  EXPECT_TRUE(client->GetCpuSensors().empty());
  EXPECT_TRUE(client->GetMotherboardSensors().empty());
}

TEST_F(LhmClientTest, FailedCycleReturnsNothingAndKeepsTheLastReply) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> fail_second_cycle;
  };
  const std::string full = Fixture("full.txt");
  const std::string gpu_initializing = Fixture("gpu_initializing.txt");
  const std::string nothing_yet = Fixture("initializing_only.txt");
  const Case cases[] = {
      {"the sibling does not answer in time",
       [&](FakePeer& p) { p.answers.push_back({Answer::Never, ""}); }},
      {"the request cannot be sent in time",
       [&](FakePeer& p) { p.send_errors.push_back(PipeError::TimedOut); }},
      {"the reply is too long", [&](FakePeer& p) { p.answers.push_back({Answer::Immediate, std::string(70000, ' ')}); }},
      {"the answer comes after the wait gave up",
       [&](FakePeer& p) { p.answers.push_back({Answer::Late, nothing_yet}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<FakePeer>();
    fs::remove(exe_folder_ / "pid");
    auto client = StartedClient();
    peer_->answers.push_back({Answer::Immediate, gpu_initializing});
    ASSERT_EQ(client->GetAllSensors().cpu_sensors.size(), 2u);

    c.fail_second_cycle(*peer_);
    EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(client->GetCpuSensors().size(), 2u);
    EXPECT_TRUE(client->GetGpuSensors().empty());

    // Still connected: the next cycle reads the answer to its own request,
    // never a late answer to an earlier one.
    peer_->answers.push_back({Answer::Immediate, full});
    EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{2, 1, 1, 1, 2, 1}));
    EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));  // no answer queued
    client->Shutdown();
  }
}

TEST_F(LhmClientTest, BrokenWriteReconnectsOnce) {
  peer_->answers = {{Answer::Immediate, Fixture("full.txt")}};
  auto client = StartedClient();
  const int opens_before = peer_->opens;
  peer_->send_errors = {PipeError::Broken};
  EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{2, 1, 1, 1, 2, 1}));
  EXPECT_EQ(peer_->opens, opens_before + 1);
  EXPECT_EQ(peer_->requests, std::vector<std::string>{"BATCH:ALL\n"});
}

TEST_F(LhmClientTest, BrokenPipeWithTheSiblingGoneEndsTheConnection) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> break_pipe;
  };
  const Case cases[] = {
      {"write fails and the sibling is gone",
       [](FakePeer& p) {
         p.send_errors = {PipeError::Broken};
         p.open_succeeds = [](int) { return false; };
       }},
      {"read fails", [](FakePeer& p) { p.receive_errors = {PipeError::Broken}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<FakePeer>();
    fs::remove(exe_folder_ / "pid");
    auto client = StartedClient();
    peer_->answers = {{Answer::Immediate, Fixture("full.txt")}};
    ASSERT_EQ(client->GetAllSensors().cpu_sensors.size(), 2u);

    c.break_pipe(*peer_);
    EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
    const int opens = peer_->opens;
    const std::size_t requests = peer_->requests.size();
    peer_->answers = {{Answer::Immediate, Fixture("full.txt")}};
    EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
    EXPECT_EQ(peer_->opens, opens);
    EXPECT_EQ(peer_->requests.size(), requests);
    EXPECT_EQ(client->GetCpuSensors().size(), 2u);  // the last good reply stays

    // Shutdown no longer sends the stop request, but still ends the sibling.
    const pid_t sibling = client->sibling_pid();
    client->Shutdown();
    EXPECT_EQ(peer_->requests.size(), requests);
    EXPECT_TRUE(WaitForProcessGone(sibling));
  }
}

// A sibling that is stopped (SIGSTOP) or hangs takes no request and sends no
// reply: a stop requested while the client waits on the pipe ends that wait
// within 100 ms, not at the end of its bound (2 s to send, 5 s for the
// reply), and the shut-down's own request to the sibling waits no longer.
TEST_F(LhmClientTest, AStopEndsEveryWaitOnThePipeWithin100Ms) {
  struct Case {
    const char* name;
    std::function<void(FakePeer&)> hang;
    bool in_shutdown;
  };
  const Case cases[] = {
      {"the reply does not come", [](FakePeer& p) { p.answers.push_back({Answer::Never, ""}); }, false},
      {"the request finds its queue full", [](FakePeer& p) { p.queue_full = true; }, false},
      {"the shut-down's request finds its queue full", [](FakePeer& p) { p.queue_full = true; }, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    peer_ = std::make_shared<FakePeer>();
    fs::remove(exe_folder_ / "pid");
    WriteFakeSibling(exe_folder_ / "LHM" / kLHMExecutableName);
    LHMServiceOptions options = Options();
    const platform::StopSignal stop = options.stop;
    LHMServiceWrapper client(options);
    ASSERT_TRUE(client.Initialize());
    ASSERT_NE(WaitForPidFile(exe_folder_ / "pid"), 0);
    const pid_t sibling = client.sibling_pid();

    c.hang(*peer_);
    // The stop comes while the client waits on the pipe.
    peer_->on_pipe_wait = [stop] { stop.Request(); };
    if (c.in_shutdown) {
      client.Shutdown();
    } else {
      EXPECT_EQ(CountsOf(client.GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
      EXPECT_EQ(client.LastFetch(), SensorFetch::NoAnswer);
      client.Shutdown();
    }
    ASSERT_FALSE(peer_->pipe_waits.empty());
    EXPECT_EQ(peer_->pipe_waits.front(), 100ms);
    std::chrono::milliseconds waited{0};
    for (const auto wait : peer_->pipe_waits) waited += wait;
    // The first wait, and one more for the shut-down's request.
    EXPECT_LE(waited, 200ms);
    EXPECT_TRUE(WaitForProcessGone(sibling));
  }
}

TEST_F(LhmClientTest, ShutdownStopsTheSiblingOnce) {
  auto client = StartedClient();
  const pid_t sibling = client->sibling_pid();
  ASSERT_NE(sibling, 0);
  EXPECT_EQ(TrackedLHMProcessIds(), std::vector<pid_t>{sibling});

  client->Shutdown();
  EXPECT_EQ(peer_->requests, std::vector<std::string>{"SHUTDOWN\n"});
  EXPECT_EQ(peer_->pauses.back(), 100ms);
  // The fake sibling ignores the request, so it had to be killed; it is
  // reaped, not left behind as a zombie.
  EXPECT_FALSE(platform::IdentifyProcess(sibling).has_value());
  EXPECT_EQ(client->sibling_pid(), 0);
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
  EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));

  const auto pauses = peer_->pauses.size();
  client->Shutdown();
  EXPECT_EQ(peer_->requests.size(), 1u);
  EXPECT_EQ(peer_->pauses.size(), pauses);
}

// A sibling that dies while the service runs is noticed, reaped (no zombie
// left) and let go of; the client tells how each request went, so that the
// monitor can tell a hung sibling from one that answered with no sensors.
TEST_F(LhmClientTest, ASiblingThatDiesIsReapedAndEachRequestTellsHowItWent) {
  peer_->answers = {{Answer::Immediate, Fixture("initializing_only.txt")}, {Answer::Never, ""}};
  auto client = StartedClient();
  EXPECT_EQ(CountsOf(client->GetAllSensors()), (Counts{0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(client->LastFetch(), SensorFetch::Answered);
  client->GetAllSensors();
  EXPECT_EQ(client->LastFetch(), SensorFetch::NoAnswer);
  peer_->receive_errors = {PipeError::Broken};
  client->GetAllSensors();
  EXPECT_EQ(client->LastFetch(), SensorFetch::Failed);

  const pid_t sibling = client->sibling_pid();
  std::string how;
  EXPECT_FALSE(client->SiblingEnded(&how));
  ASSERT_EQ(::kill(sibling, SIGKILL), 0);
  ASSERT_TRUE(brenmoor::testing::Eventually([&] { return client->SiblingEnded(&how); }, std::chrono::seconds(30)));
  EXPECT_EQ(how, "signal 9");
  EXPECT_FALSE(platform::IdentifyProcess(sibling).has_value());  // reaped, not a zombie
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
  client->Shutdown();
  EXPECT_EQ(client->sibling_pid(), 0);
}

TEST_F(LhmClientTest, ExitHookKillsEveryTrackedSibling) {
  auto first = StartedClient();
  fs::remove(exe_folder_ / "pid");
  peer_ = std::make_shared<FakePeer>();
  auto second = StartedClient();
  std::vector<pid_t> siblings{first->sibling_pid(), second->sibling_pid()};
  std::sort(siblings.begin(), siblings.end());
  EXPECT_EQ(TrackedLHMProcessIds(), siblings);

  TerminateTrackedLHMProcesses();
  EXPECT_TRUE(TrackedLHMProcessIds().empty());
  for (pid_t sibling : siblings) EXPECT_TRUE(WaitForProcessGone(sibling)) << sibling;

  // The clients still shut down cleanly afterwards.
  first->Shutdown();
  second->Shutdown();
  for (pid_t sibling : siblings) EXPECT_FALSE(platform::IdentifyProcess(sibling).has_value()) << sibling;
}

}  // namespace
}  // namespace brenmoor::hardware
