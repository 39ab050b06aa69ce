/*
 * Feeds process samples into BehavioralSignatureCollector and checks the signatures, sample
 * windows and stored rows that result. An accepted sample is clamped, added to the window of its
 * process name and worked into that name's signature; the averages appear once ten samples are
 * there. Runs and seen times follow the fake system clock, so the tests move it by hand between
 * samples. With a database the collector starts from the stored rows, and its saves go through a
 * queue that must be drained before a query. A separate test pins the fixed trust scores.
 */
#include "Core/che/behavioral_signatures.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "Platform/runtime/fake_runtime.h"
#include "tests/che_persistence/persistence_fixture.h"

namespace Brenmoor::CHE {
namespace {

using brenmoor::platform::FakeRuntime;
using brenmoor::platform::SystemTime;

// 2023-11-14 22:13:20 UTC, a Tuesday.
constexpr std::int64_t kStartSeconds = 1700000000;
// Signature times count units of 100 ns, so one second is ten million of them. The database
// columns hold whole seconds.
constexpr std::int64_t kTicks = 10'000'000;

class SignatureTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Active hours and weekdays are taken in local time. Fixing the zone makes the start time fall
    // in hour 22 of weekday 2 on any machine.
    setenv("TZ", "UTC", 1);
    tzset();
    runtime_->SetSystemNow(SystemTime(std::chrono::seconds(kStartSeconds)));
  }

  void Step(std::chrono::seconds by) { runtime_->SetSystemNow(runtime_->SystemNow() + by); }

  // The result points into the vector passed in, so the caller must keep that vector alive; null
  // means that the name isn't there.
  static const BehavioralSignature* Find(const std::vector<BehavioralSignature>& all, const std::string& name) {
    for (const auto& s : all) {
      if (s.processName == name) return &s;
    }
    return nullptr;
  }

  // Returns a copy, because the list it searches ends with the call. A missing name is recorded as
  // a failure and gives a default signature, which spares the caller a null check.
  BehavioralSignature One(BehavioralSignatureCollector& collector, const std::string& name) {
    const auto all = collector.GetSignatures();
    const auto* found = Find(all, name);
    EXPECT_NE(found, nullptr) << name;
    return found != nullptr ? *found : BehavioralSignature{};
  }

  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
  // Leaves the database unset, so the collector starts empty and works in memory alone.
  BehavioralSignatureCollector::Options Memory() {
    BehavioralSignatureCollector::Options options;
    options.runtime = runtime_;
    return options;
  }
};

TEST_F(SignatureTest, InvalidNamesAndNonFiniteFiguresChangeNothing) {
  BehavioralSignatureCollector collector(Memory());
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  collector.RecordProcessBehavior("", "/bin/x", 1, 1, 1, 1);
  collector.RecordProcessBehavior(std::string(257, 'a'), "/bin/x", 1, 1, 1, 1);
  // The four figures are CPU, memory, disk I/O and network. One that isn't finite drops the whole
  // sample, and the process isn't even listed.
  collector.RecordProcessBehavior("nan.exe", "/bin/x", nan, 1, 1, 1);
  collector.RecordProcessBehavior("inf.exe", "/bin/x", 1, 1, inf, 1);
  collector.RecordProcessBehavior("neg.exe", "/bin/x", 1, -inf, 1, 1);
  EXPECT_TRUE(collector.GetSignatures().empty());
  // 256 characters is the longest name taken; 257 was refused above.
  collector.RecordProcessBehavior(std::string(256, 'a'), "/bin/x", 1, 1, 1, 1);
  EXPECT_EQ(collector.GetSignatures().size(), 1u);
}

