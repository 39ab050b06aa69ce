// The first-run identity page over a real database built by the schema pass
// and the web server on a loopback ephemeral port.
#include <gtest/gtest.h>
#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "Bridge/browser/http-server/first_run_identity.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Core/database/db_schema.h"
#include "Core/database/sqlite_manager.h"
#include "Platform/registry/registry.h"
#include "tests/http_server/http_client.h"
#include "tests/support/temp_folder.h"

namespace brenmoor::service {
namespace {

using Brenmoor::Database::DatabaseSchema;
using Brenmoor::Database::SQLiteManager;
using namespace std::chrono_literals;

// Ends in CRLF because Send hands it to BuildRequest as a complete header line.
constexpr const char* kForm = "Content-Type: application/x-www-form-urlencoded\r\n";
// The closed gate's answer under /api/, for GET and POST alike. A POST to a path outside /api/
// gets the same error without the redirect member.
constexpr const char* kRedirect = R"({"error":"first_run_required","redirect":"/first-run"})";

HttpServerOptions ShortOptions() {
  HttpServerOptions options;
  options.receive_timeout = 2s;
  options.send_timeout = 2s;
  options.stop_wait = 5s;
  return options;
}

// A missing key and a missing value both come back empty, so has_value() being false does not tell
// which of the two is absent.
std::optional<std::uint32_t> IdentityInitializedFlag() {
  const auto key = platform::Registry::Machine().OpenKey(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor");
  if (!key) return std::nullopt;
  return key->ReadDword("IdentityInitialized");
}

// A temporary data folder with a database fresh from the schema pass, and a
// server that has not been started yet so that a test can change its store.
class FirstRunTest : public ::testing::Test {
 protected:
  // Only the options are fixed here. The port and the page folder are given in StartServer, once
  // SetUp has opened the database and written the page.
  FirstRunTest() : server_(ShortOptions()) {}

  // The order matters: CreateAllTables takes no handle, so the shared manager must be open first.
  // A failed ASSERT here skips the test body, but TearDown still runs. The text of index.html is
  // the marker by which tests recognise that the gate let them through to the dashboard.
  void SetUp() override {
    ASSERT_TRUE(db().Initialize((data_.data_folder() / "database" / "brenmoor.db").string()));
    ASSERT_TRUE(DatabaseSchema::CreateAllTables());
    ui_ = data_.program_data() / "ui";
    brenmoor::testing::WriteFile(ui_ / "index.html", "<html>dashboard</html>");
  }

  // The server stops before the database closes, so no request is still being served when the
  // handle goes. Shutdown may run a second time here, since one test already closes the database
  // itself.
  void TearDown() override {
    server_.Stop();
    db().Shutdown();
  }

  // One instance for the whole process: the server's own store and these helpers work on the same
  // database, which is how a test sees what a request wrote.
  static SQLiteManager& db() { return *SQLiteManager::GetInstance(); }

  // The row the machine identity manager writes at the first start: names
  // not entered yet, marked "--".
  static void AddIdentityRow() {
    // A fatal assertion returns from this helper only, not from the calling test, which would go
    // on without the row.
    ASSERT_TRUE(Exec("INSERT INTO machine_identity (machine_id, computer_name, company_name, user_full_name) "
                     "VALUES ('m1', 'test-host', '--', '--')"));
  }

  // True means that SQLite accepted the statement, not that it changed a row: an UPDATE on an
  // empty table also succeeds.
  static bool Exec(const std::string& sql) {
    return sqlite3_exec(db().GetHandle(), sql.c_str(), nullptr, nullptr, nullptr) == SQLITE_OK;
  }

  // Flattens the table to company, user, company, user and so on, so one row gives two entries and
  // an empty table gives none. SQL NULL appears as the text "NULL".
  static std::vector<std::string> StoredNames() {
    std::vector<std::string> names;
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db().GetHandle(), "SELECT company_name, user_full_name FROM machine_identity", -1, &stmt,
                       nullptr);
    // A failed prepare leaves stmt null: the loop is then skipped, and sqlite3_finalize accepts a
    // null pointer, so the result is an empty list.
    while (stmt && sqlite3_step(stmt) == SQLITE_ROW) {
      for (int i = 0; i < 2; ++i) {
        // SQLite owns this text and may release it at the next step, so it is copied into a string
        // at once. The null check is needed because a std::string cannot be built from a null
        // pointer.
        const auto* text = sqlite3_column_text(stmt, i);
        names.push_back(text ? reinterpret_cast<const char*>(text) : "NULL");
      }
    }
    sqlite3_finalize(stmt);
    return names;
  }

  // Port 0 lets the system pick a free port, so the real number can be read only after Start. A
  // test that replaces the bridge or the identity store does so before calling this.
  void StartServer() {
    ASSERT_TRUE(server_.Start(0, ui_.string()));
    port_ = server_.BoundPort();
  }

  // The headers are sent only along with a body, so a GET, or a POST with an empty body, carries
  // no Content-Type even though kForm is the default.
  testing::HttpReply Send(const std::string& method, const std::string& target, const std::string& body = "",
                          const std::string& headers = kForm) {
    return testing::Exchange(port_, testing::BuildRequest(method, target, port_, body.empty() ? "" : headers, body));
  }

  // The status line and headers of an event stream, which stays open.
  std::string StreamHead() {
    const int fd = testing::ConnectLoopback(port_);
    testing::SendText(fd, testing::BuildRequest("GET", "/api/stream", port_));
    std::string pending;
    // Stops at the blank line that ends the HTTP headers. Waiting for the end of the reply would
    // hang, as the stream has none.
    const std::string head = testing::ReadUntil(fd, "\r\n\r\n", pending);
    ::close(fd);
    return head;
  }

  // First, so that the environment is set before the server's threads start.
  brenmoor::testing::TempDataFolder data_;
  std::filesystem::path ui_;
  // Declared after data_ and therefore destroyed before it, so the data folder outlives the
  // server.
  HttpServer server_;
  // Stays 0 until StartServer, so Send and StreamHead work only after it.
  int port_ = 0;
};

// After a damage the names are asked again: the system status answers
// before they are, and the page says first that the database was damaged
// and where it was set aside; without a damage it says nothing of it.
TEST_F(FirstRunTest, ADatabaseSetAsideIsToldBeforeTheNamesAreAskedAgain) {
  AddIdentityRow();
  std::string set_aside;
  // Captures set_aside by reference, so assigning the string between two requests changes what the
  // server reports without a restart. The value is pasted into the JSON unescaped, so a path used
  // here must hold no quote or backslash.
  const auto status = [&] {
    return R"({"dataFolderFull":false,"dataFolderFreeBytes":5000000000,"databaseOpen":true,"databaseError":"",)"
           R"("databaseSetAside":")" + set_aside + R"("})";
  };
  const std::unique_ptr<GrpcBridge> bridge = CreateGrpcBridge();
  bridge->SetSystemStatusRetriever(status);
  server_.SetGrpcBridge(bridge.get());
  StartServer();

  // The path holds &, < and > on purpose: the JSON answer must carry them as they are, while the
  // page must show them as &amp;, &lt; and &gt;.
  set_aside = "/srv/R&D <1>/Brenmoor/database/brenmoor.db.corrupted_1765000000";
  const auto reply = Send("GET", "/api/system-status");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, status());
  const std::string page = Send("GET", "/first-run").body;
  const std::string note =
      R"(<p class="problem" id="set-aside" role="status">The database was damaged: it was set aside as )"
      "/srv/R&amp;D &lt;1&gt;/Brenmoor/database/brenmoor.db.corrupted_1765000000 and a new one was made; the "
      "history before is in that file. The names it held are asked again below.</p>";
  const std::size_t at = page.find(note);
  // Fatal, because the position is compared with that of the form next and means nothing if the
  // note was not found.
  ASSERT_NE(at, std::string::npos) << page;
  EXPECT_LT(at, page.find(R"(<form id="setup")"));
  // Only the status passes the gate: the rest of the API still waits for the names.
  EXPECT_EQ(Send("POST", "/api/system-status", "x=1").body, kRedirect);

