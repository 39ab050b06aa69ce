#pragma once

#include <elf.h>
#include <gtest/gtest.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <system_error>

#include "tests/support/temp_folder.h"

namespace brenmoor::testing {

// The account that owns nothing: what it can change, the service must
// never run.
inline constexpr uid_t kNobody = 65534;

// The name in the PT_INTERP segment of the ELF file `program`; empty
// without one.
inline std::string InterpreterOf(const std::string& program) {
  ElfW(Ehdr) header {};
  std::memcpy(&header, program.data(), sizeof header);
  for (unsigned i = 0; i < header.e_phnum; ++i) {
    ElfW(Phdr) segment {};
    std::memcpy(&segment, program.data() + header.e_phoff + i * sizeof segment, sizeof segment);
    if (segment.p_type == PT_INTERP) return std::string(program.c_str() + segment.p_offset);
  }
  return {};
}

// `program` with its interpreter renamed `name`, which must be as long as
// the old name.
inline std::string WithInterpreter(std::string program, const std::string& name) {
  const std::string interpreter = InterpreterOf(program);
  const std::size_t at = program.find(interpreter + '\0');
  if (interpreter.size() != name.size() || at == std::string::npos) return {};
  program.replace(at, name.size(), name);
  return program;
}

// Interpreters of another account, and the way into them, in a folder of
// root's right under /tmp (short enough for an ELF interpreter's name):
//   <root>/n/          nobody's folder, holding
//   <root>/n/evil      nobody's script, which writes <root>/ran when it runs
//   <root>/n/<ld>      nobody's link to this machine's ELF interpreter, its
//                      name as long as that interpreter's
//   <root>/r/          root's closed folder, for root's own interpreters
//   <root>/r/<ld>      root's link to the same, its name as long
// Made only when the test runs as root; `made()` says whether it was.
class ForeignInterpreters {
 public:
  explicit ForeignInterpreters(const std::string& loader) {
    if (::geteuid() != 0) return;
    std::string pattern = "/tmp/iXXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr) return;
    root_ = pattern;
    std::filesystem::permissions(root_, std::filesystem::perms(0755));
    std::filesystem::create_directories(root_ / "n");
    std::filesystem::create_directories(root_ / "r");
    std::filesystem::permissions(root_ / "r", std::filesystem::perms(0755));
    WriteFile(Evil(), "#!/bin/sh\necho ran >> " + Marker().string() + "\n");
    std::filesystem::permissions(Evil(), std::filesystem::perms(0755));
    const std::string prefix = (root_ / "n").string() + "/";
    if (loader.size() > prefix.size()) {
      link_ = prefix + std::string(loader.size() - prefix.size(), 'l');
      std::filesystem::create_symlink(loader, link_);
      ::lchown(link_.c_str(), kNobody, kNobody);
      roots_link_ = root_ / "r" / link_.filename();
      std::filesystem::create_symlink(loader, roots_link_);
    }
    made_ = ::chown(Evil().c_str(), kNobody, kNobody) == 0 && ::chown((root_ / "n").c_str(), kNobody, kNobody) == 0;
  }
  ~ForeignInterpreters() {
    std::error_code ec;
    if (!root_.empty()) std::filesystem::remove_all(root_, ec);
  }
  ForeignInterpreters(const ForeignInterpreters&) = delete;
  ForeignInterpreters& operator=(const ForeignInterpreters&) = delete;

  bool made() const { return made_ && !link_.empty(); }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path Nobodys() const { return root_ / "n"; }
  std::filesystem::path Evil() const { return root_ / "n" / "evil"; }
  // nobody's link to the system's ELF interpreter.
  const std::filesystem::path& LoaderLink() const { return link_; }
  // root's link to it, in root's closed folder.
  const std::filesystem::path& RootsLoaderLink() const { return roots_link_; }
  // Written by nobody's script, should it ever run.
  std::filesystem::path Marker() const { return root_ / "ran"; }

  // A script of root's in root's closed folder.
  std::filesystem::path RootScript(const std::string& name, const std::string& content) const {
    const std::filesystem::path script = root_ / "r" / name;
    WriteFile(script, content);
    std::filesystem::permissions(script, std::filesystem::perms(0755));
    return script;
  }

 private:
  std::filesystem::path root_;
  std::filesystem::path link_;
  std::filesystem::path roots_link_;
  bool made_ = false;
};

}  // namespace brenmoor::testing
