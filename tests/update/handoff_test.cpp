#include <gtest/gtest.h>

#include "Core/service-engine/update/package_files.h"
#include "tests/support/eventually.h"
#include "tests/update/foreign_interpreters.h"
#include "tests/update/update_fixture.h"

namespace brenmoor::testing {
namespace {

namespace fs = std::filesystem;
using Brenmoor::UpdateStage;
using Brenmoor::UpdateTrigger;

// Reads the plan blob back, field by field.
class BlobReader {
 public:
  explicit BlobReader(std::string blob) : blob_(std::move(blob)) {}
  std::uint32_t U32() {
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) value |= static_cast<std::uint32_t>(static_cast<unsigned char>(blob_.at(pos_++))) << (8 * i);
    return value;
  }
  std::uint8_t Byte() { return static_cast<std::uint8_t>(blob_.at(pos_++)); }
  std::string String() {
    const std::uint32_t length = U32();
    std::string text = blob_.substr(pos_, length);
    pos_ += length;
    return text;
  }
  std::string Raw(std::size_t length) {
    std::string text = blob_.substr(pos_, length);
    pos_ += length;
    return text;
  }
  bool AtEnd() const { return pos_ == blob_.size(); }

 private:
  std::string blob_;
  std::size_t pos_ = 0;
};

class UpdateHandOffTest : public UpdateFixture {
 protected:
  std::vector<tools::FeedComponent> ServiceFeed() {
    tools::FeedComponent updater;
    updater.name = brenmoor::update::UPDATER;
    updater.version = "3.0.0";
    updater.source = BRENMOOR_FAKE_UPDATER;
    updater.package_name = "BrenmoorUpdater";
    updater.target = "Service/BrenmoorUpdater";
    WriteFile(root_.path() / "build" / "BrenmoorService", "#!/bin/sh\necho service\n");
    tools::FeedComponent service;
    service.name = brenmoor::update::SERVICE;
    service.version = "3.0.0";
    service.source = root_.path() / "build" / "BrenmoorService";
    service.target = "Service/BrenmoorService";
    tools::FeedComponent lhm;
    WriteFile(root_.path() / "build" / "BrenmoorLHMService", "#!/bin/sh\necho sensors\n");
    lhm.name = brenmoor::update::LHM;
    lhm.version = "3.0.0";
    lhm.source = root_.path() / "build" / "BrenmoorLHMService";
    lhm.target = "Service/BrenmoorLHMService";
    lhm.stop_services = {"BrenmoorLHMService"};
    return {updater, service, lhm, UiComponent("3.0.0")};
  }