TEST_F(SignatureTest, ClampsFiguresIntoTheirRanges) {
  struct Case {
    double cpu, memory, io, network;
    double want_cpu, want_memory, want_io, want_network;
    bool network_seen, disk_seen;
  };
  // CPU is held to 0..100, memory to 0..1'000'000 and I/O to at most 10'000, with negative figures
  // raised to 0. The seen flags need more than a threshold: 0.1 of network and 1.0 of I/O don't
  // count, while 0.2 and 1.5 do.
  const std::vector<Case> cases = {
      {150, 2'000'000, 20'000, -3, 100, 1'000'000, 10'000, 0, false, true},
      {-1, -1, 1.0, 0.1, 0, 0, 1.0, 0.1, false, false},
      {50, 10, 1.5, 0.2, 50, 10, 1.5, 0.2, true, true},
  };
  for (const auto& c : cases) {
    BehavioralSignatureCollector collector(Memory());
    collector.RecordProcessBehavior("p.exe", "/p", c.cpu, c.memory, c.io, c.network);
    const auto window = collector.GetWindow("p.exe");
    ASSERT_EQ(window.cpu.size(), 1u);
    EXPECT_EQ(window.cpu.front(), c.want_cpu);
    EXPECT_EQ(window.memory.front(), c.want_memory);
    EXPECT_EQ(window.io.front(), c.want_io);
    EXPECT_EQ(window.network.front(), c.want_network);
    const auto signature = One(collector, "p.exe");
    EXPECT_EQ(signature.networkSeen, c.network_seen);
    EXPECT_EQ(signature.diskIoSeen, c.disk_seen);
  }
}

TEST_F(SignatureTest, StatisticsStartAtTheTenthSample) {
  BehavioralSignatureCollector collector(Memory());
  // Nine samples, one second apart, are one short of the limit, so the averages and active hours
  // are still unset. The last step puts the tenth sample at second 9.
  for (int i = 1; i <= 9; ++i) {
    collector.RecordProcessBehavior("p.exe", "/p", i, 100.0 * i, 0, 0);
    Step(std::chrono::seconds(1));
  }
  auto signature = One(collector, "p.exe");
  EXPECT_EQ(signature.avgCpuUsage, 0);
  EXPECT_TRUE(signature.activeHours.empty());
  collector.RecordProcessBehavior("p.exe", "/p", 10, 1000, 2, 0.5);
  signature = One(collector, "p.exe");
  // CPU 1..10: mean 5.5, sample variance 55 / 6; memory is the same times 100.
  EXPECT_DOUBLE_EQ(signature.avgCpuUsage, 5.5);
  // The squared distances from 5.5 add up to 82.5, divided by n - 1 = 9. Memory is scaled by 100,
  // so its variance is 10'000 times as large.
  EXPECT_DOUBLE_EQ(signature.cpuVariance, 82.5 / 9.0);
  EXPECT_DOUBLE_EQ(signature.avgMemoryMb, 550);
  EXPECT_DOUBLE_EQ(signature.memoryVariance, 825000.0 / 9.0);
  // Only the tenth sample had traffic: 2 / 10 = 0.2 for I/O and 0.5 / 10 = 0.05 for the network.
  EXPECT_DOUBLE_EQ(signature.avgIoMbps, 0.2);
  EXPECT_DOUBLE_EQ(signature.avgNetworkMbps, 0.05);
  EXPECT_EQ(signature.typicalDurationSeconds, 9);
  EXPECT_EQ(signature.activeHours, std::vector<std::int32_t>{22});
  EXPECT_EQ(signature.activeWeekdays, std::vector<std::int32_t>{2});
  EXPECT_EQ(signature.executionCount, 1);
  EXPECT_EQ(signature.firstSeen, kStartSeconds * kTicks);
  EXPECT_EQ(signature.lastSeen, (kStartSeconds + 9) * kTicks);
}

TEST_F(SignatureTest, GapOfThirtyOneSecondsStartsANewRun) {
  BehavioralSignatureCollector collector(Memory());
  collector.RecordProcessBehavior("p.exe", "/p", 1, 1, 0, 0);
  // A gap of 30 seconds still belongs to the run, and 31 begins the next. The gap is measured from
  // the latest sample, not from the start of the run. A different path doesn't make a different
  // process, as the name alone is the key.
  Step(std::chrono::seconds(30));
  collector.RecordProcessBehavior("p.exe", "/other/p", 1, 1, 0, 0);
  EXPECT_EQ(One(collector, "p.exe").executionCount, 1);
  Step(std::chrono::seconds(31));
  collector.RecordProcessBehavior("p.exe", "/p", 1, 1, 0, 0);
  const auto signature = One(collector, "p.exe");
  EXPECT_EQ(signature.executionCount, 2);
  EXPECT_EQ(signature.processPath, "/p");
}

