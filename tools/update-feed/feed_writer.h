#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "update_manifest.pb.h"

// Writes an update feed folder: the packages and the "manifest.pb" that names
// them, with their SHA-256 digests and sizes.

namespace brenmoor::tools {

struct FeedComponent {
  brenmoor::update::ComponentName name = brenmoor::update::COMPONENT_NAME_UNSPECIFIED;
  std::string id;
  std::string version;
  // A folder is packed as "<package_name>.zip"; a file is copied as it is.
  std::filesystem::path source;
  // The package's file name in the feed; default: the source's name (".zip"
  // added for a folder).
  std::string package_name;
  std::string target;
  std::string type;  // "replace" or "unzip-replace"; default by the source's kind
  std::vector<std::string> stop_services;
  std::vector<std::string> start_services;
  bool reload_ui = false;
};

struct FeedOptions {
  std::string channel = "stable";
  std::int64_t timestamp_unix = 0;
  // Package URLs are written relative to the feed unless this is set, in
  // which case they become `base_url` + "/" + the package name.
  std::string base_url;
};

// Builds the packages in `folder` and writes its manifest; returns it. Throws
// std::runtime_error with the reason when a package cannot be made.
brenmoor::update::Manifest WriteFeed(const std::filesystem::path& folder, const std::vector<FeedComponent>& components,
                                     const FeedOptions& options);

}  // namespace brenmoor::tools
