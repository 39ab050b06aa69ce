/*
 * Connects the inventory store to the process-wide database handler. Reads go straight through,
 * while writes are first converted to the handler's own value type and then run as a single
 * transaction. The adapter keeps no state, so one shared instance serves all callers.
 */
#include "Bridge/browser/grpc-server/inventory_database.h"

#include "Core/database/db_operations_handler.h"

namespace brenmoor::service {
namespace {

// The process-wide facade: reads and the inventory's one transaction on the
// caller's thread, with every value bound.
class FacadeDatabase final : public InventoryDatabase {
 public:
  bool IsInitialized() override { return Facade().IsInitialized(); }

  std::optional<std::string> QueryFirstText(const std::string& sql) override {
    std::vector<std::vector<std::string>> rows;
    // A failed query, no rows and a row without columns all give nullopt, so callers cannot tell
    // them apart. An empty text in the first column still counts as a value.
    if (!Facade().QueryRows(sql, rows).success || rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
  }

  bool CommitStatements(const std::vector<Statement>& statements) override {
    std::vector<std::pair<std::string, std::vector<Brenmoor::Database::SqlValue>>> bound;
    bound.reserve(statements.size());
    for (const auto& statement : statements) {
      auto& [sql, values] = bound.emplace_back(statement.sql, std::vector<Brenmoor::Database::SqlValue>{});
      values.reserve(statement.values.size());
      for (const auto& value : statement.values) {
        // The two variant types are distinct, so visit unpacks the held string, integer or double
        // and builds the handler's value from it, keeping placeholder order.
        std::visit([&values](const auto& held) { values.emplace_back(held); }, value);
      }
    }
    return Facade().ExecuteStatementsInTransaction(bound).success;
  }

 private:
  static Brenmoor::Database::DbOperationsHandler& Facade() {
    return Brenmoor::Database::DbOperationsHandler::GetInstance();
  }
};

}  // namespace

std::shared_ptr<InventoryDatabase> FacadeInventoryDatabase() {
  static const auto database = std::make_shared<FacadeDatabase>();
  return database;
}

}  // namespace brenmoor::service
