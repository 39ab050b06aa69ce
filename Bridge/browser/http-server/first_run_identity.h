#pragma once

#include <functional>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/route_table.h"

namespace brenmoor::service {

// Where the first-run page reads and stores the machine's company name and
// user full name: the first row of the database's machine_identity table.
struct IdentityStore {
  // Fills `rows` with the trimmed company name and user full name of the
  // first identity row (no row: no rows); false when the query failed.
  std::function<bool(std::vector<std::vector<std::string>>& rows)> query;
  // Writes both names into that row at once, but only while the identity is
  // not entered yet, and answers the number of rows changed (0 or 1);
  // negative when the write failed.
  std::function<int(const std::string& company_name, const std::string& user_full_name)> store;
};

// The store over the service's database connection. Without an open
// database its query fails (the identity is unknown and the gate stays open)
// and its write changes nothing.
IdentityStore DatabaseIdentityStore();

// The identity state of a query's answer: set when both names are present,
// not set when one is empty or "--", unknown when the query failed, found no
// row or a row of fewer than two columns.
IdentityState IdentityStateFromRows(bool query_succeeded, const std::vector<std::vector<std::string>>& rows);

// The field check of the first-run form: white space at both ends removed,
// every inner run of it turned into one blank. Fails with "Empty value" when
// nothing is left and "Value too long" above 200 UTF-16 units. `input` is
// UTF-8; a byte sequence that is not becomes U+FFFD.
bool SanitizeIdentityField(const std::string& input, std::string& output, std::string& error);

// The built-in first-run page.
const std::string& FirstRunPageHtml();

}  // namespace brenmoor::service
