#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace brenmoor::service {

// The content type of a file, chosen by the text after the last '.' of the
// path (ASCII letters compared without case); "application/octet-stream"
// for an unknown extension or a path without '.'.
std::string MimeTypeForPath(const std::string& path);

// All bytes of a file; empty when it cannot be opened.
std::string ReadFileContents(const std::string& file_path);

// Maps the paths of GET requests that no route took to files of the UI folder.
class StaticFiles {
 public:
  explicit StaticFiles(std::string ui_root) : ui_root_(std::move(ui_root)) {}

  // The file that answers the decoded request `path`, or nothing (404):
  // - "/" and "" mean "/index.html"; the UI folder followed by the path when
  //   that entry exists;
  // - "/index.js", "/index.css", "/react-vendor.js" also from "assets/";
  //   "/brenmoor-icon.png" from "favicon.ico", "/brenmoor-logo.png" from
  //   "Brenmoor.png";
  // - a path without '.' and without "/assets/" is a page of the single-page
  //   application: "index.html";
  // - a path with "/assets/" whose hashed name is stale ("index-1a2b.js") is
  //   answered with the current build of the same stem and extension
  //   ("assets/index-9f8e.js").
  // A path with a backslash or a NUL byte, one that names a folder, and one
  // whose file lies outside the UI folder once "..", links and encoded
  // separators are resolved, is refused.
  std::optional<std::filesystem::path> Resolve(const std::string& path) const;

  // True when `file` lies inside the UI folder after resolving links and "..".
  bool Contains(const std::filesystem::path& file) const;

 private:
  // `file` when it is a servable file inside the UI folder.
  std::optional<std::filesystem::path> Servable(const std::filesystem::path& file) const;
  std::optional<std::filesystem::path> FindSubstituteAsset(const std::string& path) const;

  std::string ui_root_;
};

}  // namespace brenmoor::service
