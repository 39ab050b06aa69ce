/*
 * Reads the machine's identity and its newest hardware inventory snapshot from the database and
 * turns the text columns into typed values. Both loaders accept a database object or fall back to
 * the shared instance when given null, and return nullopt when the database is not initialized or
 * the main row cannot be read. The snapshot loader goes through the identity loader first, because
 * the machine_id found there selects the snapshot, whose snapshot_id in turn selects the
 * components. Damaged numbers and properties cost a field or a single component, not the whole
 * result.
 */
#include "Core/database/inventory_readers.h"

#include <json/reader.h>

#include <chrono>
#include <memory>
#include <stdexcept>

#include "Core/database/db_operations_handler.h"
#include "Core/shared-utils/src/logging/logger.h"

namespace Brenmoor::Database {
namespace {

using Rows = std::vector<std::vector<std::string>>;

DbOperationsHandler& FacadeOf(DbOperationsHandler* database) {
  return database != nullptr ? *database : DbOperationsHandler::GetInstance();
}

// Stored text that is not a number is a damaged field, not a reason to let
// an exception into the engine's or the exporter's thread.
std::int64_t ToInt64(const std::string& text, const char* column) {
  // An empty field becomes 0 without a warning, while text with no leading number, or one too
  // large for the type, becomes 0 with one.
  if (text.empty()) return 0;
  try {
    return std::stoll(text);
  } catch (const std::exception&) {
    BRENMOOR_LOG(Database, Warn, std::string("[DB] Not a number in ") + column + ": " + text);
    return 0;
  }
}

double ToDouble(const std::string& text, const char* column) {
  if (text.empty()) return 0.0;
  try {
    return std::stod(text);
  } catch (const std::exception&) {
    BRENMOOR_LOG(Database, Warn, std::string("[DB] Not a number in ") + column + ": " + text);
    return 0.0;
  }
}

}  // namespace

std::optional<MachineIdentity> LoadMachineIdentity(DbOperationsHandler* database) {
  DbOperationsHandler& db = FacadeOf(database);
  if (!db.IsInitialized()) return std::nullopt;
  Rows rows;
  const DbResult result = db.QueryRows(
      "SELECT machine_id, company_name, user_name, user_full_name, computer_name, hostname, installation_date, "
      "windows_product_id, motherboard_serial, cpu_id, primary_mac_address, windows_version, last_seen, "
      "total_runtime_hours, installer_version, installation_type FROM machine_identity LIMIT 1",
      rows);
  // A failed query, an empty table and a short row all end here, so the caller cannot tell them
  // apart. The columns are read by position: the SELECT list, this count of 16 and the indexes 0
  // to 15 below must change together.
  if (!result.success || rows.empty() || rows.front().size() < 16) return std::nullopt;
  const auto& row = rows.front();
  MachineIdentity identity;
  identity.machine_id = row[0];
  identity.company_name = row[1];
  identity.user_name = row[2];
  identity.user_full_name = row[3];
  identity.computer_name = row[4];
  identity.hostname = row[5];
  identity.installation_date = ToInt64(row[6], "installation_date");
  identity.windows_product_id = row[7];
  identity.motherboard_serial = row[8];
  identity.cpu_id = row[9];
  identity.primary_mac_address = row[10];
  identity.windows_version = row[11];
  identity.last_seen = ToInt64(row[12], "last_seen");
  identity.total_runtime_hours = ToDouble(row[13], "total_runtime_hours");
  identity.installer_version = row[14];
  identity.installation_type = row[15];
  return identity;
}

std::optional<InventorySnapshot> LoadLatestInventorySnapshot(DbOperationsHandler* database) {
  DbOperationsHandler& db = FacadeOf(database);
  if (!db.IsInitialized()) return std::nullopt;
  // Passing the resolved object on keeps the identity and the snapshot from the same database.
  const std::optional<MachineIdentity> identity = LoadMachineIdentity(&db);
  if (!identity) return std::nullopt;

  Rows rows;
  const DbResult found = db.QueryRows(
      "SELECT snapshot_id, machine_id, timestamp, snapshot_hash, change_detected FROM hardware_inventory_snapshots "
      "WHERE machine_id = ? ORDER BY timestamp DESC LIMIT 1",
      {identity->machine_id}, rows);
  if (!found.success || rows.empty() || rows.front().size() < 5) return std::nullopt;

  InventorySnapshot snapshot;
  snapshot.snapshot_id = rows.front()[0];
  snapshot.machine_id = rows.front()[1];
  snapshot.timestamp = ToInt64(rows.front()[2], "timestamp");
  snapshot.snapshot_hash = rows.front()[3];
  // Any text other than exactly "0" counts as a change.
  snapshot.change_detected = rows.front()[4] != "0";

  Rows components;
  const DbResult listed = db.QueryRows(
      "SELECT component_type, component_index, properties FROM hardware_components WHERE snapshot_id = ?",
      {snapshot.snapshot_id}, components);
  // The snapshot's own fields are still useful without its parts, so a failed component query
  // gives the same result as a snapshot with no components.
  if (!listed.success) return snapshot;
  Json::CharReaderBuilder builder;
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  for (const auto& row : components) {
    if (row.size() < 3) continue;
    InventoryComponent component;
    component.component_type = row[0];
    try {
      // Unlike the numeric fields above, a bad index does not fall back to 0, which could pass for
      // a real component 0; the row is skipped instead.
      component.component_index = std::stoi(row[1]);
    } catch (const std::exception&) {
      BRENMOOR_LOG(Database, Warn, "[DB] Component of snapshot " + snapshot.snapshot_id +
                                       " left out: index is not a number: " + row[1]);
      continue;
    }
    const std::string& text = row[2];
    Json::Value properties;
    std::string errors;
    // Unparsable JSON leaves null properties, discarding anything partly parsed, and the component
    // is kept with its type and index.
    if (!reader->parse(text.data(), text.data() + text.size(), &properties, &errors)) properties = Json::Value();
    component.properties = std::move(properties);
    snapshot.components.push_back(std::move(component));
  }
  return snapshot;
}

}  // namespace Brenmoor::Database