  // An empty path means that no damage happened, and the note must then vanish from the page.
  set_aside.clear();
  EXPECT_EQ(Send("GET", "/first-run").body.find(R"(id="set-aside")"), std::string::npos);
}

TEST_F(FirstRunTest, FreshDatabaseKeepsTheBrowserOnTheFirstRunPage) {
  AddIdentityRow();
  StartServer();

  // The setup page is served in place with status 200 rather than by a redirect, whichever page
  // was asked for.
  for (const std::string target : {"/", "/dashboard", "/first-run"}) {
    const auto reply = Send("GET", target);
    EXPECT_EQ(reply.status, 200) << target;
    EXPECT_EQ(reply.Header("content-type"), "text/html") << target;
    EXPECT_NE(reply.body.find("<title>Brenmoor - Setup</title>"), std::string::npos) << target;
  }
  // The form's target and field names looked for here are the ones the POST tests below submit, so
  // renaming a field means changing page and handler together.
  const std::string page = Send("GET", "/").body;
  // The length the page states and lets one type is the one the server
  // enforces (200 UTF-16 units, as a browser counts a field's length).
  for (const std::string part : {R"(action="/first-run")", R"(name="company_name" required maxlength="200")",
                                 R"(name="user_full_name" required maxlength="200")", "up to 200 characters each",
                                 "Save and Continue",
                                 "/api/app/version", "application/x-www-form-urlencoded", "window.location.replace('/')"}) {
    EXPECT_NE(page.find(part), std::string::npos) << part;
  }

  // A script cannot use a setup page as an answer, so API paths get 403 and JSON that names where
  // to go.
  const auto stream = Send("GET", "/api/stream");
  EXPECT_EQ(stream.status, 403);
  EXPECT_EQ(stream.body, kRedirect);
  EXPECT_EQ(Send("GET", "/api/inventory").body, kRedirect);
  EXPECT_EQ(Send("POST", "/anything", "x=1").body, R"({"error":"first_run_required"})");
  EXPECT_EQ(Send("GET", "/health").status, 200);
  // Behind the closed gate every other GET, the setup page's own logo
  // images included, is answered with the setup page.
  for (const std::string logo : {"/Brenmoor.png", "/logo.png"}) {
    const auto image = Send("GET", logo);
    EXPECT_EQ(image.status, 200) << logo;
    EXPECT_EQ(image.Header("content-type"), "text/html") << logo;
    EXPECT_NE(image.body.find("<title>Brenmoor - Setup</title>"), std::string::npos) << logo;
  }
  // Looking at pages must write nothing: the row keeps its placeholders and the registry flag
  // stays absent.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"--", "--"}));
  EXPECT_FALSE(IdentityInitializedFlag().has_value());
}

TEST_F(FirstRunTest, SubmittedIdentityIsStoredAndOpensTheGateForGood) {
  AddIdentityRow();
  StartServer();

  // Both ways of encoding a blank in a form are used: the plus sign in the first field and %20 in
  // the second.
  const auto reply = Send("POST", "/first-run", "company_name=Blue+Ltd&user_full_name=X%20Y");
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, R"({"success":true})");
  // Stored before the answer, not some time after it.
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Blue Ltd", "X Y"}));
  EXPECT_EQ(IdentityInitializedFlag(), 1u);

