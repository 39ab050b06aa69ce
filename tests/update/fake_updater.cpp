// Stands in for the updater program in tests: reads the plan blob from the
// descriptor named by --plan-handle and records it and its arguments beside
// the --log path ("<log>.blob", "<log>.args"), plus which descriptors it got.
#include <dirent.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

int main(int argc, char** argv) {
  int fd = -1;
  std::string log;
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += std::string(argv[i]) + "\n";
    if (std::string(argv[i]) == "--plan-handle" && i + 1 < argc) fd = std::stoi(argv[i + 1]);
    if (std::string(argv[i]) == "--log" && i + 1 < argc) log = argv[i + 1];
  }
  if (log.empty()) return 2;
  std::string fds;
  if (DIR* dir = ::opendir("/proc/self/fd")) {
    while (const dirent* entry = ::readdir(dir)) {
      if (entry->d_name[0] != '.' && std::stoi(entry->d_name) != ::dirfd(dir)) fds += std::string(entry->d_name) + "\n";
    }
    ::closedir(dir);
  }
  // Told to go away without reading: the service's write must fail.
  if (std::filesystem::exists(log + ".close-early")) {
    ::close(fd);
    std::ofstream(log + ".args") << args;
    return 0;
  }
  std::string blob;
  char buffer[4096];
  for (;;) {
    const ssize_t n = fd >= 0 ? ::read(fd, buffer, sizeof buffer) : 0;
    if (n <= 0) break;
    blob.append(buffer, static_cast<std::size_t>(n));
  }
  std::filesystem::create_directories(std::filesystem::path(log).parent_path());
  std::ofstream(log + ".fds") << fds;
  std::ofstream(log + ".args") << args;
  // Written last, under a temporary name, so that a test that sees it sees it whole.
  std::ofstream(log + ".blob.tmp", std::ios::binary) << blob;
  std::filesystem::rename(log + ".blob.tmp", log + ".blob");
  return 0;
}
