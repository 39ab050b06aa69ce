#include "Bridge/browser/grpc-server/inventory_database.h"

namespace brenmoor::service {
namespace {

class FacadeDatabase final : public InventoryDatabase {
 public:
  bool IsInitialized() override { return false; }
  std::optional<std::string> QueryFirstText(const std::string&) override { return std::nullopt; }
  void QueueStatement(const std::string&, std::vector<SqlValue>) override {}
};

}  // namespace

std::shared_ptr<InventoryDatabase> FacadeInventoryDatabase() {
  static const auto database = std::make_shared<FacadeDatabase>();
  return database;
}

}  // namespace brenmoor::service
