#pragma once

#include <filesystem>
#include <string>

#include "Platform/download/download.h"

// Whatever the feed hands out (the manifest, a package) ends up as a local
// file in a target folder: a URL is downloaded, a local path copied. These
// functions log nothing; their callers do.

namespace Brenmoor {

using DownloadProgress = brenmoor::platform::TransferProgress;

// `source` is an http(s) URL (any letter case) or a local path. The file
// lands in `folder` under the URL's last element ("package.bin" when that is
// empty or a dot name) or the source's file name; `out` is set on success.
// A URL that brenmoor::platform::DownloadRefusal turns away is not fetched.
// `folder` is made 0700 when missing: only the service writes there. A
// failure sets `detail` (when given) to what went wrong.
bool FetchToDirectory(const std::string& source, const std::filesystem::path& folder, std::filesystem::path& out,
                      const DownloadProgress& progress, const brenmoor::platform::DownloadOptions& options = {},
                      std::string* detail = nullptr);
bool DownloadToFile(const std::string& url, const std::filesystem::path& file, const DownloadProgress& progress,
                    const brenmoor::platform::DownloadOptions& options = {}, std::string* detail = nullptr);
bool CopyFileReplacing(const std::filesystem::path& source, const std::filesystem::path& target);
bool ReadFileToString(const std::filesystem::path& file, std::string& out);

}  // namespace Brenmoor
