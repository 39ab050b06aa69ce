// The service database, the status reports and how a query reads them.

#include "Platform/service_control/service_control.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/files/files.h"
#include "Platform/process/process_identity.h"
#include "Platform/registry/fake_registry.h"
#include "Platform/runtime/fake_runtime.h"
#include "Platform/service_control/service_status_file.h"
#include "Platform/service_control/systemd_unit.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::platform {
namespace {

// Ends in a separator, so a test appends the bare service name to reach that service's key.
const char* const kServicesKey = "SYSTEM\\CurrentControlSet\\Services\\";

// A definition that installs cleanly. Tests copy it and change just the fields they are about. The
// program need not exist on the machine, since installing accepts an absolute path to nothing and
// only a start finds it missing.
ServiceDefinition Brenmoor() {
  return {"BrenmoorService", "Brenmoor Service", "Brenmoor background monitoring service",
          "/opt/brenmoor/BrenmoorService", ServiceStartType::Automatic};
}

class ServiceControlTest : public ::testing::Test {
 protected:
  // The empty last option is the systemd unit folder: with none set, installs through this
  // fixture's manager write no unit. A test that wants units copies these options and sets the
  // folder itself.
  ServiceControlOptions Options() const {
    return {temp_.path() / "run", temp_.path() / "data", std::nullopt};
  }
  // Uses the same run folder as Options(), so a status file that a test plants here is the one
  // manager_ reads.
  std::filesystem::path StatusFile(const std::string& name) const {
    return ServiceStatusFile(temp_.path() / "run", name);
  }

