#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// What the inventory store needs of the database: whether it is open, one
// read on the caller's thread, and a set of statements written together on
// the caller's thread with a definite answer. Values always travel as bound parameters, never
// spliced into the SQL text: drive models and serial numbers are the
// hardware's own texts.

namespace brenmoor::service {

using SqlValue = std::variant<std::string, std::int64_t, double>;

class InventoryDatabase {
 public:
  virtual ~InventoryDatabase() = default;

  // True once the database is open and its schema exists.
  virtual bool IsInitialized() = 0;
  // The first column of the first row as text; nothing when the query
  // failed or found no row.
  virtual std::optional<std::string> QueryFirstText(const std::string& sql) = 0;
  struct Statement {
    std::string sql;
    std::vector<SqlValue> values;  // bound to the `?` placeholders in order
  };
  // Runs the statements in one transaction and answers true only once it is
  // committed; on false none of them is in the database (a full disk, a
  // closed database), so the store can be tried again as a whole.
  virtual bool CommitStatements(const std::vector<Statement>& statements) = 0;
};

// The process-wide database facade's side of this interface.
std::shared_ptr<InventoryDatabase> FacadeInventoryDatabase();

}  // namespace brenmoor::service
