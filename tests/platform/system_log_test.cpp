#include <gtest/gtest.h>

#include "Platform/system_log/fake_system_log.h"

namespace brenmoor::platform {
namespace {

TEST(SystemLogTest, FakeReceivesReportsWhileInstalled) {
  {
    FakeSystemLog fake;
    GetSystemLog().Report("Brenmoor", SystemLogType::Warning, "disk almost full");
    const auto entries = fake.Entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].source, "Brenmoor");
    EXPECT_EQ(entries[0].type, SystemLogType::Warning);
    EXPECT_EQ(entries[0].text, "disk almost full");
  }
  // With the fake gone the real system log is back; it must never throw,
  // whether or not a syslog daemon listens here.
  EXPECT_NO_THROW(GetSystemLog().Report("BrenmoorTest", SystemLogType::Error, "test entry"));
}

}  // namespace
}  // namespace brenmoor::platform
