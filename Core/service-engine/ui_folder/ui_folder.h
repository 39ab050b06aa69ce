#pragma once

#include <filesystem>
#include <string>

namespace Brenmoor {

// Whether `dir` holds a usable build of the browser UI: its "index.html"
// references at least two files under "/assets/" and every referenced file
// exists in its "assets" folder. A folder that cannot be examined (access
// denied, link loop, a name too long for the file system) is not usable.
bool ValidateUiDirectory(const std::filesystem::path& dir);

// Whether the page may be served from, or copied from, `folder`: it runs
// with the service's rights in every browser that opens it, so it must come
// from a folder that, like every folder above it, belongs to root or the
// service's account and that only they can write. A folder that fails is
// logged with the reason (when it exists).
bool IsTrustedUiSource(const std::filesystem::path& folder);

// Copies the page's files below `source` into `target`, overwriting, and
// creating folders as needed: files of the web's kinds (HTML, scripts,
// styles, data, images, fonts, text), none inside a "CMakeFiles" or hidden
// folder, so that a build folder's Makefile and CMake files are left behind.
// Failures are logged; files copied before one stay.
void CopyUiTree(const std::filesystem::path& source, const std::filesystem::path& target);

// Gives the hashed bundles in `ui_dir`/assets the fixed names "index.js",
// "react-vendor.js" and "index.css" (as copies; the originals stay). An
// existing fixed name is never replaced. Failures are logged.
void NormalizeUiAssets(const std::filesystem::path& ui_dir);

// Makes the data folder's copy of the UI (`data_folder`/ui) usable when it is
// not: copies the first build found beside the executable into it and
// normalises its bundles. A usable copy is kept, but files in it that are no
// part of a page (left by an older copy of a build folder) are removed.
// Returns that folder; it is not validated again.
std::filesystem::path EnsureProgramDataUi(const std::string& exe_dir, const std::filesystem::path& data_folder);
// The same for the running executable's data folder.
std::filesystem::path EnsureProgramDataUi(const std::string& exe_dir);

// The folder the web server is to serve, and whether it holds a usable build.
struct UiFolderSelection {
  std::string folder;
  bool found = false;
};

// The start-up step that picks the UI folder: refreshes the data folder's
// copy, then takes the first usable of the fixed candidates beside
// `exe_dir` and in the data folder. Without one, the data folder's copy is
// handed back with found == false. Never throws.
UiFolderSelection SelectUiFolder(const std::string& exe_dir, const std::filesystem::path& data_folder);
// The same for the running executable's folder and the data folder.
UiFolderSelection SelectUiFolder();

}  // namespace Brenmoor
