// The page's script as this build lays it out: it never hands service text to
// the browser as markup, every element it fills is on the page, and every
// route it calls is one the server answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>
#include <string>

#include "Bridge/browser/http-server/route_table.h"
#include "tests/support/temp_folder.h"

namespace Brenmoor {
namespace {

namespace fs = std::filesystem;
using brenmoor::service::ChooseRoute;
using brenmoor::service::IdentityState;
using brenmoor::service::RouteId;

const fs::path kPageFolder = fs::path(BRENMOOR_PROGRAM_FOLDER) / "ui";

class PageScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    script_ = brenmoor::testing::ReadFile(kPageFolder / "assets" / "app.js");
    page_ = brenmoor::testing::ReadFile(kPageFolder / "index.html");
    ASSERT_FALSE(script_.empty());
    ASSERT_FALSE(page_.empty());
  }

  // Every first capture of `pattern` in the script.
  std::set<std::string> Captures(const std::string& pattern) const {
    std::set<std::string> found;
    const std::regex re(pattern);
    for (auto it = std::sregex_iterator(script_.begin(), script_.end(), re); it != std::sregex_iterator(); ++it) {
      found.insert((*it)[1].str());
    }
    return found;
  }

  std::string script_;
  std::string page_;
};

// Alert titles and messages come from the engine and the database; parsed as
// markup, a "<" in them would run as the page's own.
TEST_F(PageScriptTest, NeverWritesMarkup) {
  for (const char* sink : {"innerHTML", "outerHTML", "insertAdjacentHTML", "document.write", "createContextualFragment",
                           "DOMParser", "eval("}) {
    EXPECT_EQ(script_.find(sink), std::string::npos) << sink;
  }
  EXPECT_NE(script_.find("textContent"), std::string::npos);
}

// A renamed element would leave its card silently blank.
TEST_F(PageScriptTest, EveryElementTheScriptFillsIsOnThePage) {
  const std::set<std::string> ids = Captures(R"re((?:byId|setText|setMeter|showFigure|showVerdict|showError)\(\s*"([A-Za-z0-9_-]+)")re");
  for (const char* id : {"health-verdict", "health-overall", "health-stage", "health-progress", "alerts",
                         "alerts-empty"}) {
    EXPECT_TRUE(ids.count(id)) << "the script no longer fills " << id;
  }
  for (const auto& id : ids) {
    EXPECT_NE(page_.find("id=\"" + id + "\""), std::string::npos) << id;
  }
}

// A mistyped route would fall through to the page's index.html or a 405 and
// show as "not known" for good.
TEST_F(PageScriptTest, EveryRouteTheScriptCallsHasAHandler) {
  const std::set<std::string> paths = Captures(R"re("(/api/[A-Za-z0-9/_-]*)")re");
  for (const char* path : {"/api/health-predictions", "/api/degradation", "/api/che/status", "/api/alerts",
                           "/api/alerts/", "/api/update/events"}) {
    EXPECT_TRUE(paths.count(path)) << "the script no longer calls " << path;
  }
  const auto identity_set = [] { return IdentityState::Set; };
  for (const auto& path : paths) {
    bool handled = false;
    for (const char* method : {"GET", "POST"}) {
      // The action route takes the alert id and the action after the prefix.
      const std::string target = path.back() == '/' ? path + "id/acknowledge" : path;
      const RouteId route = ChooseRoute(method, target, identity_set);
      handled = handled || (route != RouteId::StaticFiles && route != RouteId::MethodNotAllowedJson &&
                            route != RouteId::MethodNotAllowedText && route != RouteId::SetViewWrongMethod);
    }
    EXPECT_TRUE(handled) << path;
  }
}

}  // namespace
}  // namespace Brenmoor