  // The same running server now serves the dashboard, so the gate opens without a restart.
  EXPECT_EQ(Send("GET", "/").body, "<html>dashboard</html>");
  // 15 is the length of the expected status line, which leaves the reason phrase checked and the
  // headers ignored.
  EXPECT_EQ(StreamHead().substr(0, 15), "HTTP/1.1 200 OK");
  const auto page = Send("GET", "/first-run");
  EXPECT_EQ(page.status, 403);
  EXPECT_EQ(page.body, "Identity already initialized");
  // These names would pass the field checks, so the 403 can come only from the identity being set
  // already. The stored row is read again afterwards to show that the first names survive.
  const auto again = Send("POST", "/first-run", "company_name=Other&user_full_name=Someone");
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.body, R"({"error":"Identity already set"})");
  EXPECT_EQ(StoredNames(), (std::vector<std::string>{"Blue Ltd", "X Y"}));
}

TEST_F(FirstRunTest, SubmissionChecksAndCleansBothFields) {
  AddIdentityRow();
  StartServer();
  // Each case brings its own headers because the Content-Type decides whether the body is read as
  // JSON or as a form. Two "NULL" entries in stored mean that a refusal wrote neither field, not
  // even the valid one.
  struct Case {
    std::string name;
    std::string body;
    std::string headers;
    int status;
    std::string answer;
    std::vector<std::string> stored;
  };
  const std::string json = "Content-Type: application/json\r\n";
  // Exactly the limit: 200 units are stored, and one more "a" makes 201 and is refused.
  const std::string long_name(200, 'a');
  const Case cases[] = {
      {"json", R"({"company_name":"Acme \"Q\"","user_full_name":"Ann Lee"})", json, 200, R"({"success":true})",
       {R"(Acme "Q")", "Ann Lee"}},
      {"json escapes decoded", R"({"user_full_name":"Jos\u00e9 \\ Co","company_name":"A\/B"})", json, 200,
       R"({"success":true})", {"A/B", "Jos\xC3\xA9 \\ Co"}},
      {"json escape of a control character", R"({"company_name":"Acme\u001b[2J","user_full_name":"Bob"})", json, 400,
       R"({"error":"Invalid characters"})", {"NULL", "NULL"}},
      {"json cut short", R"({"company_name":"Acme","user_full_name":"Bob)", json, 400, R"({"error":"Invalid JSON"})",
       {"NULL", "NULL"}},
      {"json name not a string", R"({"company_name":42,"user_full_name":"Bob"})", json, 400,
       R"({"error":"Invalid JSON"})", {"NULL", "NULL"}},
      {"json without a user name", R"({"company_name":"Acme"})", json, 400, R"({"error":"Empty value"})",
       {"NULL", "NULL"}},
      {"blanks collapse", "company_name=%20%20x%20%20%20y%20&user_full_name=%09Ann%0A%0ALee", kForm, 200,
       R"({"success":true})", {"x y", "Ann Lee"}},
      {"quote kept", "company_name=O'Neil+Ltd&user_full_name=Pat", kForm, 200, R"({"success":true})",
       {"O'Neil Ltd", "Pat"}},
      {"200 characters", "company_name=" + long_name + "&user_full_name=Pat", kForm, 200, R"({"success":true})",
       {long_name, "Pat"}},
      {"201 characters", "company_name=" + long_name + "a&user_full_name=Pat", kForm, 400,
       R"({"error":"Value too long"})", {"NULL", "NULL"}},
      {"blanks only", "company_name=+++&user_full_name=Pat", kForm, 400, R"({"error":"Empty value"})",
       {"NULL", "NULL"}},
      {"no user name", "company_name=Acme", kForm, 400, R"({"error":"Empty value"})", {"NULL", "NULL"}},
      {"company checked first", "company_name=" + long_name + "a", kForm, 400, R"({"error":"Value too long"})",
       {"NULL", "NULL"}},
      {"NUL in a name", "company_name=Acme&user_full_name=Bob%00Evil", kForm, 400,
       R"({"error":"Invalid characters"})", {"NULL", "NULL"}},
      {"escape sequence", "company_name=%1B%5B2JAcme&user_full_name=Bob", kForm, 400,
       R"({"error":"Invalid characters"})", {"NULL", "NULL"}},
      {"right-to-left override", "company_name=Acme&user_full_name=Bob%E2%80%AEevE", kForm, 400,
       R"({"error":"Invalid characters"})", {"NULL", "NULL"}},
      {"zero-width space in JSON", "{\"company_name\":\"Ac\xE2\x80\x8Bme\",\"user_full_name\":\"Bob\"}", json, 400,
       R"({"error":"Invalid characters"})", {"NULL", "NULL"}},
      // What is no UTF-8 text is refused, not stored as U+FFFD.
      {"raw byte that is no UTF-8", "company_name=Ac\xFFme&user_full_name=Bob", kForm, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"%ff", "company_name=Ac%FFme&user_full_name=Bob", kForm, 400, R"({"error":"Invalid UTF-8"})",
       {"NULL", "NULL"}},
      {"overlong slash", "company_name=A%C0%AFB&user_full_name=Bob", kForm, 400, R"({"error":"Invalid UTF-8"})",
       {"NULL", "NULL"}},
      {"surrogate encoded as bytes", "company_name=Acme&user_full_name=B%ED%A0%80ob", kForm, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"cut-short sequence", "company_name=Acme%E2%82&user_full_name=Bob", kForm, 400, R"({"error":"Invalid UTF-8"})",
       {"NULL", "NULL"}},
      {"raw byte in JSON", "{\"company_name\":\"Ac\xFFme\",\"user_full_name\":\"Bob\"}", json, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"json lone low surrogate", R"({"company_name":"Ac\udc00me","user_full_name":"Bob"})", json, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"json lone high surrogate", R"({"company_name":"Acme\ud800","user_full_name":"Bob"})", json, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"json high surrogate before a letter", R"({"company_name":"A\ud800\u0041","user_full_name":"Bob"})", json,
       400, R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"json escaped backslash before u", R"({"company_name":"A\\ud800","user_full_name":"Bob"})", json, 200,
       R"({"success":true})", {"A\\ud800", "Bob"}},
      {"json surrogate pair", R"({"company_name":"Acme \ud83d\ude00","user_full_name":"Bob"})", json, 200,
       R"({"success":true})", {"Acme \xF0\x9F\x98\x80", "Bob"}},
      // Members other than the names are left aside, whatever they hold.
      {"json lone surrogate in another member", R"({"company_name":"Acme","user_full_name":"Bob","note":"\ud800"})",
       json, 200, R"({"success":true})", {"Acme", "Bob"}},
      {"json lone surrogates in another member's name and nested values",
       R"({"\udc00":1,"extra":{"x":["\ud800\u0041"]},"company_name":"Acme","user_full_name":"Bob"})", json, 200,
       R"({"success":true})", {"Acme", "Bob"}},
      {"json lone surrogate in a name after another member's",
       R"({"note":"\ud800","company_name":"Acme","user_full_name":"B\udc00ob"})", json, 400,
       R"({"error":"Invalid UTF-8"})", {"NULL", "NULL"}},
      {"json lone surrogate in a name whose key is escaped",
       R"({"company\u005fname":"Acme\ud800","user_full_name":"Bob"})", json, 400, R"({"error":"Invalid UTF-8"})",
       {"NULL", "NULL"}},
      {"100 000 nested arrays",
       "{\"company_name\":" + std::string(100000, '[') + std::string(100000, ']') + ",\"user_full_name\":\"Bob\"}",
       json, 400, R"({"error":"Invalid JSON"})", {"NULL", "NULL"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Puts the row back to names not set; otherwise the first accepted case would make the later
    // ones answer 403. The registry flag is not reset and stays 1 after that case, so this loop
    // also needs the gate to follow the row and not the flag.
    ASSERT_TRUE(Exec("UPDATE machine_identity SET company_name = NULL, user_full_name = NULL"));
    const auto reply = Send("POST", "/first-run", c.body, c.headers);
    EXPECT_EQ(reply.status, c.status);
    EXPECT_EQ(reply.body, c.answer);
    EXPECT_EQ(StoredNames(), c.stored);
  }
}

