#include "CloudBackend/testing/throwaway_postgres.h"

#include <signal.h>

#include <fstream>
#include <sstream>

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "Platform/process/captured_run.h"

namespace brenmoor::cloud::testing {
namespace {

namespace fs = std::filesystem;

bool HasServerTools(const fs::path& folder) {
  std::error_code ec;
  return fs::exists(folder / "initdb", ec) && fs::exists(folder / "pg_ctl", ec);
}

std::string ReadAll(const fs::path& path) {
  std::FILE* file = std::fopen(path.c_str(), "r");
  if (!file) return {};
  std::string text;
  char buffer[4096];
  std::size_t n = 0;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  std::fclose(file);
  return text;
}

// util-linux's runuser lives in /usr/sbin, which a non-login PATH may lack.
fs::path RunUser() {
  std::error_code ec;
  return fs::exists("/usr/sbin/runuser", ec) ? fs::path("/usr/sbin/runuser") : fs::path("runuser");
}

}  // namespace

std::optional<fs::path> ThrowawayPostgres::FindServerBinaries() {
  std::vector<fs::path> candidates;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
    if (HasServerTools(entry.path() / "bin")) candidates.push_back(entry.path() / "bin");
  }
  if (!candidates.empty()) {
    // Version folders are numbers: compare them as numbers, 15 after 9.6.
    std::sort(candidates.begin(), candidates.end(), [](const fs::path& a, const fs::path& b) {
      return std::atof(a.parent_path().filename().c_str()) < std::atof(b.parent_path().filename().c_str());
    });
    return candidates.back();
  }
  const char* path = std::getenv("PATH");
  std::stringstream folders(path ? path : "");
  std::string folder;
  while (std::getline(folders, folder, ':')) {
    if (!folder.empty() && HasServerTools(folder)) return fs::path(folder);
  }
  return std::nullopt;
}

