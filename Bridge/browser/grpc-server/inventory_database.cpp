#include "Bridge/browser/grpc-server/inventory_database.h"

#include "Core/database/db_operations_handler.h"

namespace brenmoor::service {
namespace {

// The process-wide facade: reads on the caller's thread, writes through its
// single writer thread with every value bound.
class FacadeDatabase final : public InventoryDatabase {
 public:
  bool IsInitialized() override { return Facade().IsInitialized(); }

  std::optional<std::string> QueryFirstText(const std::string& sql) override {
    std::vector<std::vector<std::string>> rows;
    if (!Facade().QueryRows(sql, rows).success || rows.empty() || rows.front().empty()) return std::nullopt;
    return rows.front().front();
  }

  void QueueStatement(const std::string& sql, std::vector<SqlValue> values) override {
    std::vector<Brenmoor::Database::SqlValue> bound;
    bound.reserve(values.size());
    for (auto& value : values) {
      std::visit([&bound](auto&& held) { bound.emplace_back(std::move(held)); }, value);
    }
    Facade().ExecuteQueuedStatement(sql, std::move(bound));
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