TEST_F(SignatureTest, WindowKeepsTheLatestThousandSamples) {
  BehavioralSignatureCollector collector(Memory());
  // Memory carries the sample number, 0 to 1000, because it stays unclamped. With 1001 samples the
  // window drops number 0, so it begins at 1 and ends at 1000.
  for (int i = 0; i < 1001; ++i) collector.RecordProcessBehavior("p.exe", "/p", i % 100, i, 0, 0);
  const auto window = collector.GetWindow("p.exe");
  ASSERT_EQ(window.cpu.size(), 1000u);
  EXPECT_EQ(window.memory.size(), 1000u);
  EXPECT_EQ(window.memory.front(), 1);
  EXPECT_EQ(window.memory.back(), 1000);
}

// Short-lived processes with fresh names used to grow the maps for good.
TEST_F(SignatureTest, ForgetsTheLeastRecentlySeenProcessWhenFull) {
  auto options = Memory();
  options.maxProcesses = 3;
  BehavioralSignatureCollector collector(options);
  // The second "a" refreshes it, so when "d" arrives the oldest is "b", seen at second 1, and not
  // "a", which was added first. The steps give each sample a time of its own. The window of "b"
  // has to go along with its signature.
  for (const char* name : {"a", "b", "c", "a", "d"}) {
    collector.RecordProcessBehavior(name, "/x", 1, 1, 0, 0);
    Step(std::chrono::seconds(1));
  }
  const auto all = collector.GetSignatures();
  EXPECT_EQ(all.size(), 3u);
  EXPECT_EQ(Find(all, "b"), nullptr);
  EXPECT_NE(Find(all, "a"), nullptr);
  EXPECT_NE(Find(all, "d"), nullptr);
  EXPECT_TRUE(collector.GetWindow("b").cpu.empty());
}