TEST_F(FirstRunTest, SubmissionThatStoresNothingAnswers500) {
  // Without an identity row the state is unknown and the gate open, so the
  // submission is taken, but there is no row to write the names into.
  StartServer();
  const auto reply = Send("POST", "/first-run", "company_name=Blue&user_full_name=Pat");
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body, R"({"error":"Failed to persist identity"})");
  // The flag may be written only after the names have reached a row, or it would claim an identity
  // that nobody stored.
  EXPECT_FALSE(IdentityInitializedFlag().has_value());

  // The same once the database has gone away.
  db().Shutdown();
  EXPECT_EQ(Send("POST", "/first-run", "company_name=Blue&user_full_name=Pat").status, 500);
  // With the database closed the state cannot be read and counts as unknown, which leaves the gate
  // open, so the dashboard is still served.
  EXPECT_EQ(Send("GET", "/").body, "<html>dashboard</html>");
  EXPECT_FALSE(IdentityInitializedFlag().has_value());
}

TEST_F(FirstRunTest, StoreThatChangesNoRowLeavesTheGateClosed) {
  AddIdentityRow();
  IdentityStore store = DatabaseIdentityStore();
  // Keeps the rest of the real store and replaces only the write. Returning 0 reports that no row
  // was changed, which must be treated as a failure although nothing else went wrong.
  store.store = [](const std::string&, const std::string&) { return 0; };
  server_.SetIdentityStore(store);
  StartServer();

  EXPECT_EQ(Send("POST", "/first-run", "company_name=Blue&user_full_name=Pat").status, 500);
  // Unlike the test above, a row with "--" exists, so the state is known to be not set and the
  // gate must stay closed after the failed write.
  EXPECT_EQ(Send("GET", "/api/stream").body, kRedirect);
  EXPECT_FALSE(IdentityInitializedFlag().has_value());
}

