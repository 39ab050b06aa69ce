#pragma once

#include <filesystem>

namespace brenmoor::platform {

// The machine-wide folder for application data: $ProgramData when set and
// non-empty, else /var/lib when writable, else $XDG_DATA_HOME or
// ~/.local/share (the account's home when HOME is unset). Never a shared
// temporary folder: with no home at all it stays /var/lib.
std::filesystem::path ProgramDataFolder();

// Brenmoor's own data folder below ProgramDataFolder().
std::filesystem::path DataFolder();

// True when ProgramData is not overridden, i.e. DataFolder() is the
// machine's real one rather than a folder picked by a test or a user.
bool IsDefaultDataFolder();

// Full path of the running executable; empty when it cannot be read.
std::filesystem::path ExecutablePath();

// Folder of the running executable; empty when it cannot be read.
std::filesystem::path ExecutableFolder();

// Folder for runtime objects (sensor socket, service status files):
// $BRENMOOR_RUN_DIR when set, else /run/brenmoor when writable, else the
// data folder's "run" subfolder.
std::filesystem::path RunFolder();

// Makes a relative ProgramData or BRENMOOR_RUN_DIR absolute, from the
// working folder, in this process's environment, which every child
// inherits: a child that runs elsewhere (the sensor service runs in the
// program's folder) must find the same folders. Changes the environment:
// call it at the start of main, before any thread exists. A value that
// cannot be resolved (no working folder) is left as it is.
void ResolveRelativeFolderVariables();

}  // namespace brenmoor::platform
