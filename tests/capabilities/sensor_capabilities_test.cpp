/*
 * Checks how a probe turns the state of a machine into a set of capability flags. The table test
 * and the path test describe a machine as data, lay it out as real files under a temp folder plus
 * a fake registry, and hand the probe those sources in place of the host's own. The temp folder
 * has to outlive the probe call, because the sources point into it. The remaining tests cover
 * sources left at their defaults and a probe of the host itself.
 */
#include "Core/hardware-monitoring/capabilities/sensor_capabilities.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "Platform/registry/fake_registry.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

namespace fs = std::filesystem;
using brenmoor::platform::FakeRegistryStore;
using brenmoor::platform::Registry;
using brenmoor::platform::RegistryRoot;
using brenmoor::platform::RegistryValue;
using brenmoor::testing::TempFolder;
using brenmoor::testing::WriteFile;

// One machine as the probe sees it; every path is relative to a temp root.
struct Machine {
  bool elevated = false;
  std::vector<std::string> beside_executable;  // files beside the executable
  std::vector<std::string> folders_beside;     // folders beside the executable
  // Following such a link ends in an error rather than in a plain "not found", a case that a
  // missing name does not cover.
  std::vector<std::string> looping_links;      // links to themselves beside the executable
  std::vector<std::string> on_path;            // runnable files in the command folder
  std::vector<std::string> on_path_plain;      // non-runnable files in the command folder
  std::optional<RegistryValue> advanced_switch;
  std::optional<std::string> pawnio_state;     // "" = module without a state file (built in)
};

struct Flags {
  // The table rows fill these by position, so reordering them changes what every row expects
  // without a compile error.
  bool adminRights, smartmonAvailable, cdiAvailable, adv, r0;
};

struct Case {
  const char* name;
  // A plain function pointer accepts only lambdas without captures, so a row can work on nothing
  // but the Machine it is given.
  void (*set_up)(Machine&);
  Flags expected;
};