TEST(IdentityStateTest, FollowsTheFirstRowOfTheQuery) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    bool ok;
    Rows rows;
    IdentityState state;
  };
  // Either name being "--" or empty makes the identity not set, and the blank second row in the
  // second case is ignored. No row, a row with one column or a failed query gives Unknown instead.
  // The difference matters: NotSet closes the gate, Unknown leaves it open.
  const Case cases[] = {
      {true, {{"Acme", "Ann"}}, IdentityState::Set},
      {true, {{"Acme", "Ann"}, {"", ""}}, IdentityState::Set},
      {true, {{"--", "Ann"}}, IdentityState::NotSet},
      {true, {{"Acme", ""}}, IdentityState::NotSet},
      {true, {}, IdentityState::Unknown},
      {true, {{"Acme"}}, IdentityState::Unknown},
      {false, {{"Acme", "Ann"}}, IdentityState::Unknown},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IdentityStateFromRows(c.ok, c.rows), c.state) << c.rows.size();
  }
}

TEST(SanitizeIdentityFieldTest, TrimsCollapsesAndCountsUtf16Units) {
  // The last member is compared with the output when ok is true and with the error text when it is
  // false.
  struct Case {
    std::string input;
    bool ok;
    std::string output_or_error;
  };
  const std::string e_acute = "\xC3\xA9";         // one UTF-16 unit
  const std::string emoji = "\xF0\x9F\x98\x80";   // two UTF-16 units
  // Two bytes, yet treated as a blank: it is trimmed at the ends, and a run of them inside becomes
  // one ASCII space.
  const std::string nbsp = "\xC2\xA0";
  // Both long strings are 400 bytes and 200 UTF-16 units, but e200 has 200 code points and
  // emoji100 only 100. A limit counted in bytes would refuse both, and one counted in code points
  // would accept emoji100 plus "x", which is 101 code points but 201 units.
  std::string e200;
  std::string emoji100;
  for (int i = 0; i < 200; ++i) e200 += e_acute;
  for (int i = 0; i < 100; ++i) emoji100 += emoji;
  // Some literals are split, as in "a\xFF" "b", because a hex escape would otherwise take the
  // following b as another digit. The NUL case gives its length of 8, since a plain literal would
  // end at "Bob". The stray byte 0xFF becomes U+FFFD here, whereas the page answers "Invalid
  // UTF-8", so the handler has to check the encoding before it calls this function.
  const Case cases[] = {
      {"  x \t\n y  ", true, "x y"},
      {nbsp + "Zo" + e_acute + nbsp + nbsp + "Ltd" + nbsp, true, "Zo" + e_acute + " Ltd"},
      {" \t\r\n", false, "Empty value"},
      {"", false, "Empty value"},
      {e200, true, e200},
      {e200 + "x", false, "Value too long"},
      {emoji100, true, emoji100},
      {emoji100 + "x", false, "Value too long"},
      {"a\xFF" "b", true, "a\xEF\xBF\xBD" "b"},
      // Control and format characters are refused, not stored or dropped.
      {std::string("Bob\0Evil", 8), false, "Invalid characters"},
      {"A\x01" "B", false, "Invalid characters"},
      {"A\x1B[31mB", false, "Invalid characters"},
      {"A\x7F" "B", false, "Invalid characters"},
      {"A\xC2\x9B" "B", false, "Invalid characters"},      // U+009B, a C1 control
      {"evil\xE2\x80\xAEtxt.exe", false, "Invalid characters"},  // U+202E
      {"A\xE2\x80\x8B" "B", false, "Invalid characters"},  // U+200B
      {"\xEF\xBB\xBF" "Acme", false, "Invalid characters"},  // U+FEFF
      {"A\xF3\xA0\x80\x81", false, "Invalid characters"},  // U+E0001
  };
  for (const Case& c : cases) {
    std::string output;
    std::string error;
    EXPECT_EQ(SanitizeIdentityField(c.input, output, error), c.ok) << c.input;
    // On a refusal only the error is compared, so these cases promise nothing about what output
    // then holds.
    EXPECT_EQ(c.ok ? output : error, c.output_or_error) << c.input;
  }
}

}  // namespace
}  // namespace brenmoor::service
