// brenmoor-update-feed: writes an update feed folder that the service can be
// pointed at (BRENMOOR_FEED_ROOT=<folder>, or an http server serving it).
//
//   brenmoor-update-feed --out FOLDER [--channel stable] [--base-url URL]
//       --component name=UI,version=1.2.0,source=./ui-build,target=ui[,type=unzip-replace]
//                   [,id=LABEL][,package=ui.zip][,stop=svc1;svc2][,start=svc1][,reload-ui]
//       [--component ...]
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sstream>

#include "Core/shared-utils/src/command_line/command_line.h"
#include "tools/update-feed/feed_writer.h"

namespace {

using brenmoor::tools::FeedComponent;

// Empty parts are dropped, so "a;;b" gives "a" and "b", and an empty text gives an empty list.
// There is no escaping: a part can't contain the separator.
std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> parts;
  std::stringstream stream(text);
  for (std::string part; std::getline(stream, part, separator);) {
    if (!part.empty()) parts.push_back(part);
  }
  return parts;
}

// Tries the exact enum constant name first, then the short words below without regard to case, so
// both "UI" and "Ui" give UI. The name COMPONENT_NAME_UNSPECIFIED also parses here; ParseComponent
// turns it down afterwards.
bool ParseName(const std::string& text, brenmoor::update::ComponentName& name) {
  if (brenmoor::update::ComponentName_Parse(text, &name)) return true;
  static const std::pair<const char*, brenmoor::update::ComponentName> kWords[] = {
      {"desktop", brenmoor::update::DESKTOP}, {"service", brenmoor::update::SERVICE},
      {"lhm", brenmoor::update::LHM},         {"ui", brenmoor::update::UI},
      {"dlls", brenmoor::update::DLLS},       {"smartctl", brenmoor::update::SMARTCTL},
      {"updater", brenmoor::update::UPDATER}};
  std::string lower = text;
  // The cast to unsigned char matters: std::tolower is undefined for negative values other than
  // EOF, which a non-ASCII char can be where char is signed.
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  for (const auto& [word, value] : kWords) {
    if (lower == word) {
      name = value;
      return true;
    }
  }
  return false;
}

// Fields may come in any order, and a repeated key replaces the earlier value. On failure `error`
// holds the reason and `component` may be partly filled, so the caller must discard it.
bool ParseComponent(const std::string& text, FeedComponent& component, std::string& error) {
  for (const std::string& field : Split(text, ',')) {
    const std::size_t equals = field.find('=');
    // Only the first '=' splits, so a value may contain more of them. Without one, npos makes
    // substr take the whole field: "reload-ui" becomes the key, with an empty value.
    const std::string key = field.substr(0, equals);
    const std::string value = equals == std::string::npos ? std::string() : field.substr(equals + 1);
    if (key == "name") {
      // The comma operator sets `error` first and then returns false; the other failure returns
      // here use the same form.
      if (!ParseName(value, component.name)) return error = "unknown component name " + value, false;
    } else if (key == "version") {
      component.version = value;
    } else if (key == "source") {
      component.source = value;
    } else if (key == "target") {
      component.target = value;
    } else if (key == "type") {
      component.type = value;
    } else if (key == "id") {
      component.id = value;
    } else if (key == "package") {
      component.package_name = value;
    } else if (key == "stop") {
      // Services are separated by ';' because ',' already ends a field: "stop=a;b,start=a" stops
      // two and starts one.
      component.stop_services = Split(value, ';');
    } else if (key == "start") {
      component.start_services = Split(value, ';');
    } else if (key == "reload-ui") {
      component.reload_ui = true;
    } else {
      return error = "unknown field " + key, false;
    }
  }
  // Checked after the loop since only then is it known which fields were given. An empty value
  // such as "version=" counts as missing.
  if (component.name == brenmoor::update::COMPONENT_NAME_UNSPECIFIED || component.version.empty() ||
      component.source.empty() || component.target.empty()) {
    return error = "a component needs name, version, source and target", false;
  }
  return true;
}

constexpr brenmoor::command_line::Program kProgram{
    "brenmoor-update-feed",
    "usage: brenmoor-update-feed --out FOLDER [--channel NAME] [--base-url URL]\n"
    "           --component name=UI,version=1.2.0,source=PATH,target=ui[,type=unzip-replace]\n"
    "                       [,id=LABEL][,package=ui.zip][,stop=a;b][,start=a;b][,reload-ui]\n"
    "           [--component ...]\n"
    "       brenmoor-update-feed --help | --version\n"
    "Writes an update feed folder (packages and manifest.pb) that the service can\n"
    "be pointed at.\n"};

int Usage(const std::string& problem = {}) { return brenmoor::command_line::RefuseArguments(kProgram, problem); }

}  // namespace

int main(int argc, char** argv) {
  // Tests whether there is an answer, not its value, so an exit code of 0 also ends the program
  // here.
  if (const auto answered = brenmoor::command_line::AnswerHelpOrVersion(kProgram, argc, argv)) return *answered;
  std::filesystem::path out;
  brenmoor::tools::FeedOptions options;
  // Taken once, before the arguments are read, as the current time for the manifest; no option
  // changes it.
  options.timestamp_unix = static_cast<std::int64_t>(std::time(nullptr));
  std::vector<FeedComponent> components;
  for (int i = 1; i < argc; ++i) {
    const std::string argument = argv[i];
    // Each option takes a value, so a last argument with nothing after it is refused whatever its
    // name.
    if (i + 1 >= argc) return Usage("unknown argument, or one without its value: " + argument);
    // Moves past the value, and the loop's own step then reaches the next option: with "--out feed
    // --channel beta", i is 1 and then 3 at the top of the loop.
    const std::string value = argv[++i];
    if (argument == "--out") {
      out = value;
    } else if (argument == "--channel") {
      options.channel = value;
    } else if (argument == "--base-url") {
      options.base_url = value;
    } else if (argument == "--component") {
      FeedComponent component;
      std::string error;
      if (!ParseComponent(value, component, error)) {
        std::cerr << "brenmoor-update-feed: " << error << "\n";
        // Returns 2 for a bad component description, while a failure during writing returns 1.
        return 2;
      }
      // Repeated --component options add up, and the manifest keeps their order.
      components.push_back(std::move(component));
    } else {
      return Usage("unknown argument " + argument);
    }
  }
  if (out.empty() || components.empty()) return Usage("--out and at least one --component are needed");
  try {
    const auto manifest = brenmoor::tools::WriteFeed(out, components, options);
    std::cout << "Wrote " << (out / "manifest.pb").string() << " with " << manifest.components_size()
              << " component(s)\n";
    return 0;
  } catch (const std::exception& e) {
    // Also catches std::filesystem errors from WriteFeed, such as a source that can't be copied,
    // since they derive from std::exception.
    std::cerr << "brenmoor-update-feed: " << e.what() << "\n";
    return 1;
  }
}