ThrowawayPostgres::ThrowawayPostgres(const fs::path& binaries, const fs::path& template_cache)
    : binaries_(binaries) {
  std::string pattern = (fs::temp_directory_path() / "brenmoor-pg-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  folder_ = pattern;
  try {
    if (::geteuid() == 0) {
      const passwd* user = ::getpwnam("postgres");
      if (!user) user = ::getpwnam("nobody");
      if (!user) throw std::runtime_error("running as root, and there is no postgres or nobody user");
      run_as_ = user->pw_name;
    }
    HandOver(folder_);
    if (template_cache.empty()) {
      InitializeData(folder_ / "data");
    } else {
      // Copied by the cluster's user, so that the copy is its own, with the
      // modes the server insists on.
      std::error_code ec;
      const fs::path copy = fs::exists("/usr/bin/cp", ec) ? fs::path("/usr/bin/cp") : fs::path("/bin/cp");
      Run(copy, {"-a", TemplateData(template_cache).string(), (folder_ / "data").string()});
    }
    StartServer();
  } catch (...) {
    std::error_code ec;
    fs::remove_all(folder_, ec);
    throw;
  }
}

void ThrowawayPostgres::HandOver(const fs::path& folder) const {
  if (run_as_.empty()) return;
  const passwd* user = ::getpwnam(run_as_.c_str());
  if (!user || ::chown(folder.c_str(), user->pw_uid, user->pw_gid) != 0) {
    throw std::runtime_error("cannot hand " + folder.string() + " to " + run_as_);
  }
}

void ThrowawayPostgres::InitializeData(const fs::path& data) const {
  Run(binaries_ / "initdb",
      {"-D", data.string(), "-A", "trust", "-U", "postgres", "-E", "UTF8", "--locale=C", "--no-sync"});
}

fs::path ThrowawayPostgres::TemplateData(const fs::path& cache) const {
  // One per server version and user; a complete one is there under its
  // name, since it only ever arrives there by a rename.
  std::ostringstream name;
  name << "postgres-" << std::hex << std::hash<std::string>{}(binaries_.string() + "|" + run_as_);
  const fs::path made = cache / name.str();
  std::error_code ec;
  if (fs::exists(made / "PG_VERSION", ec)) return made;

  fs::create_directories(cache, ec);
  std::string pattern = (cache / "making-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed in " + cache.string());
  const fs::path making = pattern;
  try {
    HandOver(making);
    InitializeData(making / "data");
    // Another test may have made one meanwhile: the first rename wins and
    // the others' clusters go.
    fs::rename(making / "data", made, ec);
  } catch (...) {
    fs::remove_all(making, ec);
    throw;
  }
  fs::remove_all(making, ec);
  if (!fs::exists(made / "PG_VERSION", ec)) throw std::runtime_error("no cluster template in " + cache.string());
  return made;
}

void ThrowawayPostgres::Run(const fs::path& tool, std::vector<std::string> arguments) const {
  platform::CapturedRunOptions options;
  options.timeout = std::chrono::seconds(120);
  fs::path program = tool;
  if (!run_as_.empty()) {
    arguments.insert(arguments.begin(), {"-u", run_as_, "--", tool.string()});
    program = RunUser();
  }
  options.arguments = std::move(arguments);
  platform::CapturedRun result = platform::RunAndCapture(program, options);
  if (!result.exit || !result.exit->Succeeded()) {
    throw std::runtime_error(tool.filename().string() + " failed: " + result.detail + " " + result.output +
                             ReadAll(folder_ / "server.log"));
  }
}

void ThrowawayPostgres::StartServer() {
  if (running_) return;
  // No TCP listener at all (-h ''), the socket in our folder, and no fsync:
  // the data is thrown away with the folder.
  Run(binaries_ / "pg_ctl", {"-D", (folder_ / "data").string(), "-l", (folder_ / "server.log").string(), "-w",
                             "-t", "60", "-o", "-h '' -k " + folder_.string() + " -F", "start"});
  running_ = true;
}

ThrowawayPostgres::~ThrowawayPostgres() {
  try {
    StopServer();
  } catch (...) {
  }
  std::error_code ec;
  fs::remove_all(folder_, ec);
}

void ThrowawayPostgres::SignalServer(int signal) const {
  std::ifstream pid_file(folder_ / "data" / "postmaster.pid");
  long postmaster = 0;
  if (!(pid_file >> postmaster) || postmaster <= 0) throw std::runtime_error("the server's pid file is unreadable");
  // Its children first, then the server, so that none is started between.
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    const std::size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(line.substr(close + 1));
    char state = 0;
    long parent = 0;
    if (rest >> state >> parent && parent == postmaster) ::kill(static_cast<pid_t>(std::stol(name)), signal);
  }
  ::kill(static_cast<pid_t>(postmaster), signal);
}

void ThrowawayPostgres::RequirePasswordsOfOtherRoles() {
  const fs::path rules = folder_ / "data" / "pg_hba.conf";
  {
    std::ofstream out(rules, std::ios::trunc);
    out << "local all postgres trust\nlocal all all scram-sha-256\n";
    if (!out) throw std::runtime_error("cannot write " + rules.string());
  }
  // A reload would apply the rules some time after it returns; a restart
  // has them in force once the server takes connections again.
  if (running_) {
    StopServer();
    StartServer();
  }
}

void ThrowawayPostgres::Freeze() {
  SignalServer(SIGSTOP);
  frozen_ = true;
}

void ThrowawayPostgres::Thaw() {
  if (!frozen_) return;
  SignalServer(SIGCONT);
  frozen_ = false;
}

void ThrowawayPostgres::StopServer() {
  if (frozen_) Thaw();
  if (!running_) return;
  running_ = false;
  Run(binaries_ / "pg_ctl", {"-D", (folder_ / "data").string(), "-m", "immediate", "-w", "stop"});
}

std::string ThrowawayPostgres::ConnectionString() const {
  return "host=" + folder_.string() + " port=5432 user=postgres dbname=postgres connect_timeout=5";
}

}  // namespace brenmoor::cloud::testing