  fs::path Log() const { return data_ / "log" / "updater.log"; }
};

TEST_F(UpdateHandOffTest, ServiceUpdateIsHandedToTheUpdaterProgram) {
  tools::WriteFeed(feed_, ServiceFeed(), {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildAndCachePlan();
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->components.size(), 4u);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  ASSERT_TRUE(result.success) << result.message;
  EXPECT_EQ(result.message, "Update delegated to helper");
  EXPECT_EQ(Installed(brenmoor::update::UPDATER), "3.0.0");
  ASSERT_TRUE(Eventually([&] { return fs::exists(Log().string() + ".blob"); }));

  EXPECT_EQ(ReadFile(Log().string() + ".args"),
            "--plan-handle\n3\n--log\n" + Log().string() + "\n--service\nBrenmoorService\n");
  // Only the plan's descriptor and the three standard ones reach the updater.
  EXPECT_EQ(ReadFile(Log().string() + ".fds"), "0\n1\n2\n3\n");

  BlobReader blob(ReadFile(Log().string() + ".blob"));
  EXPECT_EQ(blob.Raw(4), "BRMQ");
  EXPECT_EQ(blob.U32(), 1u);
  const std::string updates = (data_ / "updates").string();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(blob.String(), updates);
  ASSERT_EQ(blob.U32(), 3u);  // the updater itself is not handed on

  EXPECT_EQ(blob.U32(), static_cast<std::uint32_t>(brenmoor::update::SERVICE));
  EXPECT_EQ(blob.Byte(), 0);
  EXPECT_EQ(blob.String(), (data_ / "updates" / "BrenmoorService").string());  // staged
  EXPECT_EQ(blob.String(), (install_ / "Service" / "BrenmoorService").string());
  EXPECT_EQ(blob.String().size(), 64u);
  EXPECT_EQ(blob.String(), "3.0.0");
  EXPECT_EQ(blob.U32(), 0u);
  EXPECT_EQ(blob.U32(), 0u);
  EXPECT_EQ(blob.U32(), 0u);

  EXPECT_EQ(blob.U32(), static_cast<std::uint32_t>(brenmoor::update::LHM));
  EXPECT_EQ(blob.Byte(), 0);
  blob.String();
  blob.String();
  blob.String();
  blob.String();
  ASSERT_EQ(blob.U32(), 2u);
  EXPECT_EQ(blob.String(), "BrenmoorLHMService");
  EXPECT_EQ(blob.String(), "BrenmoorService");
  ASSERT_EQ(blob.U32(), 2u);
  EXPECT_EQ(blob.String(), "BrenmoorService");
  EXPECT_EQ(blob.String(), "BrenmoorLHMService");
  EXPECT_EQ(blob.U32(), 0u);

  EXPECT_EQ(blob.U32(), static_cast<std::uint32_t>(brenmoor::update::UI));
  EXPECT_EQ(blob.Byte(), 1);
  EXPECT_EQ(blob.String(), (data_ / "updates" / "ui-3.0.0.zip").string());
  EXPECT_EQ(blob.String(), (install_ / "ui").string());
  blob.String();
  blob.String();
  EXPECT_EQ(blob.U32(), 0u);
  EXPECT_EQ(blob.U32(), 0u);
  EXPECT_EQ(blob.U32(), 0u);
  EXPECT_TRUE(blob.AtEnd());

  EXPECT_TRUE(events_.Has(UpdateStage::Preparing, "SHA verified (Service)"));
  EXPECT_TRUE(events_.Has(UpdateStage::StoppingServices, "Delegated update to helper"));
  // Nothing was installed here but the updater.
  ExpectUiUnchanged();
  EXPECT_FALSE(fs::exists(install_ / "Service" / "BrenmoorService"));
}

TEST_F(UpdateHandOffTest, AStagedPackageWithTheWrongDigestIsNotHandedOn) {
  auto feed = ServiceFeed();
  tools::WriteFeed(feed_, feed, {});
  // Changed after publishing, its size kept: only the digest tells.
  std::string tampered = ReadFile(feed_ / "BrenmoorService");
  ASSERT_FALSE(tampered.empty());
  tampered.back() ^= 1;
  WriteFile(feed_ / "BrenmoorService", tampered);
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "SHA256 mismatch for component Service");
  EXPECT_FALSE(events_.Has(UpdateStage::Preparing, "SHA verified (Service)"));
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
  EXPECT_FALSE(fs::exists(Log().string() + ".args"));
  EXPECT_FALSE(manager->updateInProgress.load());
}

TEST_F(UpdateHandOffTest, AMissingUpdaterProgramFailsTheHandOff) {
  auto feed = ServiceFeed();
  feed.erase(feed.begin());  // no updater self-update: the program is missing
  tools::WriteFeed(feed_, feed, {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to start updater");
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
}

// The updater program runs as root with the plan: one that another user
// could have replaced, or could replace, is not started.
TEST_F(UpdateHandOffTest, AnUpdaterProgramOthersCouldChangeIsNotStarted) {
  struct Case {
    const char* name;
    fs::perms program_mode;
    fs::perms folder_mode;
    bool started;
  };
  const Case cases[] = {
      {"owner-only", fs::perms(0755), fs::perms(0755), true},
      {"world-writable program", fs::perms(0777), fs::perms(0755), false},
      {"world-writable folder", fs::perms(0755), fs::perms(0777), false},
  };
  auto feed = ServiceFeed();
  feed.erase(feed.begin());  // the program is put in place by the test
  tools::WriteFeed(feed_, feed, {});
  const fs::path updater = exe_ / "BrenmoorUpdater";
  fs::copy_file(BRENMOOR_FAKE_UPDATER, updater);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::permissions(updater, c.program_mode);
    fs::permissions(exe_, c.folder_mode);
    auto manager = MakeManager(feed_.string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_EQ(result.success, c.started) << result.message;
    EXPECT_EQ(result.message, c.started ? "Update delegated to helper" : "Failed to start updater");
    if (c.started) {
      EXPECT_TRUE(Eventually([&] { return fs::exists(Log().string() + ".blob"); }));
    } else {
      EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
    }
  }
  fs::permissions(exe_, fs::perms(0755));
}

// The four ways another account's program could be run through an
// interpreter, as `foreign` lays them out: each the content of a program.
struct ForeignForm {
  const char* name;
  std::string content;
};
std::vector<ForeignForm> ForeignForms(const ForeignInterpreters& foreign) {
  const std::string evil = foreign.Evil().string();
  return {
      {"an ELF interpreter through nobody's link to the system's",
       WithInterpreter(ReadFile(BRENMOOR_FAKE_UPDATER), foreign.LoaderLink().string())},
      {"env -S running nobody's file", "#!/usr/bin/env -S " + evil + "\n"},
      {"a shell running nobody's file", "#!/bin/sh " + evil + "\n"},
      {"root's script whose interpreter is nobody's",
       "#!" + foreign.RootScript("wrapper", "#!" + evil + "\n").string() + "\n"},
  };
}

// An updater package that would have the service run another account's
// program, through its interpreter, is not installed: the updater in place
// is the one started, and nothing of nobody's runs.
TEST_F(UpdateHandOffTest, AnUpdaterPackageRunningAnotherAccountsProgramIsNotInstalled) {
  ForeignInterpreters foreign(InterpreterOf(ReadFile(BRENMOOR_FAKE_UPDATER)));
  if (!foreign.made()) GTEST_SKIP() << "needs root, to give files to nobody";
  const fs::path updater = exe_ / "BrenmoorUpdater";
  fs::copy_file(BRENMOOR_FAKE_UPDATER, updater);
  int run = 0;
  for (const ForeignForm& form : ForeignForms(foreign)) {
    SCOPED_TRACE(form.name);
    auto feed = ServiceFeed();
    WriteFile(root_.path() / "build" / "BrenmoorUpdater", form.content);
    feed[0].source = root_.path() / "build" / "BrenmoorUpdater";
    feed[0].version = "3.0." + std::to_string(++run);  // each form offered as a newer updater
    tools::WriteFeed(feed_, feed, {});
    for (const char* end : {".args", ".blob", ".fds"}) fs::remove(Log().string() + end);
    auto manager = MakeManager(feed_.string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message, "Update delegated to helper");
    EXPECT_EQ(Installed(brenmoor::update::UPDATER), "");
    EXPECT_EQ(ReadFile(updater), ReadFile(BRENMOOR_FAKE_UPDATER));
    // The updater in place took the plan, and it alone ran.
    EXPECT_TRUE(Eventually([&] { return fs::exists(Log().string() + ".blob"); }));
    EXPECT_FALSE(fs::exists(foreign.Marker()));
  }
}

// The updater in place is judged with its interpreters the moment before it
// is started, whatever was true when it was installed: one whose
// interpreter another account can change, or names, is not started.
TEST_F(UpdateHandOffTest, AnUpdaterWhoseInterpretersAnotherAccountCouldChangeIsNotStarted) {
  const std::string program = ReadFile(BRENMOOR_FAKE_UPDATER);
  ForeignInterpreters foreign(InterpreterOf(program));
  if (!foreign.made()) GTEST_SKIP() << "needs root, to give files to nobody";
  auto feed = ServiceFeed();
  feed.erase(feed.begin());  // the program is put in place by the test
  tools::WriteFeed(feed_, feed, {});
  // Root's link to the system's interpreter, in root's closed folder: the
  // updater that goes through it starts.
  const fs::path roots_link = foreign.RootsLoaderLink();
  std::vector<ForeignForm> forms = ForeignForms(foreign);
  forms.insert(forms.begin(),
               {"an ELF interpreter through root's link", WithInterpreter(program, roots_link.string())});
  const fs::path updater = exe_ / "BrenmoorUpdater";
  for (const ForeignForm& form : forms) {
    SCOPED_TRACE(form.name);
    const bool trusted = form.content == forms.front().content;
    // Put in place by a rename: the last updater started may still be
    // running from the file it replaces.
    WriteFile(updater.string() + ".new", form.content);
    fs::permissions(updater.string() + ".new", fs::perms(0755));
    fs::rename(updater.string() + ".new", updater);
    for (const char* end : {".args", ".blob", ".fds"}) fs::remove(Log().string() + end);
    auto manager = MakeManager(feed_.string());
    const auto plan = manager->BuildPlan();
    ASSERT_TRUE(plan);
    const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
    EXPECT_EQ(result.success, trusted) << result.message;
    EXPECT_EQ(result.message, trusted ? "Update delegated to helper" : "Failed to start updater");
    if (trusted) {
      EXPECT_TRUE(Eventually([&] { return fs::exists(Log().string() + ".blob"); }));
    } else {
      EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
      EXPECT_FALSE(fs::exists(Log().string() + ".args"));
    }
    EXPECT_FALSE(fs::exists(foreign.Marker()));
  }
  // The folder of the link the updater was started through is given to
  // nobody after the fact: the next start is refused.
  WriteFile(updater.string() + ".new", forms.front().content);
  fs::permissions(updater.string() + ".new", fs::perms(0755));
  fs::rename(updater.string() + ".new", updater);
  ASSERT_EQ(::chown((foreign.root() / "r").c_str(), kNobody, kNobody), 0);
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  EXPECT_EQ(Brenmoor::ProgramTrustRefusal(updater),
            "'" + updater.string() + "' is an ELF file this machine may not start: its interpreter cannot start it: " +
                "the link '" + roots_link.string() + "' is in the folder '" + (foreign.root() / "r").string() +
                "', which belongs to user 65534");
  EXPECT_EQ(manager->ApplyUpdates(*plan, UpdateTrigger::Manual).message, "Failed to start updater");
}

TEST_F(UpdateHandOffTest, AFailedStagingCopyIsNotHandedOn) {
  tools::WriteFeed(feed_, ServiceFeed(), {});
  // A folder where the staged copy must go makes the copy fail.
  fs::create_directories(data_ / "updates" / "BrenmoorService");
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Failed to stage package for component Service");
  EXPECT_FALSE(fs::exists(Log().string() + ".args"));
}

TEST_F(UpdateHandOffTest, AnUpdaterThatDoesNotTakeThePlanFailsTheHandOff) {
  auto feed = ServiceFeed();
  // Larger than a pipe's buffer, so the write needs a reader.
  feed[1].version = "3.0.0-" + std::string(256 * 1024, 'x');
  tools::WriteFeed(feed_, feed, {});
  WriteFile(Log().string() + ".close-early", "");
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_FALSE(result.success);
  EXPECT_EQ(result.message, "Updater delegation failed");
  EXPECT_FALSE(events_.Has(UpdateStage::StoppingServices, "Delegated update to helper"));
  EXPECT_EQ(events_.Events().back().stage, UpdateStage::Failed);
}

TEST_F(UpdateHandOffTest, AHandOffWhileARunIsUnderWayIsRefused) {
  tools::WriteFeed(feed_, ServiceFeed(), {});
  auto manager = MakeManager(feed_.string());
  const auto plan = manager->BuildPlan();
  ASSERT_TRUE(plan);
  manager->updateInProgress = true;
  const auto result = manager->ApplyUpdates(*plan, UpdateTrigger::Manual);
  EXPECT_EQ(result.message, "Another update is already running");
  // Neither the updater refresh nor the hand-off ran.
  EXPECT_EQ(Installed(brenmoor::update::UPDATER), "");
  EXPECT_FALSE(fs::exists(exe_ / "BrenmoorUpdater"));
  EXPECT_FALSE(fs::exists(Log().string() + ".args"));
}

}  // namespace
}  // namespace brenmoor::testing
