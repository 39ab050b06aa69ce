// Per-process GPU usage: shares from two samples, sample ageing, the order
// of the result and the engine names.
#include <gtest/gtest.h>

#include <map>

#include "Core/hardware-monitoring/gpu/d3dkmt_gpu_monitor.h"
#include "Platform/runtime/fake_runtime.h"
#include "tests/process_monitor/test_support.h"

namespace brenmoor::hardware {
namespace {

using namespace std::chrono_literals;
using platform::GpuClientUsage;

using brenmoor::testing::FakeGpuClients;
using brenmoor::testing::kAdapter;

// The fake clients and the fake clock are shared with the monitor, so whatever a test sets or
// advances is what the next GetProcessGpuUsage() call sees. No test here waits in real time.
class GpuProcessUsageTest : public ::testing::Test {
 protected:
  GpuProcessUsageTest() : monitor_(D3DKMTGpuMonitor::Options{clients_, runtime_}) {}

  std::optional<ProcessGpuUsage> Find(const std::vector<ProcessGpuUsage>& usage, std::uint32_t pid) {
    for (const auto& record : usage) {
      if (record.pid == pid) return record;
    }
    return std::nullopt;
  }

  std::shared_ptr<FakeGpuClients> clients_ = std::make_shared<FakeGpuClients>();
  std::shared_ptr<platform::FakeRuntime> runtime_ = std::make_shared<platform::FakeRuntime>();
  // Declared after the two fakes because members are built in declaration order: above them, it
  // would be given pointers that do not exist yet.
  D3DKMTGpuMonitor monitor_;
};

TEST_F(GpuProcessUsageTest, WithoutAnAdapterNothingIsMeasured) {
  clients_->adapters.clear();
  clients_->Set(10, 1'000'000, 1 << 20);
  EXPECT_FALSE(monitor_.Initialize());
  // A query after a failed Initialize() must still be harmless and give an empty list, even though
  // process 10 has both busy time and memory.
  EXPECT_TRUE(monitor_.GetProcessGpuUsage().empty());
}

TEST_F(GpuProcessUsageTest, ShareNeedsTwoSamplesAndIsCappedAt100) {
  ASSERT_TRUE(monitor_.Initialize());
  clients_->Set(10, 1'000'000'000);
  clients_->Set(11, 0, 4096);
  auto first = monitor_.GetProcessGpuUsage();
  ASSERT_TRUE(Find(first, 10));
  EXPECT_EQ(Find(first, 10)->gpu_percent, 0.0);
  EXPECT_EQ(Find(first, 10)->engine_name, "3D");
  // Busy time goes in as nanoseconds and comes out in units of 100 ns: 1'000'000'000 / 100 =
  // 10'000'000.
  EXPECT_EQ(Find(first, 10)->running_time, 10'000'000u);
  // Process 11 is listed for its 4096 bytes alone; with no busy time, no engine is named.
  EXPECT_EQ(Find(first, 11)->engine_name, "");

  runtime_->Advance(1s);
  clients_->Set(10, 1'250'000'000);  // 250 ms busy over 1 s
  EXPECT_DOUBLE_EQ(Find(monitor_.GetProcessGpuUsage(), 10)->gpu_percent, 25.0);

  runtime_->Advance(1s);
  // 2 s of new busy time over 1 s would be 200 percent, hence the cap.
  clients_->Set(10, 3'250'000'000);  // more busy time than time passed
  EXPECT_DOUBLE_EQ(Find(monitor_.GetProcessGpuUsage(), 10)->gpu_percent, 100.0);
}

TEST_F(GpuProcessUsageTest, ReusedProcessIdWithLessBusyTimeShowsZero) {
  ASSERT_TRUE(monitor_.Initialize());
  clients_->Set(10, 5'000'000'000);
  monitor_.GetProcessGpuUsage();
  runtime_->Advance(1s);
  // The counter falls from 5 s to 1 ms, so the difference from the earlier sample must end as 0,
  // not as a negative or wrapped share.
  clients_->Set(10, 1'000'000);
  EXPECT_EQ(Find(monitor_.GetProcessGpuUsage(), 10)->gpu_percent, 0.0);
}

TEST_F(GpuProcessUsageTest, SampleOlderThanSixSecondsStartsAgain) {
  ASSERT_TRUE(monitor_.Initialize());
  clients_->Set(10, 1'000'000'000);
  monitor_.GetProcessGpuUsage();
  // The process is idle and holds nothing for a while: no record, sample kept.
  clients_->Set(10, 0);
  // Without engine entries or memory the process yields no record, and this query must not renew
  // its sample, which keeps its age from the first one.
  clients_->processes[10].clients[0].engine_busy_ns.clear();
  runtime_->Advance(3s);
  EXPECT_FALSE(Find(monitor_.GetProcessGpuUsage(), 10));
  runtime_->Advance(3s);
  monitor_.GetProcessGpuUsage();  // ages the sample out: 6 s old
  clients_->Set(10, 2'000'000'000);
  runtime_->Advance(1s);
  // Had the first sample survived, 1 s more busy time over 7 s would show as about 14 percent; 0
  // shows that measuring began afresh.
  EXPECT_EQ(Find(monitor_.GetProcessGpuUsage(), 10)->gpu_percent, 0.0);
}

TEST_F(GpuProcessUsageTest, SortedByMemoryAndClientsOfOtherAdaptersIgnored) {
  ASSERT_TRUE(monitor_.Initialize());
  clients_->Set(10, 0, 1 << 20, 0);
  clients_->Set(11, 0, 1 << 20, 2 << 20);
  clients_->Set(12, 0, 2 << 20, 0);
  clients_->Set(13, 0, 64 << 20, 0);
  // With 64 MiB, process 13 would head the list if its client on the other adapter were counted.
  clients_->processes[13].clients[0].pci_address = "0000:09:00.0";
  auto usage = monitor_.GetProcessGpuUsage();
  ASSERT_EQ(usage.size(), 3u);
  // The order follows both kinds of memory added together: 3, 2 and 1 MiB. By the third argument
  // alone, process 12 would come first.
  EXPECT_EQ(usage[0].pid, 11u);
  EXPECT_EQ(usage[1].pid, 12u);
  EXPECT_EQ(usage[2].pid, 10u);
  EXPECT_EQ(usage[0].shared_bytes, 2u << 20);
}

TEST_F(GpuProcessUsageTest, EveryProcessIsExaminedHoweverMany) {
  ASSERT_TRUE(monitor_.Initialize());
  for (std::uint32_t pid = 1; pid <= 1500; ++pid) clients_->processes[pid] = {"idle", {}};
  // The one process with memory has the highest id, so a limit on how many are examined would miss
  // it.
  clients_->Set(1500, 0, 1 << 20);
  EXPECT_TRUE(Find(monitor_.GetProcessGpuUsage(), 1500));
}

TEST_F(GpuProcessUsageTest, BusiestEngineSummedOverTheProcessClients) {
  ASSERT_TRUE(monitor_.Initialize());
  // Summed over both clients, gfx has 300 + 400 = 700 ns and beats dec with 500, though dec leads
  // within the first client. Only the busiest engine counts towards the running time: 700 / 100 =
  // 7.
  GpuClientUsage a{kAdapter, "1", {{"gfx", 300}, {"dec", 500}}, 0, 0};
  GpuClientUsage b{kAdapter, "2", {{"gfx", 400}}, 0, 0};
  clients_->processes[20] = {"player", {a, b}};
  auto record = Find(monitor_.GetProcessGpuUsage(), 20);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->engine_name, "3D");
  EXPECT_EQ(record->running_time, 7u);
}

TEST(GpuEngineNamesTest, DriverEnginesByRole) {
  struct Case {
    std::string engine;
    std::string name;
  } cases[] = {{"render", "3D"},           {"gfx", "3D"},
               {"copy", "Copy"},           {"sdma", "Copy"},
               {"video", "Video Decode"},  {"dec", "Video Decode"},
               {"enc", "Video Encode"},    {"video-enhance", "Video Processing"},
               {"compute", "compute"},     {std::string(40, 'x'), std::string(31, 'x')},
               // A two-byte character across the cut is dropped whole.
               {std::string(30, 'x') + "\xC3\xA9", std::string(30, 'x')}};
  // Names without a known role pass through, cut to 31 bytes. Thirty letters plus a two-byte
  // character make 32, and a cut at 31 would leave half a character, so 30 remain.
  for (const Case& c : cases) EXPECT_EQ(D3DKMTGpuMonitor::EngineName(c.engine), c.name) << c.engine;
}

TEST(GpuProcessUsageFixtureTest, ReadsTheDriversAccountingOfATree) {
  const auto root = brenmoor::testing::TestDataFolder() / "process_monitor";
  D3DKMTGpuMonitor::Options options;
  options.clients = std::make_shared<platform::DrmGpuClients>(root / "sys", root / "proc");
  options.runtime = std::make_shared<platform::FakeRuntime>();
  D3DKMTGpuMonitor monitor(options);
  ASSERT_TRUE(monitor.Initialize());
  auto usage = monitor.GetProcessGpuUsage();
  ASSERT_EQ(usage.size(), 1u);
  EXPECT_EQ(usage[0].pid, 42u);
  EXPECT_EQ(usage[0].dedicated_bytes, 2u << 20);
  EXPECT_EQ(usage[0].shared_bytes, 5112u * 1024);  // the frame buffer's client is not counted
  EXPECT_EQ(usage[0].engine_name, "3D");
  EXPECT_EQ(usage[0].running_time, 24332987u);
}

}  // namespace
}  // namespace brenmoor::hardware
