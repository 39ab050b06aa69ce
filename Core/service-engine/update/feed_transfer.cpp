/*
 * Turns an update source, either a web address or a local path, into a file in a folder of the
 * service's own, and reads such files back into memory. FetchToDirectory makes the folder, picks
 * the file's name and hands the transfer to DownloadToFile or CopyFileReplacing. No state is kept
 * between calls; failures come back as false, with a text where the caller passed `detail`.
 */
#include "Core/service-engine/update/feed_transfer.h"

#include <fstream>

#include "Core/service-engine/update/update_types.h"
#include "Core/shared-utils/src/logging/logger.h"
#include "Platform/files/trusted_files.h"

namespace Brenmoor {

bool FetchToDirectory(const std::string& source, const std::filesystem::path& folder, std::filesystem::path& out,
                      const DownloadProgress& progress, const brenmoor::platform::DownloadOptions& options,
                      std::string* detail) {
  if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(folder, 0700)) {
    if (detail) *detail = "cannot create " + folder.string() + ": " + error.message();
    return false;
  }
  if (StartsWithIgnoreCase(source, "http://") || StartsWithIgnoreCase(source, "https://")) {
    // The name is what follows the last slash or backslash: a URL ending in "feed/app.zip" gives
    // "app.zip", while one ending in "feed/" gives an empty name and so falls back below.
    const std::size_t slash = source.find_last_of("/\\");
    std::string name = slash == std::string::npos ? source : source.substr(slash + 1);
    // A dot name would make the folder itself (or its parent) the target.
    if (name.empty() || name == "." || name == "..") name = "package.bin";
    const std::filesystem::path target = folder / name;
    if (!DownloadToFile(source, target, progress, options, detail)) return false;
    // Set only after the transfer succeeded, so on failure the caller's `out` keeps its earlier
    // value.
    out = target;
    return true;
  }
  const std::filesystem::path path(source);
  if (!std::filesystem::exists(path)) {
    if (detail) *detail = source + " does not exist";
    return false;
  }
  const std::filesystem::path target = folder / path.filename();
  if (!CopyFileReplacing(path, target)) {
    if (detail) *detail = "cannot copy " + source;
    return false;
  }
  out = target;
  return true;
}

bool DownloadToFile(const std::string& url, const std::filesystem::path& file, const DownloadProgress& progress,
                    const brenmoor::platform::DownloadOptions& options, std::string* detail) {
  try {
    if (const std::error_code error = brenmoor::platform::CreateFolderWithMode(file.parent_path(), 0700)) {
      if (detail) *detail = "cannot create " + file.parent_path().string() + ": " + error.message();
      return false;
    }
    const brenmoor::platform::DownloadOutcome outcome = brenmoor::platform::DownloadUrlToFile(url, file, progress, options);
    if (!outcome.ok) {
      BRENMOOR_LOG(ServiceEngine, Debug, "Download of " + url + " failed: " + outcome.detail);
      if (detail) *detail = outcome.detail;
    }
    return outcome.ok;
  } catch (const std::exception& e) {
    // Exceptions end here as an ordinary failure, with their text in `detail`.
    if (detail) *detail = e.what();
    return false;
  }
}

bool CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target) {
  try {
    std::error_code ec;
    // The download cache's own mode: only the service reads what it holds.
    brenmoor::platform::CreateMissingFoldersWithMode(target.parent_path(), 0700);
    // Without overwrite_existing, a file left under this name by an earlier fetch would make the
    // copy fail.
    std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing, ec);
    return !ec;
  } catch (...) {
    return false;
  }
}

bool ReadFileToString(const std::filesystem::path& file, std::string& out) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return false;
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  // tellg answers -1 when the position cannot be told; resizing to that would ask for a huge
  // buffer. `out` is still untouched here.
  if (size < 0) return false;
  in.seekg(0, std::ios::beg);
  out.resize(static_cast<std::size_t>(size));
  if (size > 0) in.read(out.data(), size);
  // A short read sets the stream's fail bit and gives false, with `out` already resized. An empty
  // file skips the read and succeeds with an empty string.
  return static_cast<bool>(in);
}

}  // namespace Brenmoor