// The three folders are created even for an empty Machine, so a false flag in the table comes from
// missing contents and not from a missing root.
SensorProbeSources BuildSources(const Machine& m, const fs::path& root) {
  const fs::path exe = root / "bin";
  const fs::path commands = root / "usr-sbin";
  const fs::path modules = root / "sys-module";
  fs::create_directories(exe);
  fs::create_directories(commands);
  fs::create_directories(modules);
  for (const auto& name : m.beside_executable) WriteFile(exe / name, "x");
  for (const auto& name : m.folders_beside) fs::create_directories(exe / name);
  // A relative link target is resolved from the folder that holds the link, so a target equal to
  // the link's own name leads back to the link.
  for (const auto& name : m.looping_links) fs::create_symlink(name, exe / name);
  for (const auto& name : m.on_path) {
    WriteFile(commands / name, "#!/bin/sh\n");
    // The mode is replaced after the write: owner_all includes the execute bit, while the plain
    // files below get read and write only and so are not runnable for root either.
    fs::permissions(commands / name, fs::perms::owner_all);
  }
  for (const auto& name : m.on_path_plain) {
    WriteFile(commands / name, "#!/bin/sh\n");
    fs::permissions(commands / name, fs::perms::owner_read | fs::perms::owner_write);
  }
  if (m.pawnio_state) {
    fs::create_directories(modules / "pawnio");
    // The state word is written with a line end, so the "live" row also needs the probe to cope
    // with a trailing newline. An empty word leaves the module folder without the file.
    if (!m.pawnio_state->empty()) WriteFile(modules / "pawnio" / "initstate", *m.pawnio_state + "\n");
  }

  Registry registry(std::make_shared<FakeRegistryStore>());
  if (m.advanced_switch) {
    auto key = registry.CreateKey(RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
    // ASSERT_TRUE cannot be used in a function that returns a value, so the failure is recorded
    // here and the write is guarded separately.
    EXPECT_TRUE(key.has_value());
    if (key) key->WriteValue("EnableAdvancedSensors", *m.advanced_switch);
  }

  SensorProbeSources sources;
  // The flag is copied into the callback, which therefore does not depend on the Machine still
  // existing when the probe calls it.
  sources.is_elevated = [elevated = m.elevated] { return elevated; };
  sources.executable_folder = exe;
  // The first folder is never created, so the row with a runnable smartctl passes only if the
  // search goes on past a missing folder.
  sources.command_folders = {root / "empty-folder", commands};
  sources.module_root = modules;
  sources.registry = registry;
  return sources;
}

TEST(SensorCapabilitiesTest, ReportsEachSourceOfTheMachine) {
  using M = Machine&;
  const Case cases[] = {
      {"nothing installed", [](M) {}, {false, false, false, false, false}},
      {"elevated", [](M m) { m.elevated = true; }, {true, false, false, false, false}},
      {"smartctl without smartctl64", [](M m) { m.beside_executable = {"smartctl"}; },
       {false, true, false, false, false}},
      {"smartctlx64 only", [](M m) { m.beside_executable = {"smartctlx64"}; }, {false, true, false, false, false}},
      {"folder named like smartctl64", [](M m) { m.folders_beside = {"smartctl64"}; },
       {false, true, false, false, false}},
      {"a name with .exe is not looked for", [](M m) { m.beside_executable = {"smartctl.exe"}; },
       {false, false, false, false, false}},
      {"system smartctl on the search path", [](M m) { m.on_path = {"smartctl"}; },
       {false, true, false, false, false}},
      {"non-runnable smartctl on the search path", [](M m) { m.on_path_plain = {"smartctl"}; },
       {false, false, false, false, false}},
      {"only libcdi32", [](M m) { m.beside_executable = {"libcdi32.so"}; }, {false, false, true, false, false}},
      {"libcdi not looked for on the search path", [](M m) { m.on_path = {"libcdi.so"}; },
       {false, false, false, false, false}},
      {"switch DWORD 2", [](M m) { m.advanced_switch = RegistryValue(std::uint32_t{2}); },
       {false, false, false, true, false}},
      {"switch DWORD 0", [](M m) { m.advanced_switch = RegistryValue(std::uint32_t{0}); },
       {false, false, false, false, false}},
      {"switch as text", [](M m) { m.advanced_switch = RegistryValue(std::string("1")); },
       {false, false, false, false, false}},
      {"switch as QWORD", [](M m) { m.advanced_switch = RegistryValue(std::uint64_t{1}); },
       {false, false, false, false, false}},
      {"driver live", [](M m) { m.pawnio_state = "live"; }, {false, false, false, false, true}},
      {"driver loading", [](M m) { m.pawnio_state = "coming"; }, {false, false, false, false, false}},
      {"driver unloading", [](M m) { m.pawnio_state = "going"; }, {false, false, false, false, false}},
      {"driver built in", [](M m) { m.pawnio_state = ""; }, {false, false, false, false, true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new root for each row keeps the files of one row from being found by the next.
    TempFolder root;
    Machine machine;
    c.set_up(machine);
    const SensorCapabilities got = ProbeSensorCapabilities(false, BuildSources(machine, root.path()));
    EXPECT_EQ(got.adminRights, c.expected.adminRights);
    EXPECT_EQ(got.smartmonAvailable, c.expected.smartmonAvailable);
    EXPECT_EQ(got.cdiAvailable, c.expected.cdiAvailable);
    EXPECT_EQ(got.adv, c.expected.adv);
    EXPECT_EQ(got.r0, c.expected.r0);
    // No row can raise this flag, because it follows the first argument of the probe, which is
    // false here and true in the tests that expect it set.
    EXPECT_FALSE(got.lhmAvailable);
    EXPECT_FALSE(got.dcm);
  }
}

// A path that cannot be checked must not end the probe: the service host
// counts a failed probe as "not ready" and would stop the service although
// the sensor service runs.
TEST(SensorCapabilitiesTest, PathThatCannotBeCheckedCountsAsAbsent) {
  TempFolder root;
  Machine loop_only;
  loop_only.looping_links = {"smartctl64", "libcdi64.so"};
  const auto only = ProbeSensorCapabilities(true, BuildSources(loop_only, root.path()));
  EXPECT_FALSE(only.smartmonAvailable);
  EXPECT_FALSE(only.cdiAvailable);
  EXPECT_TRUE(only.lhmAvailable);

  // A second root is needed because the links already exist in the first one, and creating them
  // again would throw.
  TempFolder other;
  Machine loop_then_real = loop_only;
  loop_then_real.beside_executable = {"smartctl", "libcdi.so"};
  const auto later = ProbeSensorCapabilities(true, BuildSources(loop_then_real, other.path()));
  EXPECT_TRUE(later.smartmonAvailable);
  EXPECT_TRUE(later.cdiAvailable);
}

TEST(SensorCapabilitiesTest, MissingRootsLeaveFlagsFalse) {
  // The elevation callback holds nothing to call, so the probe has to test for it before using it.
  SensorProbeSources nothing;  // no elevation check, no folders, no registry
  const auto got = ProbeSensorCapabilities(true, nothing);
  EXPECT_FALSE(got.adminRights);
  EXPECT_FALSE(got.smartmonAvailable);
  EXPECT_FALSE(got.cdiAvailable);
  EXPECT_FALSE(got.adv);
  EXPECT_FALSE(got.r0);
  EXPECT_TRUE(got.lhmAvailable);
}

TEST(SensorCapabilitiesTest, MachineProbeReportsRootAsElevated) {
  const auto got = ProbeSensorCapabilities(false);
  // Comparing with the effective user id lets the test pass both as root and as an ordinary user.
  // The flags that depend on what the host has installed are left unchecked.
  EXPECT_EQ(got.adminRights, ::geteuid() == 0);
  EXPECT_FALSE(got.dcm);
}

}  // namespace
}  // namespace brenmoor::service
