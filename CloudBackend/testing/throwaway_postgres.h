#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// A PostgreSQL cluster of its own for one test or benchmark: initdb into a
// temporary folder, a server listening only on a Unix socket there, stopped
// and removed with the object. Nothing on the machine's own clusters is
// touched, and no TCP port is opened.

namespace brenmoor::cloud::testing {

class ThrowawayPostgres {
 public:
  // The folder holding initdb and pg_ctl: the newest of Debian's
  // /usr/lib/postgresql/<version>/bin, else the PATH. Empty when the server
  // binaries are not installed.
  static std::optional<std::filesystem::path> FindServerBinaries();

  // Starts the cluster; throws std::runtime_error with the tool's output when
  // it cannot. As root, the cluster runs as the "postgres" user (the server
  // refuses root). With a `template_cache` folder, the cluster starts as a
  // copy of a fresh cluster kept there (made by the first that needs it),
  // which takes a fraction of initdb's time.
  explicit ThrowawayPostgres(const std::filesystem::path& binaries,
                             const std::filesystem::path& template_cache = {});
  ~ThrowawayPostgres();
  ThrowawayPostgres(const ThrowawayPostgres&) = delete;
  ThrowawayPostgres& operator=(const ThrowawayPostgres&) = delete;

  // A libpq connection string for the cluster's "postgres" database.
  std::string ConnectionString() const;

  // Stops the server at once, as a crash would, and starts it again: for
  // tests of what a backend does when its database goes away and comes back.
  void StopServer();
  void StartServer();

  // From now on every role but "postgres" must give its password, as a
  // cluster set up for a fleet asks it: for tests of a backend given a
  // wrong one or none.
  void RequirePasswordsOfOtherRoles();

  // Stops the server and all its processes where they stand (SIGSTOP), as a
  // hung host would: connections stay open and nothing answers. Thaw lets
  // them go on.
  void Freeze();
  void Thaw();

 private:
  void Run(const std::filesystem::path& tool, std::vector<std::string> arguments) const;
  // Makes `data` a fresh cluster's data folder, as the user that runs it.
  void InitializeData(const std::filesystem::path& data) const;
  // A fresh cluster's data folder kept in `cache`, made first when missing.
  std::filesystem::path TemplateData(const std::filesystem::path& cache) const;
  void HandOver(const std::filesystem::path& folder) const;

  std::filesystem::path binaries_;
  std::filesystem::path folder_;
  std::string run_as_;  // empty: as this process's user
  bool running_ = false;
  bool frozen_ = false;
  void SignalServer(int signal) const;
};

// The reason to give when the server binaries are missing.
inline constexpr const char* kPostgresMissing =
    "PostgreSQL server binaries (initdb, pg_ctl) are not installed; install the Debian package "
    "\"postgresql\" (tools/install-deps.sh does) to run the PostgreSQL store tests";

}  // namespace brenmoor::cloud::testing
