#pragma once

#include <sys/types.h>

#include <filesystem>
#include <system_error>

#include "Platform/process/unique_fd.h"

namespace brenmoor::platform {

// Takes an exclusive lock on `lock_file`, created with `mode` when missing,
// waiting for as long as another process or thread holds it. The lock lasts
// until the returned descriptor is closed. A link in place of the lock file
// is refused. On failure the descriptor is empty and `error` says why.
UniqueFd LockFileExclusively(const std::filesystem::path& lock_file, mode_t mode, std::error_code& error);

}  // namespace brenmoor::platform
