#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

namespace Brenmoor::Database {
class DbOperationsHandler;
}

namespace Brenmoor::CHE {

// The settings of a weighted vote over the five models. The engine owns
// one; the analyses only test that it exists, and nothing reads the
// settings yet.
class EnsembleVoter {
 public:
  EnsembleVoter();

  void SetDbHandler(Database::DbOperationsHandler* handler) { db_handler_ = handler; }

  Database::DbOperationsHandler* db_handler_ = nullptr;
  std::int32_t min_models = 3;
  double upper_ratio = 0.6;
  double lower_ratio = 0.4;
  std::unordered_map<std::string, double> model_weights;
  double lower_bound = 30.0;
  double upper_bound = 70.0;
  std::int32_t mode = 1;
};

std::unique_ptr<EnsembleVoter> CreateEnsembleVoter();

}  // namespace Brenmoor::CHE