  // Must stay ahead of manager_: members are built in declaration order, and Options() reads this
  // folder's path while manager_ is being built. Destruction runs in reverse, so the folder also
  // outlasts the manager.
  testing::TempFolder temp_;
  // Tests read and write entries through this registry directly, while manager_ works on the same
  // store. gtest builds a new fixture for each test, so no entry carries over from one to the
  // next.
  Registry registry_{std::make_shared<FakeRegistryStore>()};
  ServiceControlManager manager_{registry_, Options()};
};

// The key opened after the first install is read again after the second, so the last reads show
// what the refused install left in the registry, not values remembered from before.
TEST_F(ServiceControlTest, InstallRecordsTheServiceOnceAndNeverChangesIt) {
  ASSERT_EQ(manager_.InstallService(Brenmoor()).result, ServiceResult::Ok);
  auto key = registry_.OpenKey(RegistryRoot::LocalMachine, std::string(kServicesKey) + "BrenmoorService");
  ASSERT_TRUE(key.has_value());
  EXPECT_EQ(key->ReadString("ImagePath"), "/opt/brenmoor/BrenmoorService");
  EXPECT_EQ(key->ReadString("DisplayName"), "Brenmoor Service");
  EXPECT_EQ(key->ReadString("Description"), "Brenmoor background monitoring service");
  EXPECT_EQ(key->ReadDword("Start"), 2u) << "automatic start";

  ServiceDefinition changed = Brenmoor();
  changed.display_name = "Another Name";
  changed.image_path = "/elsewhere/BrenmoorService";
  EXPECT_EQ(manager_.InstallService(changed).result, ServiceResult::AlreadyExists);
  EXPECT_EQ(key->ReadString("ImagePath"), "/opt/brenmoor/BrenmoorService");
  EXPECT_EQ(key->ReadString("DisplayName"), "Brenmoor Service");

  // No status file has been written at this point, and the query still succeeds: an installed
  // service without a report counts as stopped, with pid 0.
  ServiceStatus status;
  EXPECT_EQ(manager_.QueryServiceStatus("BrenmoorService", status).result, ServiceResult::Ok);
  EXPECT_EQ(status.state, ServiceState::Stopped) << "installed, never run";
  EXPECT_EQ(status.pid, 0);
}

// An entry holding a display name but no ImagePath counts as not installed. That is why the
// install goes on to fill it in where a complete entry would give AlreadyExists.
TEST_F(ServiceControlTest, InstallCompletesAnEntryThatAnEarlierInstallLeftHalfWritten) {
  auto key = registry_.CreateKey(RegistryRoot::LocalMachine, std::string(kServicesKey) + "BrenmoorService");
  key->WriteValue("DisplayName", std::string("Brenmoor Service"));
  ServiceStatus status;
  // Asked before the install, to show that the partial entry alone does not make the service
  // exist.
  EXPECT_EQ(manager_.QueryServiceStatus("BrenmoorService", status).result, ServiceResult::NotInstalled);
  EXPECT_EQ(manager_.InstallService(Brenmoor()).result, ServiceResult::Ok);
  EXPECT_EQ(key->ReadString("ImagePath"), "/opt/brenmoor/BrenmoorService");
}

// A service name becomes part of a registry path, a status file name and a unit file name. A slash
// or a backslash in it would add a level to one of those paths, so install, start and query all
// turn such names down before anything else.
TEST_F(ServiceControlTest, RejectsBadNamesAndUnknownServices) {
  ServiceStatus status;
  for (const char* name : {"", "a/b", "..", ".hidden", "two words", "back\\slash", "new\nline"}) {
    ServiceDefinition service = Brenmoor();
    service.name = name;
    EXPECT_EQ(manager_.InstallService(service).result, ServiceResult::InvalidName) << name;
    EXPECT_EQ(manager_.StartService(name).result, ServiceResult::InvalidName) << name;
    EXPECT_EQ(manager_.QueryServiceStatus(name, status).result, ServiceResult::InvalidName) << name;
  }
  EXPECT_EQ(manager_.StartService("NoSuchService").result, ServiceResult::NotInstalled);
  EXPECT_EQ(manager_.QueryServiceStatus("NoSuchService", status).result, ServiceResult::NotInstalled);

  // The name is valid here, so the relative program path alone causes the failure. The refusal
  // must come without a registry entry left behind, or a later query would find a service that was
  // never installed.
  ServiceDefinition relative = Brenmoor();
  relative.image_path = "bin/BrenmoorService";
  ServiceOutcome outcome = manager_.InstallService(relative);
  EXPECT_EQ(outcome.result, ServiceResult::Failed);
  EXPECT_EQ(outcome.error, EINVAL);
  EXPECT_FALSE(registry_.OpenKey(RegistryRoot::LocalMachine, std::string(kServicesKey) + "BrenmoorService"));
}

// Covers two starts that end differently: a disabled service gives a result of its own, while a
// missing program gives Failed with the system's error code.
TEST_F(ServiceControlTest, StartRefusesDisabledServicesAndReportsMissingPrograms) {
  ServiceDefinition disabled = Brenmoor();
  disabled.name = "DisabledService";
  disabled.start_type = ServiceStartType::Disabled;
  ASSERT_TRUE(manager_.InstallService(disabled).ok());
  EXPECT_EQ(manager_.StartService("DisabledService").result, ServiceResult::Disabled);

  // Keeps the default name, so this install does not meet the DisabledService entry made above.
  ServiceDefinition missing = Brenmoor();
  missing.image_path = temp_.path() / "no-such-program";
  ASSERT_TRUE(manager_.InstallService(missing).ok());
  ServiceOutcome outcome = manager_.StartService("BrenmoorService");
  EXPECT_EQ(outcome.result, ServiceResult::Failed);
  EXPECT_EQ(outcome.error, ENOENT);
  ServiceStatus status;
  ASSERT_TRUE(manager_.QueryServiceStatus("BrenmoorService", status).ok());
  // A failed start must not leave the service looking as if it were starting or running.
  EXPECT_EQ(status.state, ServiceState::Stopped);
}

// Started as root: a program another account could replace is never run,
// and the service stays stopped.
TEST_F(ServiceControlTest, StartRefusesAProgramOthersCouldReplace) {
  // The script creates a file named after itself plus ".ran", so a run would leave a trace beside
  // the program.
  const auto program = temp_.path() / "bin" / "service";
  testing::WriteFile(program, "#!/bin/sh\ntouch \"$0.ran\"\n");
  // 0757 gives other accounts write permission, which is what the start must refuse. Everyone may
  // also execute the file, so the EACCES below cannot come from a missing execute bit.
  std::filesystem::permissions(program, std::filesystem::perms(0757));
  ServiceDefinition open = Brenmoor();
  open.image_path = program;
  ASSERT_TRUE(manager_.InstallService(open).ok());
  const ServiceOutcome outcome = manager_.StartService("BrenmoorService");
  EXPECT_EQ(outcome.result, ServiceResult::Failed);
  EXPECT_EQ(outcome.error, EACCES);
  // rfind with position 0 can match only at the start of the string, so this checks the prefix and
  // leaves the reason after it open.
  EXPECT_EQ(outcome.detail.rfind("refused to start " + program.string() + ": ", 0), 0u) << outcome.detail;
  ServiceStatus status;
  ASSERT_TRUE(manager_.QueryServiceStatus("BrenmoorService", status).ok());
  EXPECT_EQ(status.state, ServiceState::Stopped);
  EXPECT_FALSE(std::filesystem::exists(program.string() + ".ran"));
}

// Every record names this test's own pid, which certainly exists, so the pid alone cannot settle a
// case. The start time and the boot id decide: with start_time + 1 a "running" record reads as
// Stopped with pid 0, while a "stopped" record whose identity matches reads as StopPending,
// because its process has not ended yet.
TEST_F(ServiceControlTest, QueryChecksThatTheReportingProcessStillRuns) {
  ASSERT_TRUE(manager_.InstallService(Brenmoor()).ok());
  const auto self = CurrentProcessIdentity();
  ASSERT_TRUE(self.has_value());
  struct Case {
    const char* name;
    ServiceState reported;
    std::uint64_t start_time;  // this process's, or another one with its pid
    std::string boot_id;
    ServiceState expected;
    bool expect_pid;
  };
  // The start time is compared together with the boot: the "before a reboot" case keeps the right
  // pid and start time and differs in the boot id alone.
  const std::string boot = CurrentBootId();
  const Case cases[] = {
      {"running, alive", ServiceState::Running, self->start_time, boot, ServiceState::Running, true},
      {"start pending, alive", ServiceState::StartPending, self->start_time, boot, ServiceState::StartPending, true},
      {"stopped, still shutting down", ServiceState::Stopped, self->start_time, boot, ServiceState::StopPending,
       true},
      {"running, pid reused", ServiceState::Running, self->start_time + 1, boot, ServiceState::Stopped, false},
      {"stop pending, pid reused", ServiceState::StopPending, self->start_time + 1, boot, ServiceState::Stopped,
       false},
      {"running, before a reboot", ServiceState::Running, self->start_time, "another-boot", ServiceState::Stopped,
       false},
      {"stopped, gone", ServiceState::Stopped, self->start_time + 1, boot, ServiceState::Stopped, false},
  };
  for (const auto& c : cases) {
    ServiceStatusRecord record;
    // In order: state, accepted controls, exit code 7, check point 3, wait hint 60000 ms, pid and
    // reason. The non-zero values make it visible below which fields a query keeps and which it
    // clears.
    record.status = {c.reported, kAcceptStop, 7, 3, 60000, ::getpid(), "why it stopped"};
    record.process_start_time = c.start_time;
    record.boot_id = c.boot_id;
    testing::WriteFile(StatusFile("BrenmoorService"), WriteServiceStatusText(record));
    ServiceStatus status;
    ASSERT_TRUE(manager_.QueryServiceStatus("BrenmoorService", status).ok()) << c.name;
    EXPECT_EQ(status.state, c.expected) << c.name;
    EXPECT_EQ(status.pid, c.expect_pid ? ::getpid() : 0) << c.name;
    // The exit code and the reason are kept even when the process is gone, so a query can still
    // tell why the service ended.
    EXPECT_EQ(status.exit_code, 7u) << c.name;
    EXPECT_EQ(status.reason, "why it stopped") << c.name;
    // A stopped service has no progress to wait for, so the recorded 3 and 60000 must both come
    // back as 0.
    if (c.expected == ServiceState::Stopped) {
      EXPECT_EQ(status.check_point, 0u) << c.name;
      EXPECT_EQ(status.wait_hint_ms, 0u) << c.name;
    }
  }
}

TEST_F(ServiceControlTest, StartLeavesAServiceAloneWhileItsProcessRuns) {
  // The service has to be installed first, or the start would end at NotInstalled without looking
  // at the status.
  ASSERT_TRUE(manager_.InstallService(Brenmoor()).ok());
  // A stop whose process still runs: starting now would run a second copy
  // beside a shut-down that has not finished.
  testing::WriteFile(StatusFile("BrenmoorService"),
                     WriteServiceStatusText(RecordOfThisProcess({ServiceState::Stopped, kAcceptStop, 0, 0, 0})));
  EXPECT_EQ(manager_.StartService("BrenmoorService").result, ServiceResult::AlreadyRunning);
}

TEST_F(ServiceControlTest, DamagedStatusFileIsAnErrorAndStaysAsItIs) {
  ASSERT_TRUE(manager_.InstallService(Brenmoor()).ok());
  // The text lacks the version line, so it cannot be read as a record. Both calls then give Failed
  // instead of assuming the service is stopped, which could start a second copy beside a running
  // one.
  testing::WriteFile(StatusFile("BrenmoorService"), "state=running\n");
  ServiceStatus status;
  EXPECT_EQ(manager_.QueryServiceStatus("BrenmoorService", status).result, ServiceResult::Failed);
  EXPECT_EQ(manager_.StartService("BrenmoorService").result, ServiceResult::Failed);
  // Neither the query nor the refused start may rewrite the file; the damage stays there to be
  // looked at.
  EXPECT_EQ(testing::ReadFile(StatusFile("BrenmoorService")), "state=running\n");
}

// A service killed between writing its status to a temporary file and
// renaming it leaves the temporary file in the run folder; the next write of
// that status (the next start's first report) removes it, and only it.
TEST(ServiceStatusFileTest, AWriteRemovesTheTemporaryFilesAKilledWriterLeft) {
  testing::TempFolder run;
  const auto status_file = ServiceStatusFile(run.path(), "BrenmoorService");
  const auto folder = status_file.parent_path();
  std::filesystem::create_directories(folder);
  // Two leftovers with different endings, so the clean-up has to match on the status file's name
  // and not on one exact temporary name.
  const auto left = folder / "BrenmoorService.status.tmp-4242-0";
  const auto left_too = folder / "BrenmoorService.status.tmp-4243-7";
  // Lies in the same folder but belongs to another service, whose writer does not hold this status
  // lock, so it must survive.
  const auto other_service = folder / "BrenmoorUpdater.status.tmp-4242-1";
  for (const auto& file : {left, left_too, other_service}) testing::WriteFile(file, "brenmoor-service-status 1\nsta");

  std::error_code error;
  // Taken before the write, as reports do: it keeps other writers of this status out while
  // leftover temporary files are removed.
  UniqueFd lock = LockServiceStatus(status_file, error);
  ASSERT_TRUE(lock) << error.message();
  const std::error_code written =
      WriteServiceStatusFile(status_file, RecordOfThisProcess({ServiceState::StartPending, 0, 0, 1, 3000, 0}));
  EXPECT_EQ(written, std::error_code()) << written.message();

  EXPECT_FALSE(std::filesystem::exists(left));
  EXPECT_FALSE(std::filesystem::exists(left_too));
  EXPECT_TRUE(std::filesystem::exists(other_service));
  ServiceStatusRecord record;
  // Reading the file back shows that the new status took its place and that the clean-up did not
  // take it along.
  ASSERT_EQ(ReadServiceStatusFile(status_file, record), StatusFileRead::Found);
  EXPECT_EQ(record.status.state, ServiceState::StartPending);
}

// The status lock is held from a start's check to its first report and by
// every report of the service, its stop's too. Any account that could open
// the lock file could hold it and so hold the stop: the file lies in a
// folder that only the service's account may enter, and a wait for it ends.
TEST(ServiceStatusFileTest, TheStatusLockIsPrivateAndAWaitForItEnds) {
  testing::TempFolder run;
  const auto status_file = ServiceStatusFile(run.path(), "BrenmoorService");
  std::error_code error;
  {
    // Held only to the end of this block. The lock has to be free again before the holder below
    // takes it, while the folder and file that it created remain for the permission checks.
    UniqueFd lock = LockServiceStatus(status_file, error);
    ASSERT_TRUE(lock) << error.message();
  }
  const auto lock_file = status_file.parent_path() / "locks" / "BrenmoorService.status.lock";
  EXPECT_EQ(ServiceStatusLockFile(status_file), lock_file);
  EXPECT_EQ(std::filesystem::status(lock_file.parent_path()).permissions(), std::filesystem::perms(0700));
  EXPECT_EQ(std::filesystem::status(lock_file).permissions(), std::filesystem::perms(0600));
  // The lock must not lie beside the status file, because that folder is open to other accounts
  // (0755).
  EXPECT_FALSE(std::filesystem::exists(status_file.string() + ".lock"));
  // The status itself stays readable for those who query it.
  EXPECT_EQ(std::filesystem::status(status_file.parent_path()).permissions(), std::filesystem::perms(0755));

  // Plays the part of another process that keeps the lock. It lives to the end of the test, so the
  // attempt below cannot succeed and has to time out.
  const UniqueFd holder = LockFileExclusively(lock_file, 0600, std::chrono::seconds(1), error);
  ASSERT_TRUE(holder) << error.message();
  // With this runtime the waits return without real delay and the time they ask for shows on its
  // clock, so the two-second limit can be checked exactly.
  FakeRuntime runtime(FakeRuntime::Waits::ReturnAtOnce);
  const SteadyTime start = runtime.SteadyNow();
  EXPECT_FALSE(LockServiceStatus(status_file, error, runtime));
  EXPECT_EQ(error, std::errc::timed_out);
  EXPECT_EQ(runtime.SteadyNow() - start, std::chrono::seconds(2));
}

// Every field gets a value of its own, so two fields swapped in writing or reading would show up.
TEST(ServiceStatusTextTest, RoundTripsAndRejectsDamage) {
  ServiceStatusRecord record;
  // A reason is kept on its one line, whatever breaks it held.
  record.status = {ServiceState::StopPending, kAcceptStop, 1067, 4, 60000, 4242, "no sensor service\nwithin 25 s"};
  record.process_start_time = 123456789;
  record.boot_id = "boot";
  auto reread = ReadServiceStatusText(WriteServiceStatusText(record));
  ASSERT_TRUE(reread.has_value());
  EXPECT_EQ(reread->status.state, ServiceState::StopPending);
  EXPECT_EQ(reread->status.controls_accepted, kAcceptStop);
  EXPECT_EQ(reread->status.exit_code, 1067u);
  EXPECT_EQ(reread->status.check_point, 4u);
  EXPECT_EQ(reread->status.wait_hint_ms, 60000u);
  EXPECT_EQ(reread->status.pid, 4242);
  EXPECT_EQ(reread->process_start_time, 123456789u);
  EXPECT_EQ(reread->boot_id, "boot");
  // The line break in the reason comes back as a space. Written as it was, "within 25 s" would
  // have become a line of its own, and a line that is no known entry makes the whole text
  // unreadable.
  EXPECT_EQ(reread->status.reason, "no sensor service within 25 s");

  // Each text breaks one thing: nothing at all, no version line, an unknown state, a pid that is
  // no number, a missing start time, a negative check point, and a line without a value. One bad
  // line rejects the whole record; no part of it is used.
  const char* const damaged[] = {
      "",
      "state=running\npid=1\nprocess_start_time=1\n",  // no version line
      "brenmoor-service-status 1\nstate=sleeping\npid=1\nprocess_start_time=1\n",
      "brenmoor-service-status 1\nstate=running\npid=x\nprocess_start_time=1\n",
      "brenmoor-service-status 1\nstate=running\npid=1\n",
      "brenmoor-service-status 1\nstate=running\npid=1\nprocess_start_time=1\ncheck_point=-1\n",
      "brenmoor-service-status 1\nstate=running\npid=1\nprocess_start_time=1\ngarbage\n",
  };
  for (const char* text : damaged) EXPECT_FALSE(ReadServiceStatusText(text).has_value()) << text;
}

TEST(SystemdUnitTest, UnitStartsTheServiceAsTheServiceManagerWould) {
  auto text = SystemdUnitText(Brenmoor(), "/var/lib/Brenmoor");
  ASSERT_TRUE(text.has_value());
  // The line breaks around each entry make the search match whole lines, so a longer value or a
  // prefixed key does not pass. The "-" before the working directory tells systemd to go on if
  // that folder is missing, and TimeoutStopSec gives the service 120 seconds to stop before
  // systemd kills it.
  for (const char* line : {"\nDescription=Brenmoor Service\n", "\nExecStart=\"/opt/brenmoor/BrenmoorService\"\n",
                           "\nEnvironment=\"BRENMOOR_SERVICE_NAME=BrenmoorService\"\n",
                           "\nWorkingDirectory=-/var/lib/Brenmoor\n", "\nTimeoutStopSec=120\n", "\nUMask=0027\n",
                           "\nWantedBy=multi-user.target\n"}) {
    EXPECT_NE(text->find(line), std::string::npos) << line;
  }
}

TEST(SystemdUnitTest, QuotesProgramPathsSystemdWouldOtherwiseSplitOrExpand) {
  struct Case {
    const char* path;
    const char* exec_start;
  };
  // Inside the quotes systemd still expands % and $, so both are doubled, and a quote or backslash
  // gets a backslash in front. Thus 100% becomes 100%%, $HOME becomes $$HOME, and a"b\c becomes
  // a\"b\\c. The space in the first path needs only the quotes.
  const Case cases[] = {
      {"/opt/my dir/BrenmoorService", "ExecStart=\"/opt/my dir/BrenmoorService\"\n"},
      {"/opt/100%/$HOME/a\"b\\c", "ExecStart=\"/opt/100%%/$$HOME/a\\\"b\\\\c\"\n"},
  };
  for (const auto& c : cases) {
    ServiceDefinition service = Brenmoor();
    service.image_path = c.path;
    auto text = SystemdUnitText(service, "/var/lib/Brenmoor");
    ASSERT_TRUE(text.has_value()) << c.path;
    EXPECT_NE(text->find(c.exec_start), std::string::npos) << *text;
  }
  // A line break in the name would start a new line in the unit, which systemd would read as a
  // setting of its own. The result is no text at all, not a shortened name.
  ServiceDefinition broken = Brenmoor();
  broken.display_name = "two\nlines";
  EXPECT_FALSE(SystemdUnitText(broken, "/var/lib/Brenmoor").has_value());
}

TEST_F(ServiceControlTest, InstallWritesAndEnablesAUnitOnlyWhereOneIsWanted) {
  const auto units = temp_.path() / "units";
  ServiceControlOptions options = Options();
  options.systemd_unit_folder = units;
  // A second manager over the same registry, differing from the fixture's only in having a unit
  // folder.
  ServiceControlManager with_units(registry_, options);

  ASSERT_TRUE(with_units.InstallService(Brenmoor()).ok());
  EXPECT_EQ(testing::ReadFile(units / "BrenmoorService.service"), *SystemdUnitText(Brenmoor(), temp_.path() / "data"));
  // This link is what enabling a unit amounts to: systemd starts what the multi-user.target.wants
  // folder links to when it reaches that target.
  EXPECT_EQ(std::filesystem::read_symlink(units / "multi-user.target.wants" / "BrenmoorService.service"),
            units / "BrenmoorService.service");

  // Needs its own name, since BrenmoorService is already installed. A manual service gets a unit,
  // so that systemd can start it on request, but no link that would start it at boot.
  ServiceDefinition manual = Brenmoor();
  manual.name = "ManualService";
  manual.start_type = ServiceStartType::Manual;
  ASSERT_TRUE(with_units.InstallService(manual).ok());
  EXPECT_TRUE(std::filesystem::exists(units / "ManualService.service"));
  EXPECT_FALSE(std::filesystem::exists(units / "multi-user.target.wants" / "ManualService.service"));

  // A unit that cannot be written leaves nothing recorded.
  ServiceDefinition broken = Brenmoor();
  broken.name = "BrokenService";
  broken.description = "two\nlines";
  EXPECT_EQ(with_units.InstallService(broken).result, ServiceResult::Failed);
  ServiceStatus status;
  // Because the failed install recorded nothing, it can be tried again with a corrected
  // description without running into AlreadyExists.
  EXPECT_EQ(with_units.QueryServiceStatus("BrokenService", status).result, ServiceResult::NotInstalled);
}

TEST(ServiceControlOptionsTest, TestsNeverGetASystemdUnit) {
  // Has to exist before the default options are asked for: both of their folders are then expected
  // to be this object's and not the machine's real ones.
  testing::TempDataFolder data;
  ServiceControlOptions options = DefaultServiceControlOptions();
  EXPECT_FALSE(options.systemd_unit_folder.has_value());
  EXPECT_EQ(options.run_folder, data.run_folder());
  EXPECT_EQ(options.data_folder, data.data_folder());
}

}  // namespace
}  // namespace brenmoor::platform
