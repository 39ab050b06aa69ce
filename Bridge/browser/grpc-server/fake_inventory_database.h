#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/grpc-server/inventory_database.h"

namespace brenmoor::service {

// An inventory database that answers set texts for the two reads and
// records every committed statement with its values; a commit can be made
// to fail, as on a full disk, and then records nothing.
class FakeInventoryDatabase final : public InventoryDatabase {
 public:
  void SetCommitFails(bool fails) {
    std::lock_guard lock(mutex_);
    commit_fails_ = fails;
  }
  int commits_tried() const {
    std::lock_guard lock(mutex_);
    return commits_tried_;
  }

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
  bool CommitStatements(const std::vector<Statement>& statements) override {
    std::lock_guard lock(mutex_);
    ++commits_tried_;
    if (commit_fails_) return false;
    statements_.insert(statements_.end(), statements.begin(), statements.end());
    return true;
  }

 private:
  mutable std::mutex mutex_;
  bool initialized_ = true;
  bool commit_fails_ = false;
  int commits_tried_ = 0;
  std::map<std::string, std::optional<std::string>> answers_;
  std::vector<Statement> statements_;
};

}  // namespace brenmoor::service
