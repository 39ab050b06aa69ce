// The first-run identity page: the check of whether the machine's company and
// user names were entered, the built-in setup page that asks for them, and
// the submission that stores them once, after which the gate stays open.
#include <json/json.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <mutex>
#include <string_view>
#include <vector>

#include "Bridge/browser/http-server/first_run_identity.h"
#include "Bridge/browser/http-server/grpc_bridge.h"
#include "Bridge/browser/http-server/http_server.h"
#include "Bridge/browser/http-server/http_text.h"
#include "Core/database/sqlite_manager.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/registry/registry.h"
#include "Core/shared-utils/src/text/text.h"

namespace brenmoor::service {
namespace {

constexpr const char* kJson = "application/json";
// The longest name, in UTF-16 units: what the page's fields let one type
// (a browser counts a field's length in these units too) and what its note
// states.
constexpr std::size_t kMaxFieldUnits = 200;

constexpr const char* kIdentityQuery = "SELECT TRIM(company_name), TRIM(user_full_name) FROM machine_identity LIMIT 1";

// The names are written only into a row that still lacks one of them, so two
// submissions racing past the page's check cannot overwrite each other and
// the names, once entered, cannot be changed here. RETURNING tells exactly
// which rows this statement changed, whatever other statements run meanwhile.
constexpr const char* kIdentityUpdate =
    "UPDATE machine_identity SET company_name = ?, user_full_name = ? "
    "WHERE machine_id = (SELECT machine_id FROM machine_identity LIMIT 1) "
    "AND (COALESCE(TRIM(company_name), '') IN ('', '--') OR COALESCE(TRIM(user_full_name), '') IN ('', '--')) "
    "RETURNING machine_id";

bool IsEntered(const std::string& value) { return !value.empty() && value != "--"; }

// White space as Unicode classifies it, which is what the browser's own
// trimming removes as well.
bool IsWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Control characters other than the blanks above, and the invisible format
// characters (Unicode category Cf): a name holding them can hide or reorder
// text (U+202E), forge terminal output (ESC) or cut a text short (NUL).
bool IsControlOrFormat(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return true;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x890 ||
      c == 0x891 || c == 0x8E2 || c == 0x180E || (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) ||
      (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) || c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) {
    return true;
  }
  return c == 0x110BD || c == 0x110CD || (c >= 0x13430 && c <= 0x1343F) || (c >= 0x1BCA0 && c <= 0x1BCA3) ||
         (c >= 0x1D173 && c <= 0x1D17A) || c == 0xE0001 || (c >= 0xE0020 && c <= 0xE007F);
}

void SetIdentityInitializedFlag() {
  // The flag only records the fact for other programs; the gate reads the
  // database, so a registry that cannot be written changes nothing here
  // beyond a line in the log.
  try {
    platform::RegistryStatus status = platform::RegistryStatus::StorageError;
    if (auto key = platform::Registry::Machine().CreateKey(platform::RegistryRoot::LocalMachine, "SOFTWARE\\Brenmoor",
                                                           &status)) {
      status = key->WriteValue("IdentityInitialized", std::uint32_t{1});
    }
    if (status != platform::RegistryStatus::Ok) {
      BRENMOOR_LOG(HttpServer, Warn, "[HTTP] First-run flag not recorded in the registry");
    }
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Warn, std::string("[HTTP] First-run flag not recorded in the registry: ") + e.what());
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at `at` (the backslash), or -1.
int EscapedUnit(std::string_view text, std::size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
  int unit = 0;
  for (std::size_t i = at + 2; i < at + 6; ++i) {
    const int digit = HexValue(text[i]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

// Where a JSON text escapes half of a surrogate pair without its other half
// ("\ud800", "\udc00", "\ud800\u0041"): the offsets of those escapes. Such
// a string is no Unicode text, and the parser would refuse it or turn it
// into bytes that are no UTF-8 or, for a high half followed by any escape,
// into another character.
std::vector<std::size_t> LoneSurrogateEscapes(std::string_view json) {
  std::vector<std::size_t> found;
  for (std::size_t at = 0; at < json.size(); ++at) {
    if (json[at] != '\\') continue;
    const int unit = EscapedUnit(json, at);
    if (unit < 0) {
      ++at;  // an escape of one character: the next one is no backslash of its own
      continue;
    }
    if (unit >= 0xDC00 && unit <= 0xDFFF) {
      found.push_back(at);
    } else if (unit >= 0xD800 && unit <= 0xDBFF) {
      const int low = EscapedUnit(json, at + 6);
      if (low < 0xDC00 || low > 0xDFFF) {
        found.push_back(at);
      } else {
        at += 6;
      }
    }
    at += 5;
  }
  return found;
}

enum class BodyVerdict { kRead, kInvalidJson, kInvalidText };

// The two names of a JSON body, decoded as JSON (escapes and all). Invalid
// JSON when the body is not one JSON object (nested deeper than the parser
// goes, too), or a name in it is not a string; invalid text when a name
// escapes a lone surrogate. Every other member is left aside whatever it
// holds, a lone surrogate included. A missing name stays empty.
BodyVerdict ReadJsonNames(const std::string& body, std::string& company_name, std::string& user_full_name) {
  Json::CharReaderBuilder builder;
  Json::CharReaderBuilder::strictMode(&builder.settings_);
  const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
  Json::Value root;
  std::string errors;
  // Each lone half is parsed as U+FFFD, an escape of the same length, so
  // that every value keeps its place in the text and a name can be told to
  // hold one by where it lies.
  const std::vector<std::size_t> lone = LoneSurrogateEscapes(body);
  std::string text = body;
  for (const std::size_t at : lone) text.replace(at, 6, "\\ufffd");
  try {
    // The parser gives up on deep nesting by throwing.
    if (!reader->parse(text.data(), text.data() + text.size(), &root, &errors) || !root.isObject()) {
      return BodyVerdict::kInvalidJson;
    }
  } catch (const std::exception&) {
    return BodyVerdict::kInvalidJson;
  }
  for (auto [key, target] : {std::pair{"company_name", &company_name}, std::pair{"user_full_name", &user_full_name}}) {
    if (!root.isMember(key)) continue;
    const Json::Value& value = root[key];
    if (!value.isString()) return BodyVerdict::kInvalidJson;
    const auto start = static_cast<std::size_t>(value.getOffsetStart());
    const auto limit = static_cast<std::size_t>(value.getOffsetLimit());
    for (const std::size_t at : lone) {
      if (at >= start && at < limit) return BodyVerdict::kInvalidText;
    }
    *target = value.asString();
  }
  return BodyVerdict::kRead;
}

// Where the first-run page says that the database was set aside.
constexpr const char* kSetAsideMark = "<!--database-set-aside-->";

std::string EscapeHtml(std::string_view text) {
  std::string out;
  for (const char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Where this run's start moved a damaged database ("databaseSetAside" of the
// system status); empty when it moved none or the status cannot be read.
std::string DatabaseSetAsideOf(GrpcBridge* provider) {
  if (provider == nullptr) return {};
  try {
    Json::Value status;
    Json::CharReaderBuilder builder;
    const std::unique_ptr<Json::CharReader> reader(builder.newCharReader());
    const std::string json = provider->GetSystemStatus();
    std::string errors;
    if (!reader->parse(json.data(), json.data() + json.size(), &status, &errors) || !status.isObject()) return {};
    const Json::Value& set_aside = status["databaseSetAside"];
    return set_aside.isString() ? set_aside.asString() : std::string();
  } catch (...) {
    return {};
  }
}

std::string SetAsideNoteHtml(const std::string& set_aside) {
  return "<p class=\"problem\" id=\"set-aside\" role=\"status\">The database was damaged: it was set aside as " +
         EscapeHtml(set_aside) +
         " and a new one was made; the history before is in that file. The names it held are asked again "
         "below.</p>";
}

}  // namespace

IdentityStore DatabaseIdentityStore() {
  using Brenmoor::Database::SQLiteManager;
  IdentityStore store;
  store.query = [](std::vector<std::vector<std::string>>& rows) {
    SQLiteManager& db = *SQLiteManager::GetInstance();
    std::lock_guard lock(db.GetMutex());
    auto statement = db.CreateStatement(kIdentityQuery);
    if (!statement || !statement->IsValid()) return false;
    while (statement->Step()) {
      std::vector<std::string> row;
      for (int i = 0; i < statement->ColumnCount(); ++i) row.push_back(statement->ColumnText(i));
      rows.push_back(std::move(row));
    }
    return true;
  };
  store.store = [](const std::string& company_name, const std::string& user_full_name) {
    SQLiteManager& db = *SQLiteManager::GetInstance();
    std::lock_guard lock(db.GetMutex());
    auto statement = db.CreateStatement(kIdentityUpdate);
    if (!statement || !statement->IsValid()) return -1;
    if (!statement->BindText(1, company_name) || !statement->BindText(2, user_full_name)) return -1;
    int changed = 0;
    while (statement->Step()) ++changed;
    return changed;
  };
  return store;
}

IdentityState IdentityStateFromRows(bool query_succeeded, const std::vector<std::vector<std::string>>& rows) {
  if (!query_succeeded || rows.empty() || rows.front().size() < 2) return IdentityState::Unknown;
  const auto& row = rows.front();
  return IsEntered(row[0]) && IsEntered(row[1]) ? IdentityState::Set : IdentityState::NotSet;
}

bool SanitizeIdentityField(const std::string& input, std::string& output, std::string& error) {
  std::string cleaned;
  std::size_t units = 0;
  bool pending_blank = false;
  for (std::size_t pos = 0; pos < input.size();) {
    const char32_t code = brenmoor::text::NextCodePoint(input, pos);
    if (IsWhiteSpace(code)) {
      pending_blank = !cleaned.empty();
      continue;
    }
    if (IsControlOrFormat(code)) {
      error = "Invalid characters";
      return false;
    }
    if (pending_blank) {
      cleaned += ' ';
      ++units;
      pending_blank = false;
    }
    brenmoor::text::AppendUtf8(cleaned, code);
    units += code >= 0x10000 ? 2 : 1;
  }
  if (cleaned.empty()) {
    error = "Empty value";
    return false;
  }
  if (units > kMaxFieldUnits) {
    error = "Value too long";
    return false;
  }
  output = std::move(cleaned);
  return true;
}

void HttpServer::SetIdentityStore(IdentityStore store) { identity_store_ = std::move(store); }

IdentityState HttpServer::ReadIdentityState() {
  try {
    if (identity_reader_) return identity_reader_();
    if (!identity_store_.query) return IdentityState::Unknown;
    std::vector<std::vector<std::string>> rows;
    const bool ok = identity_store_.query(rows);
    return IdentityStateFromRows(ok, rows);
  } catch (...) {
    return IdentityState::Unknown;
  }
}

void HttpServer::ServeFirstRunPage(const std::shared_ptr<ClientSocket>& client, const HttpRequest&) {
  if (ReadIdentityState() == IdentityState::Set) {
    SendResponse(*client, 403, "text/plain", "Identity already initialized");
    return;
  }
  // A user who meets this form again after a damage reads first why, and
  // where the old history went.
  std::string page = FirstRunPageHtml();
  const std::string set_aside = DatabaseSetAsideOf(bridge());
  if (!set_aside.empty()) {
    const std::size_t at = page.find(kSetAsideMark);
    if (at != std::string::npos) page.replace(at, std::strlen(kSetAsideMark), SetAsideNoteHtml(set_aside));
  }
  SendResponse(*client, 200, "text/html", page);
}

void HttpServer::HandleFirstRunSubmit(const std::shared_ptr<ClientSocket>& client, const HttpRequest& request) {
  if (ReadIdentityState() == IdentityState::Set) {
    SendResponse(*client, 403, kJson, R"({"error":"Identity already set"})");
    return;
  }
  const std::string& body = request.body;
  std::string company_name;
  std::string user_full_name;
  bool text = true;
  if (!body.empty() && body.front() == '{') {
    const BodyVerdict verdict = ReadJsonNames(body, company_name, user_full_name);
    if (verdict == BodyVerdict::kInvalidJson) {
      SendResponse(*client, 400, kJson, R"({"error":"Invalid JSON"})");
      return;
    }
    text = verdict == BodyVerdict::kRead;
  } else {
    company_name = GetQueryParam(body, "company_name");
    user_full_name = GetQueryParam(body, "user_full_name");
  }
  // A name that is no UTF-8 text (a stray byte, "%ff", an overlong form, a
  // lone surrogate) is refused, not stored with replacement characters the
  // user never typed.
  if (!text || !brenmoor::text::IsValidUtf8(company_name) || !brenmoor::text::IsValidUtf8(user_full_name)) {
    SendResponse(*client, 400, kJson, R"({"error":"Invalid UTF-8"})");
    return;
  }

  std::string company_clean;
  std::string user_clean;
  std::string error;
  if (!SanitizeIdentityField(company_name, company_clean, error) ||
      !SanitizeIdentityField(user_full_name, user_clean, error)) {
    SendResponse(*client, 400, kJson, ErrorJson(error));
    return;
  }

  // The answer waits for the row: the browser goes on to the UI at once, and
  // a success before the write (or without one) would show it the setup page
  // again, or never store the names at all.
  int changed = -1;
  try {
    if (identity_store_.store) changed = identity_store_.store(company_clean, user_clean);
  } catch (const std::exception& e) {
    BRENMOOR_LOG(HttpServer, Error, std::string("[HTTP] First-run identity write failed: ") + e.what());
  }
  if (changed != 1) {
    if (changed == 0 && ReadIdentityState() == IdentityState::Set) {
      SendResponse(*client, 403, kJson, R"({"error":"Identity already set"})");
      return;
    }
    BRENMOOR_LOG(HttpServer, Error,
                 "[HTTP] First-run identity not stored (" + std::to_string(changed) + " rows changed)");
    SendResponse(*client, 500, kJson, R"({"error":"Failed to persist identity"})");
    return;
  }
  SetIdentityInitializedFlag();
  BRENMOOR_LOG(HttpServer, Info, "[HTTP] First-run identity stored");
  SendResponse(*client, 200, kJson, R"({"success":true})");
}

const std::string& FirstRunPageHtml() {
  static const std::string page = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>Brenmoor - Setup</title>
<link rel="icon" href="data:,">
<style>
  /* Light or dark as the browser asks; every text at least 4.5:1 on what
     lies behind it, the button's included. */
  :root {
    color-scheme: light dark;
    --bg-top: #eef2f8;
    --bg-bottom: #e2e8f2;
    --text: #111827;
    --muted: #4b5563;
    --title: #1d4ed8;
    --card: #ffffff;
    --border: #cbd2dd;
    --field: #ffffff;
    --button: #1d4ed8;
    --on-button: #ffffff;
    --problem: #b91c1c;
    --problem-bg: #fef2f2;
  }
  @media (prefers-color-scheme: dark) {
    :root {
      --bg-top: #0b1020;
      --bg-bottom: #0a172e;
      --text: #e6e8ec;
      --muted: #aab1bd;
      --title: #7cc4fa;
      --card: #111a2d;
      --border: #2b3548;
      --field: #162036;
      --button: #7cc4fa;
      --on-button: #0b1020;
      --problem: #fecaca;
      --problem-bg: #3a1618;
    }
  }
  * { box-sizing: border-box; }
  html, body { height: 100%; margin: 0; }
  body {
    font-family: "Segoe UI", Roboto, Arial, sans-serif;
    color: var(--text);
    background: linear-gradient(180deg, var(--bg-top), var(--bg-bottom));
    display: flex;
    align-items: center;
    justify-content: center;
    padding: 24px;
  }
  .card {
    width: 100%;
    max-width: 860px;
    display: grid;
    grid-template-columns: 160px 1fr;
    background: var(--card);
    border: 1px solid var(--border);
    border-radius: 16px;
    box-shadow: 0 20px 60px rgba(0, 0, 0, 0.25);
    overflow: hidden;
  }
  .brand {
    padding: 28px 16px;
    display: flex;
    flex-direction: column;
    align-items: center;
    gap: 12px;
    border-right: 1px solid var(--border);
  }
  .brand img { width: 120px; height: 120px; object-fit: contain; }
  .brand h1 { margin: 0; font-size: 22px; color: var(--title); }
  .version { color: var(--muted); font-size: 12px; text-align: center; min-height: 1em; }
  /* A grid item is as wide as its longest unbreakable text unless told
     otherwise: a long path would push the form past the card's edge. */
  .content { padding: 32px; min-width: 0; }
  .welcome { font-size: 18px; margin: 0 0 8px; }
  .note { color: var(--muted); font-size: 14px; margin: 0 0 24px; line-height: 1.5; }
  label { display: block; font-size: 13px; color: var(--muted); margin: 0 0 6px; }
  input[type="text"] {
    width: 100%;
    padding: 10px 12px;
    margin: 0 0 18px;
    border-radius: 8px;
    border: 1px solid var(--border);
    background: var(--field);
    color: var(--text);
    font-size: 15px;
  }
  input[type="text"]::placeholder { color: var(--muted); }
  input[type="text"]:focus { outline: 2px solid var(--button); outline-offset: 1px; }
  .actions { display: flex; align-items: center; gap: 16px; }
  button {
    padding: 10px 22px;
    border: 0;
    border-radius: 8px;
    background: var(--button);
    color: var(--on-button);
    font-size: 15px;
    font-weight: 600;
    cursor: pointer;
  }
  /* Busy while the names are sent: said by the cursor, never by fading the text. */
  button:disabled { cursor: progress; }
  .problem { margin: 16px 0 0; padding: 10px 12px; border-radius: 8px; border: 1px solid var(--problem); color: var(--problem); background: var(--problem-bg); }
  /* The kept file's path has no spaces: break it anywhere rather than cut it. */
  #set-aside { margin: 0 0 16px; line-height: 1.5; overflow-wrap: anywhere; }
  @media (max-width: 720px) {
    .card { grid-template-columns: 1fr; }
    .brand { border-right: 0; border-bottom: 1px solid var(--border); }
  }
</style>
</head>
<body>
<div class="card">
  <div class="brand">
    <img id="logo" src="/Brenmoor.png" alt="Brenmoor logo" width="120" height="120">
    <h1>Brenmoor</h1>
    <div class="version" id="version"></div>
  </div>
  <div class="content">
    <p class="welcome">Welcome. Please complete the basic setup.</p>
    <!--database-set-aside-->
    <p class="note" id="rule">Enter Company Name and User Full Name: any letters, digits, spaces and punctuation, up to 200 characters each (an emoji counts as two); no control or invisible formatting characters. Blanks at either end are dropped and runs of blanks become one. This cannot be changed later.</p>
    <form id="setup" method="post" action="/first-run">
      <label for="company_name">Company Name</label>
      <input type="text" id="company_name" name="company_name" required maxlength="200" aria-describedby="rule" placeholder="Northwind Traders">
      <label for="user_full_name">User Full Name</label>
      <input type="text" id="user_full_name" name="user_full_name" required maxlength="200" aria-describedby="rule" placeholder="Jane Doe">
      <div class="actions">
        <button type="submit" id="save">Save and Continue</button>
        <span class="version" id="version2"></span>
      </div>
      <p class="problem" id="problem" role="alert" hidden></p>
    </form>
  </div>
</div>
<script>
document.addEventListener('DOMContentLoaded', function () {
  var logo = document.getElementById('logo');
  var triedFallback = false;
  function logoFailed() {
    if (!triedFallback) { triedFallback = true; logo.src = '/logo.png'; }
    else { logo.style.display = 'none'; }
  }
  logo.addEventListener('error', logoFailed);
  // A refusal may come before this script runs: the image has failed then.
  if (logo.complete && logo.naturalWidth === 0) logoFailed();

  fetch('/api/app/version').then(function (res) {
    if (!res.ok) return;
    return res.json().then(function (info) {
      var text = 'v' + (info.version || '');
      if (info.updatedAt) text += '  Updated ' + info.updatedAt;
      document.getElementById('version').textContent = text;
    });
  }).catch(function () {});

  var form = document.getElementById('setup');
  form.addEventListener('submit', function (event) {
    event.preventDefault();
    var body = new URLSearchParams();
    body.append('company_name', document.getElementById('company_name').value.trim());
    body.append('user_full_name', document.getElementById('user_full_name').value.trim());
    var button = document.getElementById('save');
    button.disabled = true;
    var problem = document.getElementById('problem');
    problem.hidden = true;
    // The service's reasons, in words; anything else is shown as it came.
    var words = {
      'Empty value': 'Both names are needed: one of them is empty.',
      'Invalid characters': 'A name holds a control or invisible formatting character. Remove it and try again.',
      'Value too long': 'A name is longer than 200 characters.',
      'Identity already set': 'The names were entered already. Open the page again to go on.',
      'Failed to persist identity': 'The service could not store the names. Try again in a moment.'
    };
    function show(text) {
      problem.textContent = 'Not saved: ' + text;
      problem.hidden = false;
      button.disabled = false;
    }
    fetch('/first-run', {
      method: 'POST',
      headers: { 'Content-Type': 'application/x-www-form-urlencoded' },
      body: body.toString()
    }).then(function (res) {
      if (res.ok) { window.location.replace('/'); return; }
      return res.text().then(function (text) {
        var reason = '';
        try { reason = JSON.parse(text).error || ''; } catch (e) { reason = ''; }
        show(words[reason] || reason || ('the service answered with status ' + res.status + '.'));
      });
    }).catch(function () { show('the service did not answer.'); });
  });
});
</script>
</body>
</html>
)";
  return page;
}

}  // namespace brenmoor::service
