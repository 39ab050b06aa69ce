/*
 * Checks the two ways the machine's hardware inventory leaves the service: as rows in a database
 * and as an answer to a request. The InventoryStoreTest cases hand records straight to
 * StoreInventoryToDatabase and read back the statements a fake database took, with their bound
 * values. The HardwareInventoryTest cases put records into a fake hardware source behind a real
 * service, then call it directly or through GrpcServer. Both groups also cover failures: a commit
 * that does not succeed and a record getter that throws.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "Bridge/browser/grpc-server/grpc_database_ops.h"
#include "Bridge/browser/grpc-server/grpc_server_wrapper.h"
#include "tests/telemetry_service/service_fixture.h"

namespace brenmoor::service {
namespace {

using testing::ServiceParts;

hardware::CpuInfo Cpu() {
  hardware::CpuInfo cpu;
  cpu.name = "Test CPU";
  cpu.cores = 8;
  cpu.threads = 16;
  cpu.frequency_mhz = 3600;
  return cpu;
}

// The memory size is set even for an empty name, so a test for a missing GPU still sees 8192 in
// the fingerprint.
hardware::GpuInfo Gpu(const std::string& name) {
  hardware::GpuInfo gpu;
  gpu.name = name;
  gpu.vram_total_mb = 8192;
  return gpu;
}

hardware::MemoryInfo Memory(int total_mb) {
  hardware::MemoryInfo memory;
  memory.total_mb = total_mb;
  return memory;
}

DriveRecord Drive(const std::string& letter, const std::string& model, int total_gb) {
  DriveRecord drive;
  drive.device_id = letter;
  drive.model = model;
  drive.total_gb = total_gb;
  drive.device_type = "SSD";
  drive.interface_type = "NVMe";
  return drive;
}

const OsVersion kOs{"Debian GNU/Linux 12 (bookworm)", "6.1.0-18-amd64", "x64"};

// Also checks the type: std::get throws when the value holds something other than text, which
// fails the test.
std::string Text(const SqlValue& value) { return std::get<std::string>(value); }

// The leading :: is needed: inside brenmoor::service the plain name testing finds the project's
// own namespace, not GoogleTest's.
class InventoryStoreTest : public ::testing::Test {
 protected:
  // A store needs a machine identity before it writes anything, so each test starts with one; a
  // test without it must take the answer back.
  void SetUp() override { database_.Answer("machine_identity", "machine-1"); }

  bool Store(const hardware::GpuInfo& gpu, const hardware::MemoryInfo& memory, const std::vector<DriveRecord>& drives) {
    return GrpcDatabaseOps::StoreInventoryToDatabase(database_, Cpu(), gpu, memory, drives, kOs, "12345",
                                              platform::SystemTime(std::chrono::milliseconds(1'717'243'200'750)));
  }

  FakeInventoryDatabase database_;
};

TEST_F(InventoryStoreTest, FirstStoreWritesTheSnapshotThenEveryComponent) {
  Store(Gpu("Test GPU"), Memory(16384), {Drive("C:", "Fast SSD", 500), Drive("D:", "", 1000)});
  const auto statements = database_.statements();
  ASSERT_EQ(statements.size(), 7u);  // snapshot, CPU, Memory, GPU, two disks, OS
  const auto& snapshot = statements[0];
  EXPECT_NE(snapshot.sql.find("INSERT INTO hardware_inventory_snapshots"), std::string::npos);
  EXPECT_EQ(Text(snapshot.values[0]), "12345");
  EXPECT_EQ(Text(snapshot.values[1]), "machine-1");
  // The store was given 1,717,243,200,750 ms. The 750 ms are cut off, not rounded up to the next
  // second.
  EXPECT_EQ(std::get<std::int64_t>(snapshot.values[2]), 1'717'243'200);
  // The doubled colon is the drive letter's own followed by the separator. The models are not part
  // of the text, so a drive whose model alone changes gives the same fingerprint.
  EXPECT_EQ(Text(snapshot.values[3]), "CPU:Test CPU|8|16|RAM:16384|GPU:Test GPU|8192|DISKS:2|C::500|D::1000|");
  EXPECT_EQ(std::get<std::int64_t>(snapshot.values[4]), 0);
  EXPECT_EQ(Text(snapshot.values[5]), "Initial snapshot");

  const char* types[] = {"CPU", "Memory", "GPU", "Disk", "Disk", "OS"};
  for (std::size_t i = 1; i < statements.size(); ++i) {
    EXPECT_NE(statements[i].sql.find("INSERT INTO hardware_components"), std::string::npos);
    EXPECT_EQ(Text(statements[i].values[1]), types[i - 1]);
  }
  // Memory goes into its row in GB: 16384 MB / 1024 = 16.
  EXPECT_DOUBLE_EQ(std::get<double>(statements[2].values[3]), 16.0);
  EXPECT_EQ(Text(statements[5].values[5]), "");  // an empty model stays empty in the table
  EXPECT_EQ(std::get<std::int64_t>(statements[5].values[3]), 1);
  EXPECT_EQ(Text(statements[6].values[3]), kOs.version);
  EXPECT_EQ(Text(statements[6].values[5]), "x64");
}

TEST_F(InventoryStoreTest, HardwareTextsTravelAsParametersNeverAsSql) {
  Store(Gpu("Vendor's GPU'); DROP TABLE hardware_components; --"), Memory(8192), {Drive("C:", "O'Brien SSD", 250)});
  for (const auto& statement : database_.statements()) {
    // No statement may hold a quote at all, which rules out text literals in the SQL, even
    // harmless ones.
    EXPECT_EQ(statement.sql.find('\''), std::string::npos) << statement.sql;
    EXPECT_EQ(statement.sql.find("DROP"), std::string::npos);
  }
  // Statement 3 is the GPU's row, after snapshot, CPU and memory. The text must arrive there
  // unaltered, with neither quotes doubled nor characters removed.
  EXPECT_EQ(Text(database_.statements()[3].values[3]), "Vendor's GPU'); DROP TABLE hardware_components; --");
}

TEST_F(InventoryStoreTest, UnchangedFingerprintWritesNothingAndAChangeIsMarked) {
  const auto fingerprint = GrpcDatabaseOps::BuildFingerprint(Cpu(), Gpu("Test GPU"), Memory(16384), {Drive("C:", "", 500)});
  // Plays the part of the last stored snapshot: the fake now answers with the fingerprint of the
  // very hardware stored next.
  database_.Answer("snapshot_hash", fingerprint);
  Store(Gpu("Test GPU"), Memory(16384), {Drive("C:", "", 500)});
  EXPECT_TRUE(database_.statements().empty());

  Store(Gpu("Test GPU"), Memory(16384), {Drive("C:", "", 500), Drive("E:", "", 64)});
  ASSERT_FALSE(database_.statements().empty());
  // The first store wrote nothing, so statement 0 belongs to the second one. Its flag is 1 here
  // and 0 for an initial snapshot.
  EXPECT_EQ(std::get<std::int64_t>(database_.statements()[0].values[4]), 1);
  EXPECT_EQ(Text(database_.statements()[0].values[5]), "Hardware change detected");
}

TEST_F(InventoryStoreTest, NothingIsWrittenWithoutMachineIdentityOrDatabase) {
  database_.Answer("machine_identity", std::nullopt);
  Store(Gpu("Test GPU"), Memory(16384), {});
  EXPECT_TRUE(database_.statements().empty());

  // The identity is put back first, so that the closed database alone can be the reason that
  // nothing is written.
  database_.Answer("machine_identity", "machine-1");
  database_.SetInitialized(false);
  Store(Gpu("Test GPU"), Memory(16384), {});
  EXPECT_TRUE(database_.statements().empty());
}

// The snapshot and its components are one commit: a store whose commit
// fails (a full disk) reports failure, and a store that follows writes the
// whole inventory.
TEST_F(InventoryStoreTest, AStoreIsDoneOnlyWhenItsCommitIs) {
  database_.SetCommitFails(true);
  EXPECT_FALSE(Store(Gpu("Test GPU"), Memory(16384), {Drive("C:", "", 500)}));
  EXPECT_EQ(database_.commits_tried(), 1);
  // The statements of the failed commit must not show up, or the full count after the second store
  // would include them.
  EXPECT_TRUE(database_.statements().empty());

  database_.SetCommitFails(false);
  EXPECT_TRUE(Store(Gpu("Test GPU"), Memory(16384), {Drive("C:", "", 500)}));
  EXPECT_EQ(database_.commits_tried(), 2);
  EXPECT_EQ(database_.statements().size(), 6u);  // snapshot, CPU, memory, GPU, one disk, OS
}

TEST_F(InventoryStoreTest, MissingGpuAndOddMemorySizes) {
  Store(Gpu(""), Memory(32617), {});
  const auto statements = database_.statements();
  // Without drives there are five rows: snapshot, CPU, memory, GPU and OS. A missing GPU still
  // gets its row, with a text in place of the name, while the fingerprint keeps the name empty.
  ASSERT_EQ(statements.size(), 5u);
  EXPECT_NE(Text(statements[0].values[3]).find("|GPU:|8192|"), std::string::npos);
  // 32617 / 1024 is 31.8525390625; the row keeps four decimals.
  EXPECT_DOUBLE_EQ(std::get<double>(statements[2].values[3]), 31.8525);
  EXPECT_EQ(Text(statements[3].values[3]), "GPU Not Detected");
}

TEST(HardwareInventoryTest, InventoryListsTheComponentsWithTheirProperties) {
  ServiceParts parts;
  auto service = parts.MakeService();
  // MakeService has to come first: parts.source is null until the service's factory has run. The
  // service must also go before parts, whose members its callbacks use, and the order of
  // declaration sees to that.
  parts.source->SetCpu(Cpu());
  parts.source->SetGpu(Gpu(""));
  parts.source->SetMemory(Memory(16384));
  parts.source->SetDrives({Drive("C:", "Fast SSD", 500), Drive("D:", "", 1000)});
  hardware::MotherboardInfo board;
  board.name = "B550";
  board.manufacturer = "";
  board.form_factor = "";
  board.rgb_available_modes = {"Static", "Wave"};
  board.voltage_sensors.resize(3);
  parts.source->SetMotherboard(board);

  grpc::ServerContext context;
  brenmoor::GetHardwareInventoryRequest request;
  brenmoor::GetHardwareInventoryResponse response;
  ASSERT_TRUE(service->GetHardwareInventory(&context, &request, &response).ok());
  const auto& components = response.current_inventory().components();
  std::vector<std::string> types;
  for (const auto& component : components) types.push_back(component.component_type());
  // The GPU without a name is left out here, whereas the database gets a row for it. Drives are
  // called Storage in this answer and Disk in the table.
  EXPECT_EQ(types, (std::vector<std::string>{"CPU", "Memory", "Storage", "Storage", "Motherboard"}));

  const auto& cpu = components[0].properties();
  EXPECT_EQ(cpu.at("base_frequency"), "3600.000000");
  EXPECT_EQ(cpu.at("sensor_count"), "28");
  EXPECT_EQ(cpu.at("l1Cache"), "N/A");
  EXPECT_EQ(cpu.count("die_size"), 0u);
  EXPECT_EQ(components[2].model(), "Fast SSD");
  // A drive without a model shows its letter in the answer; the table keeps the model empty.
  EXPECT_EQ(components[3].model(), "D:");
  EXPECT_EQ(components[3].properties().at("total_gb"), "1000");
  const auto& motherboard = components[4];
  EXPECT_EQ(motherboard.manufacturer(), "Unknown");
  EXPECT_EQ(motherboard.model(), "B550");
  // An empty form factor is answered as ATX, an empty manufacturer as Unknown.
  EXPECT_EQ(motherboard.properties().at("form_factor"), "ATX");
  EXPECT_EQ(motherboard.properties().at("rgb_available_modes"), "Static,Wave");
  EXPECT_EQ(motherboard.properties().at("voltage_sensor_count"), "3");
  EXPECT_TRUE(response.current_inventory().has_timestamp());
}

TEST(HardwareInventoryTest, FailingRecordGetterAnswersInternalWithoutThrowing) {
  ServiceParts parts;
  auto service = parts.MakeService();
  parts.source->ThrowFrom("memory", "memory counters gone");
  grpc::ServerContext context;
  brenmoor::GetHardwareInventoryRequest request;
  brenmoor::GetHardwareInventoryResponse response;
  const grpc::Status status = service->GetHardwareInventory(&context, &request, &response);
  EXPECT_EQ(status.error_code(), grpc::StatusCode::INTERNAL);
  EXPECT_EQ(status.error_message(), "memory counters gone");
  // The CPU was added before the memory getter threw, and it stays in the response. A caller must
  // therefore look at the status before using the components.
  ASSERT_GE(response.current_inventory().components_size(), 1);
  EXPECT_EQ(response.current_inventory().components(0).component_type(), "CPU");
}

// The browser's inventory comes through the in-process call: a failed
// build reaches it as the failure, never as the part built so far.
TEST(HardwareInventoryTest, InProcessCallerGetsTheFailureNotAPartialInventory) {
  ServiceParts parts;
  GrpcServer server([&parts] { return parts.MakeService(); });
  // The same call succeeds first, so the exception below comes from the memory getter and not from
  // the server's setup.
  EXPECT_EQ(server.GetHardwareInventory().components_size(), 3);
  parts.source->ThrowFrom("memory", "memory counters gone");
  try {
    server.GetHardwareInventory();
    // Reached only if the call above returned. ADD_FAILURE records the failure without throwing,
    // so the catch below cannot swallow it.
    ADD_FAILURE() << "a partial inventory was handed out";
  } catch (const std::runtime_error& error) {
    EXPECT_STREQ(error.what(), "memory counters gone");
  }
}

}  // namespace
}  // namespace brenmoor::service