TEST_F(SignatureTest, ConcurrentRecordingAndReading) {
  BehavioralSignatureCollector collector(Memory());
  std::vector<std::thread> threads;
  for (int t = 0; t < 3; ++t) {
    threads.emplace_back([&collector, t] {
      for (int i = 0; i < 300; ++i) {
        // Two threads write the same 20 names while the third copies the signatures, so the reads
        // meet maps that are growing.
        if (t == 2) {
          collector.GetSignatures();
        } else {
          collector.RecordProcessBehavior("p" + std::to_string(i % 20), "/p", i % 100, i, 0, 0);
        }
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(collector.GetSignatures().size(), 20u);
}

TEST(ProcessTrustTableTest, HoldsTheFixedScores) {
  ProcessTrustTable table;
  const auto trusted = table.TrustedProcesses();
  const auto suspicious = table.SuspiciousProcesses();
  // The sizes are checked along with a few scores, so adding or removing an entry shows even when
  // no score listed here changes.
  EXPECT_EQ(trusted.size(), 11u);
  EXPECT_EQ(trusted.at("System"), 1.0);
  EXPECT_EQ(trusted.at("svchost.exe"), 0.9);
  EXPECT_EQ(trusted.at("msedge.exe"), 0.8);
  EXPECT_EQ(suspicious.size(), 3u);
  EXPECT_EQ(suspicious.at("miner.exe"), 0.1);
  EXPECT_EQ(suspicious.at("xmrig.exe"), 0.05);
}

class SignatureStoreTest : public PersistenceTest {
 protected:
  void SetUp() override {
    PersistenceTest::SetUp();
    runtime_->SetSystemNow(SystemTime(std::chrono::seconds(kStartSeconds)));
  }
  BehavioralSignatureCollector::Options Stored() {
    BehavioralSignatureCollector::Options options;
    options.runtime = runtime_;
    // The collector gets a plain pointer. The facade belongs to the fixture and so outlives the
    // collectors, which are locals of the tests.
    options.database = facade_.get();
    return options;
  }
  void Drain() { ASSERT_TRUE(queue_->WaitForDrain(5000)); }
  std::shared_ptr<FakeRuntime> runtime_ = std::make_shared<FakeRuntime>();
};

// Each save used to insert every signature again under a new random id.
TEST_F(SignatureStoreTest, SavingTwiceKeepsOneRowPerProcess) {
  const std::string longPath(300, 'p');
  BehavioralSignatureCollector collector(Stored());
  // Ten samples are needed for an average to be stored at all; they may share one instant.
  for (int i = 0; i < 10; ++i) collector.RecordProcessBehavior("O'Brien.exe", longPath, 40, 100, 0, 0);
  collector.RecordProcessBehavior("b.exe", "/b", 1, 1, 0, 0);
  collector.SaveToDatabase();
  Drain();
  // A minute is longer than the run gap, so the next sample makes execution 2 and the second save
  // has something new to write.
  runtime_->SetSystemNow(runtime_->SystemNow() + std::chrono::seconds(60));
  collector.RecordProcessBehavior("b.exe", "/b", 1, 1, 0, 0);
  collector.SaveToDatabase();
  Drain();
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_behavioral_signatures"), "2");
  // The path of 300 characters is stored cut to 200, and the quote in the name survives the round
  // trip.
  EXPECT_EQ(One("SELECT avg_cpu_usage || '/' || length(process_path) || '/' || first_seen FROM "
                "che_behavioral_signatures WHERE process_name = 'O''Brien.exe'"),
            "40.0/200/1700000000");
  EXPECT_EQ(One("SELECT execution_count || '/' || last_seen FROM che_behavioral_signatures "
                "WHERE process_name = 'b.exe'"),
            "2/1700000060");
}

TEST_F(SignatureStoreTest, LoadKeepsTheFirstRowOfANameAndFillsMissingTimes) {
  // The rows cover a repeated name, missing times and another machine. Rows not marked 'local'
  // aren't loaded, so c.exe never appears. A last_seen of 0 takes the first_seen of 100; if both
  // are 0, the current time fills them.
  Exec("INSERT INTO che_behavioral_signatures (machine_id, process_name, process_path, avg_cpu_usage, "
       "trust_score, execution_count, first_seen, last_seen) VALUES "
       "('local', 'a.exe', '/first', 12.5, 0.7, 4, 0, 0), "
       "('local', 'a.exe', '/second', 99, 0.1, 1, 5, 6), "
       "('local', 'b.exe', '/b', 1, 0.5, 1, 100, 0), "
       "('other', 'c.exe', '/c', 1, 0.5, 1, 100, 200)");
  BehavioralSignatureCollector collector(Stored());
  const auto all = collector.GetSignatures();
  ASSERT_EQ(all.size(), 2u);
  for (const auto& s : all) {
    if (s.processName == "a.exe") {
      EXPECT_EQ(s.processPath, "/first");
      EXPECT_EQ(s.avgCpuUsage, 12.5);
      EXPECT_EQ(s.trustScore, 0.7);
      EXPECT_EQ(s.executionCount, 4);
      EXPECT_EQ(s.firstSeen, kStartSeconds * kTicks);
      EXPECT_EQ(s.lastSeen, kStartSeconds * kTicks);
    } else {
      EXPECT_EQ(s.processName, "b.exe");
      EXPECT_EQ(s.firstSeen, 100 * kTicks);
      EXPECT_EQ(s.lastSeen, 100 * kTicks);
    }
  }
  // The stored run counts one more execution after a restart, and the save
  // refreshes the row it came from.
  collector.RecordProcessBehavior("a.exe", "/elsewhere", 1, 1, 0, 0);
  collector.SaveToDatabase();
  Drain();
  EXPECT_EQ(One("SELECT execution_count FROM che_behavioral_signatures WHERE process_path = '/first'"), "5");
  EXPECT_EQ(One("SELECT COUNT(*) FROM che_behavioral_signatures WHERE process_name = 'a.exe'"), "2");
}

}  // namespace
}  // namespace Brenmoor::CHE
