#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/inventory_database.h"

namespace brenmoor::service {

// An inventory database that answers set texts for the two reads and
// records every queued statement with its values.
class FakeInventoryDatabase final : public InventoryDatabase {
 public:
  struct Statement {
    std::string sql;
    std::vector<SqlValue> values;
  };

  void SetInitialized(bool initialized) {
    std::lock_guard lock(mutex_);
    initialized_ = initialized;
  }
  // The answer to a query whose text contains `fragment`; no answer means
  // the query finds no row.
  void Answer(const std::string& fragment, std::optional<std::string> text) {
    std::lock_guard lock(mutex_);
    answers_[fragment] = std::move(text);
  }
  std::vector<Statement> statements() const {
    std::lock_guard lock(mutex_);
    return statements_;
  }

  bool IsInitialized() override {
    std::lock_guard lock(mutex_);
    return initialized_;
  }
  std::optional<std::string> QueryFirstText(const std::string& sql) override {
    std::lock_guard lock(mutex_);
    for (const auto& [fragment, text] : answers_) {
      if (sql.find(fragment) != std::string::npos) return text;
    }
    return std::nullopt;
  }
  void QueueStatement(const std::string& sql, std::vector<SqlValue> values) override {
    std::lock_guard lock(mutex_);
    statements_.push_back(Statement{sql, std::move(values)});
  }

 private:
  mutable std::mutex mutex_;
  bool initialized_ = true;
  std::map<std::string, std::optional<std::string>> answers_;
  std::vector<Statement> statements_;
};

}  // namespace brenmoor::service
