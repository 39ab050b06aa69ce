/*
 * Checks how a telemetry snapshot is flattened into the list of items the health engine takes, and
 * how telemetry streams are numbered and counted. The feed tests fill a protobuf snapshot by hand,
 * pass it with a timestamp to BuildTelemetryBatch and look at the resulting items by type, id and
 * position. The stream test opens nested sessions and follows a count that outlives each of them.
 */
#include "Bridge/browser/grpc-server/che_feed.h"

#include <gtest/gtest.h>

#include <vector>

#include "Bridge/browser/grpc-server/stream_monitor.h"
#include "Platform/runtime/fake_runtime.h"

namespace brenmoor::service {
namespace {

int Count(const Brenmoor::CHE::CHEEngine::TelemetryBatch& batch, const std::string& type) {
  int count = 0;
  for (const auto& item : batch.items) count += item.component_type == type ? 1 : 0;
  return count;
}

// Twelve CPU items are four for the whole processor, at indexes 0 to 3, then one for each of the
// eight cores: Core0 is item 4 and Core7 item 11.
TEST(CheFeedTest, BatchCarriesEverySectionInOrder) {
  brenmoor::TelemetrySnapshot snapshot;
  for (int i = 0; i < 8; ++i) snapshot.mutable_cpu()->add_core_usages(i * 10.0);
  snapshot.add_gpus()->set_device_id("A");
  snapshot.add_gpus()->set_device_id("B");
  snapshot.mutable_ram()->set_available_mb(4096);
  snapshot.add_storage_devices();
  snapshot.add_storage_devices();
  auto* process = snapshot.add_top_processes();
  process->set_name("worker");
  process->set_pid(4242);
  process->set_memory_mb(2048);

  const auto batch = BuildTelemetryBatch(snapshot, 77);
  EXPECT_EQ(batch.timestamp, 77);
  EXPECT_EQ(Count(batch, "CPU"), 12);
  EXPECT_EQ(batch.items[4].component_id, "Core0");
  EXPECT_EQ(batch.items[11].component_id, "Core7");
  EXPECT_EQ(Count(batch, "GPU"), 10);
  // Two adapters and two drives went in, yet each GPU item must carry the id GPU0 and each Disk
  // item DISK0, whatever device_id the snapshot holds.
  for (const auto& item : batch.items) {
    if (item.component_type == "GPU") {
      EXPECT_EQ(item.component_id, "GPU0");
    }
    if (item.component_type == "Disk") {
      EXPECT_EQ(item.component_id, "DISK0");
    }
  }
  EXPECT_EQ(Count(batch, "Memory"), 4);
  EXPECT_EQ(Count(batch, "Disk"), 10);
  EXPECT_EQ(Count(batch, "Process"), 3);
  EXPECT_EQ(batch.items[batch.items.size() - 2].metric_name, "memory_mb");
  // 2048 on the wire is 2 MiB times 1024: the engine gets 2 MB.
  EXPECT_DOUBLE_EQ(batch.items[batch.items.size() - 2].value, 2.0);
  EXPECT_EQ(batch.items.front().component_type, "CPU");
  EXPECT_EQ(batch.items.back().component_type, "Process");
}

// The idle and interrupt entries are told by their fixed ids, 0 and
// 2^32 - 1; a program is fed whatever its name.
TEST(CheFeedTest, PseudoProcessesAreLeftOutByIdNotByName) {
  brenmoor::TelemetrySnapshot snapshot;
  struct Entry {
    const char* name;
    std::uint32_t pid;
    bool fed;
  };
  const Entry entries[] = {{"System Idle Process", 0, false},
                           {"idle", 4242, true},
                           {"System interrupts", 4294967295u, false},
                           {"System Idle Process", 5150, true}};
  for (const Entry& e : entries) {
    auto* process = snapshot.add_top_processes();
    process->set_name(e.name);
    process->set_pid(e.pid);
  }
  const auto batch = BuildTelemetryBatch(snapshot, 1);
  std::vector<double> pids;
  for (const auto& item : batch.items) {
    if (item.metric_name == "pid") pids.push_back(item.value);
  }
  EXPECT_EQ(pids, (std::vector<double>{4242, 5150}));
  // Two processes are fed with three items each; the other two must leave no item at all, not
  // merely no pid.
  EXPECT_EQ(Count(batch, "Process"), 6);
}

TEST(CheFeedTest, EmptySnapshotGivesAnEmptyBatchAndBareCpuFourItems) {
  EXPECT_TRUE(BuildTelemetryBatch(brenmoor::TelemetrySnapshot{}, 0).items.empty());
  brenmoor::TelemetrySnapshot cpu_only;
  // Calling mutable_cpu() marks the section as present though no field is set, so the four items
  // that need no core still come.
  cpu_only.mutable_cpu();
  EXPECT_EQ(BuildTelemetryBatch(cpu_only, 0).items.size(), 4u);
}

TEST(CheFeedTest, BatchLogNumbers) {
  for (int n : {1, 10, 20, 100, 150, 200}) EXPECT_TRUE(ShouldLogBatchNumber(n)) << n;
  // 120 is a multiple of ten like 20, but past 100 that no longer suffices: 150 and 200 pass.
  for (int n : {11, 105, 120, 101}) EXPECT_FALSE(ShouldLogBatchNumber(n)) << n;
}

TEST(StreamMonitorTest, SessionsAreNumberedAndCounted) {
  platform::FakeRuntime runtime;
  // The count is static, shared by the whole process, so the checks are relative to this reading
  // and not to zero.
  const int open_before = monitoring::StreamMonitor::ActiveStreams();
  {
    monitoring::StreamMonitor::StreamSession first(1000, runtime);
    EXPECT_GE(first.id(), 1);
    EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before + 1);
    {
      monitoring::StreamMonitor::StreamSession second(0, runtime);
      EXPECT_EQ(second.id(), first.id() + 1);
      EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before + 2);
    }
    EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before + 1);
  }
  EXPECT_EQ(monitoring::StreamMonitor::ActiveStreams(), open_before);
}

}  // namespace
}  // namespace brenmoor::service
